#pragma once
// The screen as a person sees it, read from the X server over shared memory (XShm) on a connection
// of its own: a rectangle read at will (`ScreenGrab`), or read again and again on a thread of its
// own with each frame that differs from the one before kept and timed (`FrameWatch`).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/types.hpp"

namespace vexo::desktoptest {

// One 0xRRGGBB value a pixel, row by row.
using Pixels = std::vector<std::uint32_t>;

class ScreenGrab {
public:
    // The whole screen (every monitor) when no area is given.
    explicit ScreenGrab(std::optional<platform::Rect> area = std::nullopt);
    ~ScreenGrab();
    ScreenGrab(const ScreenGrab&) = delete;
    ScreenGrab& operator=(const ScreenGrab&) = delete;

    // False when the display or its shared memory could not be had, or the first read failed.
    bool ok() const { return ok_; }
    int width() const { return area_.width; }
    int height() const { return area_.height; }
    // Reads the area again; false when the server refused.
    bool read();
    // A row of the last read, 0xXXRRGGBB (the top byte is not the colour's).
    const std::uint32_t* row(int y) const;
    // The last read.
    Pixels frame() const;

private:
    void* display_ = nullptr;  // Display*
    void* image_ = nullptr;    // XImage*
    struct Shm;
    Shm* shm_ = nullptr;
    platform::Rect area_{};
    bool attached_ = false;
    bool ok_ = false;
};

// Saves a frame as a PNG; with `close`, also that part of it (with a margin) enlarged, as
// FILE-close.png.
void save_frame(const Pixels& frame, int width, int height, const std::filesystem::path& file,
                std::optional<platform::Rect> close = std::nullopt);

class FrameWatch {
public:
    using Clock = std::chrono::steady_clock;
    struct Frame {
        Clock::time_point at;  // when it was read
        Pixels pixels;
    };

    // Reads `area` every `period` once started.
    FrameWatch(platform::Rect area, std::chrono::milliseconds period);
    ~FrameWatch();
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

    bool ok() const { return grab_.ok(); }
    const platform::Rect& area() const { return area_; }
    void start();
    void stop();
    // The frames kept since the last take, oldest first.
    std::vector<Frame> take();
    // The latest frame read (kept or not).
    Frame latest();
    // Waits until `done` holds for the latest frame, asked again at each new frame; false when it
    // did not within `limit`.
    bool wait_for(const std::function<bool(const Frame&)>& done, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits until `more` frames were kept after this call.
    bool wait_kept(std::size_t more, std::chrono::seconds limit = std::chrono::seconds(60));
    // The longest time between two reads since the start: the watch's own pace.
    Clock::duration longest_read_gap();

private:
    void run();

    platform::Rect area_;
    std::chrono::milliseconds period_;
    ScreenGrab grab_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Frame> kept_;
    Frame latest_;
    std::size_t kept_count_ = 0;
    Clock::duration longest_gap_{0};
};

}  // namespace vexo::desktoptest
