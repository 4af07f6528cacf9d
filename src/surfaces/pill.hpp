#pragma once
// The pill window (label "dictation"): made once and hidden, placed on the right monitor, cut to
// a shape, letting the pointer through except over the page's buttons, shown without ever taking
// the focus, and the one channel every other part of the program tells its page what to show:
// `send_pill_state`, which keeps states in order while the page is not ready yet.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/shell.hpp"

namespace vexo::surfaces {

using platform::AppHandle;
using platform::Window;
using platform::WindowHandle;

inline constexpr std::string_view pill_label = "dictation";
inline constexpr double pill_logical_width = 420;
inline constexpr double pill_logical_height = 196;
// The page draws its capsule centred horizontally with its centre this many logical px above the
// window's bottom edge; the region, the resting pill and the overlay's flight origin rely on it.
inline constexpr double capsule_line = 36;

// Where the pill window was put: outer top-left and size, physical pixels (whole numbers).
struct PillPlacement {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const PillPlacement&, const PillPlacement&) = default;
};

// The capsule-shaped area to keep, logical pixels (centred, on the capsule line).
struct RestShape {
    double width = 0, height = 0;
};

// Process-wide flags of the pill.
inline std::atomic<bool> pill_page_ready{false};
// The pill was wanted on screen while its page was not ready; the page's `ready` shows it then.
inline std::atomic<bool> pill_show_pending{false};
// Set while the pill is up for a hold or a preview; keeps the resting pill away.
inline std::atomic<bool> pill_up_for_hold{false};
inline std::atomic<bool> hit_watcher_running{false};
// The resting pill is (being) shown and the window is cut to its shape.
inline std::atomic<bool> rest_shape_applied{false};
// The page's `rest_ready` came: the resting pill may show from now on.
inline std::atomic<bool> rest_page_ready{false};

// Rounds to the nearest whole number, halves away from zero.
double nearest(double v);
std::int32_t clamp_i32(double v);  // NaN as 0
// The shortest text that reads back as the same number ("960", "1.5", "0.4325").
std::string number_text(double v);

// Where the pill goes on a monitor: the pure part of `place_pill`.
PillPlacement pill_geometry(const platform::Monitor& monitor, bool top);
// The region of `set_pill_region` for a window of `inner` physical pixels at `scale`.
platform::Rect rest_region(platform::Size inner, double scale, RestShape shape);
// The capsule's centre in physical pixels: where the overlay's flying words start.
std::array<double, 2> pill_flight_origin(const PillPlacement& placement);

// What the pill and the overlay windows share: hidden, frameless, fixed, always on top, never
// focused, out of the taskbar, transparent, with the page guard.
platform::WindowSpec layer_window_spec(std::string_view label, std::string page, std::string title,
                                       platform::LogicalSize size);
// The `dictation` window, built hidden on first use; none when the shell refuses it (logged; the
// next caller tries again). Main thread.
std::shared_ptr<Window> ensure_pill_window(AppHandle& app);
// Places the pill for the window that had the focus (none: the pointer's monitor). Main thread.
std::optional<PillPlacement> place_pill(AppHandle& app, Window& window, std::optional<WindowHandle> target);
// The last placement applied; none before the first.
std::optional<PillPlacement> last_pill_placement();
// Cuts the window to `shape`, or gives it its whole area back. Main thread.
void set_pill_region(Window& window, std::optional<RestShape> shape);
// Posts `apply_click_through` to the main thread; false when the window has no native handle.
bool set_click_through(AppHandle& app, const std::shared_ptr<Window>& window, bool on);
void apply_click_through(Window& window, bool on);
// Shown on top without activating it (the plain show when the system window cannot be had).
void show_without_focus(Window& window);
// Hidden without activating another window.
void hide_without_focus(Window& window);

// The one way to tell the pill page something; any thread. Every state reaches the page exactly
// once and in the order of the calls, whether the page was ready or not.
void send_pill_state(AppHandle& app, Json state);
// Evaluates a script in the pill window when it exists; errors are dropped.
void eval_in_pill(AppHandle& app, std::string script);
// The page's `ready`: marks the page ready and evaluates every queued state, in order, before any
// state sent after it.
void pill_page_became_ready(AppHandle& app);

// The page's clickable rectangles: left, top, width, height in CSS pixels of the window.
using HitRect = std::array<double, 4>;
struct HitRectsGuard {
    std::unique_lock<std::mutex> lock;
    std::vector<HitRect>& rects;
};
HitRectsGuard lock_pill_hit_rects();
// Whether a point in page units is over one of the rectangles (edges included).
bool over_hit_rect(const std::vector<HitRect>& rects, double px, double py);
// Thread body: every 50 ms lets the pointer through the window unless it is over a rectangle.
void watch_pill_hits(AppHandle& app);
// Test seam: the watcher's period.
void set_hit_watch_period_for_tests(std::chrono::milliseconds period);

void on_pill_page_load(Window& window, platform::PageLoad phase);

// Everything the key-down closure needs.
struct PillShowRequest {
    std::optional<WindowHandle> target;
    AppHandle* app = nullptr;
    std::chrono::steady_clock::time_point key_down;
    Json state;
    std::uint64_t hold = 0;
};
// Main thread: shows the pill for a hold, unless a newer hold has begun.
void show_pill_for_hold_now(PillShowRequest request);
// Posts `show_pill_for_hold_now` to the main thread.
void show_pill_for_hold(AppHandle& app, std::optional<WindowHandle> target,
                        std::chrono::steady_clock::time_point key_down, Json state, std::uint64_t hold);

// A resting pill gives way: whole window, pointer ignored. Main thread.
void clear_rest_shape(AppHandle& app);

// Whether the desktop shows what the pill and the overlay leave clear (a compositor draws the
// windows; without one the clear parts are drawn black). Logged when the answer changes.
bool see_through_windows();

// The script that hands one state to the page.
std::string pill_state_script(const Json& state);
// Test-only: flags, queue, rectangles and the last placement back to the start.
void reset_pill_for_tests();

}  // namespace vexo::surfaces
