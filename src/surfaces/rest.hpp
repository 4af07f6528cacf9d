#pragma once
// The resting pill: between dictations the pill window stays on screen as a small capsule that
// says which keys start a dictation when the pointer comes near, starts a hands-free dictation
// when clicked and opens the tray panel on a right-click. This decides when it may show, shows,
// reshapes, moves and hides it, opens and folds it as the pointer comes and goes, and hides it
// while the window in front covers its whole screen (the "vorlo-front" watcher).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/needed.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/tray_window.hpp"

namespace vexo::surfaces {

inline constexpr RestShape rest_closed_shape{72, 22};
inline constexpr RestShape rest_opened_shape{300, 132};

// Everything the may-show decision reads, at one moment.
struct RestFacts {
    bool page_ready = false;
    bool preference_on = false;
    bool signed_in = false;
    bool dictation_off = false;
    bool busy = false;
    bool pill_up = false;
    bool covered = false;
};
// The first reason it may not show, for logs; none when it may.
std::optional<std::string_view> rest_refusal(const RestFacts& facts);

// Whether the pointer is within reach of the capsule of a pill placed at `placement`.
bool pointer_near_rest(const PillPlacement& placement, double scale, platform::Point pointer);
// The fold decision on the watcher's clock.
class RestPointerWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds fold_after{500};
    // Answers true once the pointer has been away long enough.
    bool step(Clock::time_point now, bool pointer_near);

private:
    bool away_ = false;
    Clock::time_point away_since_{};
};

// The capsule of a pill placed at `placement`, in screen pixels: where the tray panel opens.
platform::Rect rest_anchor_rect(const PillPlacement& placement, double scale);

// --- the window in front
struct FrontFacts {
    bool ours = false;
    std::string image_path;  // as read; empty when it cannot be
    std::string class_name;
    bool visible = false;
    std::uint32_t ex_style = 0;
    bool cloaked = false;
    std::optional<platform::Rect> rect;
    std::optional<platform::Rect> monitor;
};
// Whether the window described covers its monitor; `previous` is the answer kept for our own windows.
bool covers_screen(const FrontFacts& facts, bool previous);
std::optional<FrontFacts> front_facts(platform::Desktop* desktop);

// Where the resting pill's answer comes from and how its threads wait. Each empty reader is filled
// with the program's own at construction.
struct RestPorts {
    AppHandle& app;  // must outlive the resting pill and the threads it starts
    // The pill window it rests in; whether a hold owns the bar is read from the pipeline's flags
    // the pill was made with. The resting pill fills the pill's ports onto itself as it is made;
    // they keep it in turn, so the two live together until those ports are cleared.
    Needed<Pill> pill;
    std::function<bool()> signed_in = {};
    std::function<std::optional<std::string>()> dictation_off_reason = {};
    std::function<bool()> dictation_busy = {};
    std::function<TrayKeys()> key_caps = {};  // the hotkey engine's; none: no keys
    // The pointer watcher's 80 ms steps and the covering re-check's 400 ms; none: the real clock.
    std::function<void(std::chrono::milliseconds)> sleep = {};
    // The pointer watcher's clock; none: the steady clock.
    std::function<RestPointerWatch::Clock::time_point()> now = {};
};

// The resting pill's flags, read and written by its threads and the main thread.
struct RestFlags {
    // The pointer is on the resting pill and the window is cut to the opened shape.
    std::atomic<bool> rest_opened{false};
    // The window in front was found covering its screen and the resting pill was hidden for it.
    std::atomic<bool> front_covers_screen{false};
    // Covering events the re-check has not looked past yet; one re-check thread runs while above
    // zero and ends by setting it back to zero, after its last look.
    std::atomic<unsigned> covering_rechecks{0};
    // The resting pill's own threads still running (pointer watchers, covering re-checks): they
    // use the application, so whoever takes it down waits for none to be left.
    std::atomic<int> rest_threads{0};
};

// The resting pill of one application. Made by `RestingPill::create` only, always shared: the
// pointer watcher, the covering re-check and "vorlo-front" keep their own share, so none outlives
// what it uses.
class RestingPill : public std::enable_shared_from_this<RestingPill> {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<RestingPill> create(RestPorts ports);
    RestingPill(Made, RestPorts ports);
    RestingPill(const RestingPill&) = delete;
    RestingPill& operator=(const RestingPill&) = delete;

    RestFlags& flags() { return flags_; }

    // Everything the may-show decision reads, now.
    RestFacts rest_facts_now();
    bool resting_pill_wanted();
    std::string rest_reason();

    // Any thread: shows or hides the resting pill as the answer now says.
    void refresh_resting_pill();
    // Main-thread closures.
    void show_resting_pill(Json state, bool fresh);
    void hide_resting_pill();
    void move_resting_pill();
    void reshape_resting_pill(RestShape shape);
    // The closed capsule of the pill as last placed, in screen pixels; none before the first placing.
    std::optional<platform::Rect> resting_pill_anchor(platform::Window& window);

    // Any thread: the pointer came onto the resting pill (open) or left it.
    void set_rest_open(bool open);
    // Thread body while opened: folds the pill once the pointer has been away for 500 ms. `watch`
    // numbers the watcher: a newer one (a quick fold and reopen) ends it.
    void watch_rest_pointer(std::uint64_t watch);

    // --- the window in front
    bool front_window_covers_screen();
    void on_front_window_event(const platform::WinEvent& event);
    void hook_front_window_moves();
    // Thread body of "vorlo-front": the hooks and the message loop until `stop`.
    void watch_front_window(std::stop_token stop);
    // Thread body.
    void recheck_covering_later();
    // Starts "vorlo-front"; the thread holds this resting pill. Dropping the handle stops it.
    std::jthread start_front_window_watcher();
    // The program's start of "vorlo-front" (set-up): the first call starts the thread and keeps
    // it until `end_front_watch`; later calls change nothing.
    void start_front_watch();
    // The program's end: stops the thread and waits for it (not on the thread itself).
    void end_front_watch();

private:
    // Fills its pill's ports onto this resting pill.
    void fill_pill_ports();
    // Starts one of the resting pill's threads, counted in `rest_threads` until it has ended.
    void start_rest_thread(std::function<void(RestingPill&)> work);
    void pause(std::chrono::milliseconds ms);
    RestPointerWatch::Clock::time_point now();
    RestShape current_shape();

    const RestPorts ports_;
    RestFlags flags_;
    // One pointer watcher at a time: a quick fold and reopen starts a new one and the older one ends.
    std::atomic<std::uint64_t> pointer_watch_{0};
    std::mutex hook_lock_;
    platform::WinEventHook move_hook_ = 0;  // the front window's moves, re-hooked as the front changes
    std::mutex front_watch_lock_;
    // "vorlo-front" once the program started it. The thread holds this object, so once started the
    // resting pill lives with it until the process ends.
    std::optional<std::jthread> front_watch_;
};

}  // namespace vexo::surfaces
