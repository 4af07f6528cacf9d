#pragma once
// The pill window (label "dictation"): made once and hidden, placed on the right monitor, cut to
// a shape, letting the pointer through except over the page's buttons, shown without ever taking
// the focus, and the one channel every other part of the program tells its page what to show:
// `Pill::send_state`, which keeps states in order while the page is not ready yet.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "dictation/flags.hpp"
#include "platform/platform.hpp"
#include "platform/shell.hpp"
#include "surfaces/guarded.hpp"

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

// Rounds to the nearest whole number, halves away from zero.
double nearest(double v);
std::int32_t clamp_i32(double v);  // NaN as 0
// The shortest text that reads back as the same number ("960", "1.5", "0.4325").
std::string number_text(double v);

// Where the pill goes on a monitor: the pure part of `Pill::place`.
PillPlacement pill_geometry(const platform::Monitor& monitor, bool top);
// The region of `set_pill_region` for a window of `inner` physical pixels at `scale`.
platform::Rect rest_region(platform::Size inner, double scale, RestShape shape);
// The capsule's centre in physical pixels: where the overlay's flying words start.
std::array<double, 2> pill_flight_origin(const PillPlacement& placement);

// What the pill and the overlay windows share: hidden, frameless, fixed, always on top, never
// focused, out of the taskbar, transparent, with the page guard.
platform::WindowSpec layer_window_spec(std::string_view label, std::string page, std::string title,
                                       platform::LogicalSize size);
// Cuts the window to `shape`, or gives it its whole area back. Main thread.
void set_pill_region(Window& window, std::optional<RestShape> shape);
// Posts `apply_click_through` to the main thread; false when the window has no native handle.
bool set_click_through(AppHandle& app, const std::shared_ptr<Window>& window, bool on);
void apply_click_through(Window& window, bool on);
// Shown on top without activating it (the plain show when the system window cannot be had).
void show_without_focus(Window& window);
// Hidden without activating another window.
void hide_without_focus(Window& window);
// Evaluates a script in the pill window when it exists; errors are dropped.
void eval_in_pill(AppHandle& app, std::string script);

// The page's clickable rectangles: left, top, width, height in CSS pixels of the window.
using HitRect = std::array<double, 4>;
struct HitRectsGuard {
    std::unique_lock<std::mutex> lock;
    std::vector<HitRect>& rects;
};
// Whether a point in page units is over one of the rectangles (edges included).
bool over_hit_rect(const std::vector<HitRect>& rects, double px, double py);

// Everything the key-down closure needs.
struct PillShowRequest {
    std::optional<WindowHandle> target;
    AppHandle* app = nullptr;
    std::chrono::steady_clock::time_point key_down;
    Json state;
    std::uint64_t hold = 0;
};

// Whether the desktop shows what the pill and the overlay leave clear (a compositor draws the
// windows; without one the clear parts are drawn black). Logged when the answer changes.
bool see_through_windows();

// The script that hands one state to the page.
std::string pill_state_script(const Json& state);

struct PillPorts;
struct PillPortsSlot;

// The pill's waits, shortened by tests.
struct PillTimings {
    // How often the hit watcher looks where the pointer is.
    std::chrono::milliseconds hit_watch_period{50};
    // How long the window shown at the first ready stays up (nothing of it visible) once its page
    // drew. Hidden at once, it would be on its way off the monitors when a person holds the keys as
    // soon as the program is there, and that hold's bar would wait for the window manager to bring
    // it back; the start has settled by the end of it.
    std::chrono::milliseconds warm_linger{3000};
    // Runs a task once a wait is over (the warm's linger and its patience), on a thread of its own
    // when empty.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
};

// The pill of one application: its page's readiness and the states waiting for it, where it was
// put, the page's clickable rectangles and their watcher, and what it reaches in the rest of the
// program (the flags of the pipeline whose holds it shows and the desktop facilities it places and
// watches with, given when made; its ports, filled by the parts made around it as they are made). Made with `create`: the hit watcher and the closures it posts
// hold it, so it lives as long as any of them.
class Pill : public std::enable_shared_from_this<Pill> {
public:
    static std::shared_ptr<Pill> create(std::shared_ptr<DictationFlags> dictation_flags,
                                        const platform::Platform& facilities, PillTimings timings = {});
    ~Pill();
    Pill(const Pill&) = delete;
    Pill& operator=(const Pill&) = delete;

    // The page said `ready` since its last load.
    std::atomic<bool> page_ready{false};
    // The pill was wanted on screen while its page was not ready; the page's `ready` shows it then.
    std::atomic<bool> show_pending{false};
    // Set while the pill is up for a hold or a preview; keeps the resting pill away.
    std::atomic<bool> up_for_hold{false};
    // The states evaluated in the page since it last said it was ready (the page counts them as
    // well), and the place of the last one that put the bar up for a hold: a fold the page reports
    // having seen fewer states than that was an earlier hold's, and the bar stays with the new one.
    std::atomic<std::uint64_t> states_evaluated{0};
    std::atomic<std::uint64_t> bar_asked{0};
    std::atomic<bool> hit_watcher_running{false};
    // The resting pill is (being) shown and the window is cut to its shape.
    std::atomic<bool> rest_shape_applied{false};
    // The page's `rest_ready` came: the resting pill may show from now on.
    std::atomic<bool> rest_page_ready{false};
    // Shown by `warm_window` and not yet drawn.
    std::atomic<bool> warming{false};
    // No `ready` has come yet: the first one draws the page once (`warm_window`).
    std::atomic<bool> first_ready{true};

    // The flags of the pipeline whose holds this pill shows (whether a hold owns the pill, its
    // number, the notice row). The surfaces made around the pill read them here too.
    DictationFlags& dictation_flags() const { return *dictation_flags_; }
    // The desktop (the window in front, monitors), the system (the pointer, links) and the rest of
    // the facilities it was made with; the surfaces made around the pill use them too.
    const platform::Platform& facilities() const { return facilities_; }

    // --- Ports (pill_ports.cpp)
    // Changes the installed ports (set only the members you own).
    void install_ports(const std::function<void(PillPorts&)>& edit);
    // A copy of the installed ports; empty members for ports nobody installed.
    PillPorts ports() const;
    // Names of the ports nobody installed.
    std::vector<std::string> missing_ports() const;
    // Logs "[dictation] the pill cannot reach {name}: not connected" once per name.
    void note_missing_port(std::string_view name);

    // The `dictation` window, built hidden on first use; none when the shell refuses it (logged;
    // the next caller tries again). Main thread.
    std::shared_ptr<Window> ensure_window(AppHandle& app);
    // Places the pill for the window that had the focus (none: the pointer's monitor). Main thread.
    std::optional<PillPlacement> place(AppHandle& app, Window& window, std::optional<WindowHandle> target);
    // The last placement applied; none before the first.
    std::optional<PillPlacement> last_placement() const;

    // The one way to tell the pill page something; any thread. Every state reaches the page
    // exactly once and in the order of the calls, whether the page was ready or not. Returns the
    // state's place in the page's count (see `states_evaluated`); 0 when it waits for the page.
    std::uint64_t send_state(AppHandle& app, Json state);
    // The page's `ready`: marks the page ready and evaluates every queued state, in order, before
    // any state sent after it.
    void page_became_ready(AppHandle& app);
    void on_page_load(Window& window, platform::PageLoad phase);

    HitRectsGuard lock_hit_rects();
    // Thread body: every period lets the pointer through the window unless it is over a rectangle.
    void watch_hits(AppHandle& app);

    // Main thread: shows the pill for a hold, unless a newer hold has begun.
    void show_for_hold_now(PillShowRequest request);
    // Posts `show_for_hold_now` to the main thread.
    void show_for_hold(AppHandle& app, std::optional<WindowHandle> target,
                       std::chrono::steady_clock::time_point key_down, Json state, std::uint64_t hold);
    // A resting pill gives way: whole window, pointer ignored. Main thread.
    void clear_rest_shape(AppHandle& app);
    // Main thread, at the page's first `ready`: a page that has never been on the screen has still to
    // be drawn for the first time (its layers, the drawing context of its web process), which
    // takes the first hold up to a second on a busy machine. While nothing shows the pill, its
    // window is shown once where a hold puts it (nothing of it visible: the page at rest draws
    // nothing, and the pointer passes through) and hidden again `warm_linger` after the page says
    // it drew, or after a patience of 5 s when it never says so (the app must outlive both).
    void warm_window(AppHandle& app);
    // The page's "warm": it has drawn since `warm_window` showed it; hidden again after the
    // linger unless a hold, a preview or the resting pill has taken the window meanwhile.
    void warm_drawn(AppHandle& app);

    // --- The page's commands (pill_commands.cpp)
    // `drawn_at_ms`: with "painted", when the page drew the bar by its own clock (milliseconds of
    // the wall clock); `seen`: with "hidden", how many states the page had when it folded. Acts
    // only for the pill's own page.
    void action(AppHandle& app, std::string_view window_label, std::string_view action,
                std::optional<double> drawn_at_ms = std::nullopt, std::optional<double> seen = std::nullopt);
    // The app must outlive the hit watcher this may start (it ends when the list empties or the
    // window goes).
    void hit(AppHandle& app, std::string_view window_label, std::vector<HitRect> rects);
    // Main thread: the pill for a preview, placed on the pointer's monitor.
    std::optional<PillPlacement> show_for_preview(AppHandle& app);

private:
    Pill(std::shared_ptr<DictationFlags> dictation_flags, const platform::Platform& facilities, PillTimings timings);
    // Runs `task` once `wait` is over (`PillTimings::later`).
    void later(std::chrono::milliseconds wait, std::function<void()> task) const;
    // Hides the window shown by `warm_window` unless something has taken it since. Main thread.
    void hide_after_warm(AppHandle& app);

    const std::shared_ptr<DictationFlags> dictation_flags_;
    const platform::Platform facilities_;
    const PillTimings timings_;
    // The state queue and the page's readiness under one lock, so a state sent while the page
    // reports ready is neither lost nor evaluated ahead of the queued ones.
    Guarded<std::vector<std::string>> queue_;
    // Only to skip a move to the same place.
    mutable Guarded<std::optional<PillPlacement>> last_placement_;
    Guarded<std::vector<HitRect>> hit_rects_;
    std::chrono::steady_clock::time_point warm_started_{};
    std::unique_ptr<PillPortsSlot> ports_;
};

}  // namespace vexo::surfaces
