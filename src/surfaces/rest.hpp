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
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/tray_window.hpp"

namespace vexo::surfaces {

inline constexpr RestShape rest_closed_shape{72, 22};
inline constexpr RestShape rest_opened_shape{300, 132};

// The pointer is on the resting pill and the window is cut to the opened shape.
inline std::atomic<bool> rest_opened{false};
// The window in front was found covering its screen and the resting pill was hidden for it.
inline std::atomic<bool> front_covers_screen{false};
// Covering events the re-check has not looked past yet; one re-check thread runs while above zero
// and ends by setting it back to zero, after its last look.
inline std::atomic<unsigned> covering_rechecks{0};
// The resting pill's own threads still running (pointer watchers, covering re-checks): they use
// the application, so whoever takes it down waits for none to be left.
inline std::atomic<int> rest_threads{0};

// Where the resting pill's answer comes from; each defaults to the program's own reader.
struct RestPorts {
    std::function<bool()> signed_in;
    std::function<std::optional<std::string>()> dictation_off_reason;
    std::function<bool()> dictation_busy;
    std::function<TrayKeys()> key_caps;
};
RestPorts default_rest_sources();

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
RestFacts rest_facts_now();
// The first reason it may not show, for logs; none when it may.
std::optional<std::string_view> rest_refusal(const RestFacts& facts);

bool resting_pill_wanted();
std::string rest_reason();

// Any thread: shows or hides the resting pill as the answer now says.
void refresh_resting_pill(AppHandle& app);
// Main-thread closures.
void show_resting_pill(AppHandle& app, Json state, bool fresh);
void hide_resting_pill(AppHandle& app);
void move_resting_pill(AppHandle& app);
void reshape_resting_pill(AppHandle& app, RestShape shape);

// Any thread: the pointer came onto the resting pill (open) or left it.
void set_rest_open(AppHandle& app, bool open);
// Thread body while opened: folds the pill once the pointer has been away for 500 ms. `watch`
// numbers the watcher: a newer one (a quick fold and reopen) ends it.
void watch_rest_pointer(AppHandle& app, std::uint64_t watch);
// Whether the pointer is within reach of the capsule of a pill placed at `placement`.
bool pointer_near_rest(const PillPlacement& placement, double scale, platform::Point pointer);
// The fold decision on the watcher's clock.
class RestPointerWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds fold_after{500};
    // Answers true once the pointer has been away long enough.
    bool step(Clock::time_point now, bool near);

private:
    bool away_ = false;
    Clock::time_point away_since_{};
};

// The capsule of a pill placed at `placement`, in screen pixels: where the tray panel opens.
platform::Rect rest_anchor_rect(const PillPlacement& placement, double scale);
std::optional<platform::Rect> resting_pill_anchor(platform::Window& window);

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
std::optional<FrontFacts> front_facts();
bool front_window_covers_screen();
void on_front_window_event(const platform::WinEvent& event);
void hook_front_window_moves();
// Thread body of "vorlo-front": the hooks and the message loop until `stop`.
void watch_front_window(std::stop_token stop);
void recheck_covering_later(AppHandle& app);

// Starts "vorlo-front" with the application handle the watcher acts on. The set-up step keeps the
// thread for the life of the program; dropping it stops the watcher.
std::jthread start_front_window_watcher(AppHandle& app);

// The program's start of "vorlo-front" (set-up): hands the watcher the application and, the first
// time, starts the thread for the life of the program.
void start_front_watch(AppHandle& app);

// Hands the resting pill the pill window it rests in and fills the pill's ports onto it.
void install_rest_ports(std::shared_ptr<Pill> pill);

// Test seams: where the answer comes from, the watchers' waits and clock; all back to the start.
void set_rest_sources_for_tests(RestPorts sources);
void set_rest_timing_for_tests(std::function<void(std::chrono::milliseconds)> sleep,
                               std::function<RestPointerWatch::Clock::time_point()> now);
void reset_rest_for_tests();

}  // namespace vexo::surfaces
