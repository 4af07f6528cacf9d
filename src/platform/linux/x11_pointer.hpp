#pragma once
// The pointer's position and the time since the last input, read from the X display on a
// connection of their own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "platform/types.hpp"

namespace vexo::platform::linux_desktop {

class X11Pointer {
public:
    // An error text when the display cannot be opened.
    static Result<std::unique_ptr<X11Pointer>> open();
    ~X11Pointer();
    X11Pointer(const X11Pointer&) = delete;
    X11Pointer& operator=(const X11Pointer&) = delete;

    // The pointer on the root window, physical pixels.
    Result<Point> cursor_position();
    // From the MIT-SCREEN-SAVER extension.
    Result<std::chrono::milliseconds> idle_time();

private:
    explicit X11Pointer(void* display) : display_(display) {}

    std::mutex lock_;
    void* display_;  // Display*
};

}  // namespace vexo::platform::linux_desktop
