/*
 * Builds, places and feeds the dictation pill, a hidden, topmost, unfocusable layer window whose
 * page draws the capsule. A hold arrives through show_for_hold, which posts to the main thread.
 * There show_for_hold_now drops stale holds, places the window over the target's monitor, shows it
 * (or defers until the page is ready), sends the state script and hands the placement to the
 * overlay's claim port. State scripts share one lock with the page's readiness: they queue while
 * the page loads, and page_became_ready plays them in order. A pointer watcher switches
 * click-through over the page's hit rectangles, and warm_window draws the page once while idle.
 */
#include "surfaces/pill.hpp"

#include <cmath>
#include <charconv>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "context/page_guard.hpp"
#include "dictation/flags.hpp"
#include "dictation/notices.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shared/prefs.hpp"
#include "surfaces/guarded.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/rest.hpp"

namespace vexo::surfaces {
namespace {

using platform::Monitor;
using platform::Point;
using platform::Rect;

// Saturating conversion for window sizes: NaN and anything at or below zero give 0, and 4294967295
// or more gives the maximum. Values in between are truncated, so 12.9 gives 12.
std::uint32_t clamp_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

std::string point_text(std::optional<Point> p) {
    return p ? "(" + std::to_string(p->x) + ", " + std::to_string(p->y) + ")" : std::string("none");
}

std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The states that take the words at the caret away with them.
bool dismisses_ghost(const Json& state) {
    // get_ptr yields null when "state" is not a string, so such a state, or a non-object, never
    // dismisses.
    const auto* name = state.is_object() && state.contains("state") ? state["state"].get_ptr<const std::string*>() : nullptr;
    if (!name) return false;
    if (*name == "hide" || *name == "error" || *name == "cancel" || *name == "asking") return true;
    // A note keeps the ghost only when "hold" is literally true; a missing or non-boolean "hold"
    // dismisses it.
    if (*name == "note") {
        auto it = state.find("hold");
        return it == state.end() || !it->is_boolean() || !it->get<bool>();
    }
    // A finished dictation keeps the ghost only when "how" is the string "shown"; any other
    // outcome takes the words away.
    if (*name == "done") {
        auto it = state.find("how");
        return it == state.end() || !it->is_string() || it->get<std::string>() != "shown";
    }
    return false;
}

}  // namespace

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
double nearest(double v) { return std::round(v); }

std::string number_text(double v) {
    char buffer[32];
    // to_chars without a format writes the shortest text that reads back to the same double, so
    // 1.5 gives "1.5" and 2.0 gives "2"; 32 bytes is more than any such text needs.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

// Saturating conversion for positions: NaN gives 0 and out-of-range values stick at the int32
// limits, so a negative monitor origin stays negative.
std::int32_t clamp_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// Centres the pill horizontally in the work area. For example, a pill 450 px wide in a work area
// at x 0, 1920 wide, gets x = round(0 + 1470 × 0.5) = 735.
PillPlacement pill_geometry(const Monitor& monitor, bool top) {
    const Rect& work = monitor.work_area;
    const double s = monitor.scale;
    const double w = nearest(pill_logical_width * s);
    const double h = nearest(pill_logical_height * s);
    const double x = nearest(work.x + (work.width - w) * 0.5);
    // At the top most of the window lies above the work area: the page is the same either way and
    // its capsule sits near the window's bottom.
    const double y = top ? nearest(work.y - h + 68 * s) : nearest(work.y + work.height - h - 10 * s);
    return {x, y, w, h};
}

// Works in logical units (inner size divided by scale), then scales back to physical. A NaN shape
// width means the whole window width, and wider shapes are cut to it. The shape's height is
// centred on capsule_line above the window bottom and clipped to the window. The result is left,
// top, width, height.
Rect rest_region(platform::Size inner, double scale, RestShape shape) {
    const double s = scale;
    const double w = inner.width / s, h = inner.height / s;
    const double e = std::isnan(shape.width) ? w : std::min(shape.width, w);
    const double f = (w - e) * 0.5;
    const double c = h - capsule_line;
    const std::int32_t left = clamp_i32(nearest(f * s));
    const std::int32_t top = clamp_i32(nearest(std::max(c - shape.height / 2, 0.0) * s));
    const std::int32_t right = clamp_i32(nearest((f + e) * s));
    const std::int32_t bottom = clamp_i32(nearest(std::min(h, c + shape.height / 2) * s));
    // The width and height come from the rounded edges, not the rounded size, so neighbouring
    // regions meet without a pixel gap.
    return {left, top, right - left, bottom - top};
}

// The width ratio is the monitor scale, so capsule_line, in logical units from the window bottom,
// becomes physical pixels above the placement's bottom.
std::array<double, 2> pill_flight_origin(const PillPlacement& p) {
    return {p.x + p.width / 2, p.y + p.height - capsule_line * p.width / pill_logical_width};
}

// Shared by the layer windows: built hidden, frameless, topmost, unfocusable and off the taskbar,
// with a fully transparent background. The page guard script is injected before the page's own
// scripts.
platform::WindowSpec layer_window_spec(std::string_view label, std::string page, std::string title,
                                       platform::LogicalSize size) {
    platform::WindowSpec spec;
    spec.label = std::string(label);
    spec.page = std::move(page);
    spec.title = std::move(title);
    spec.inner_size = size;
    spec.centered = false;
    spec.visible = false;
    spec.decorations = false;
    spec.resizable = false;
    spec.always_on_top = true;
    spec.focused = false;
    spec.focusable = false;
    spec.skip_taskbar = true;
    spec.background = platform::Rgba{0, 0, 0, 0};
    spec.init_scripts = {std::string(page_guard_script)};
    return spec;
}

std::shared_ptr<Pill> Pill::create(std::shared_ptr<DictationFlags> dictation_flags, const platform::Platform& facilities,
                                   PillTimings timings) {
    // Made only this way so every Pill lives in a shared_ptr; weak_from_this and shared_from_this
    // in later callbacks depend on that.
    return std::shared_ptr<Pill>(new Pill(std::move(dictation_flags), facilities, timings));
}

Pill::Pill(std::shared_ptr<DictationFlags> dictation_flags, const platform::Platform& facilities, PillTimings timings)
    : dictation_flags_(std::move(dictation_flags)),
      facilities_(facilities),
      timings_(timings),
      ports_(std::make_unique<PillPortsSlot>()) {}

Pill::~Pill() = default;

std::shared_ptr<Window> Pill::ensure_window(AppHandle& app) {
    // The window is looked up by label, so a window already built is reused rather than
    // duplicated.
    if (auto existing = app.window(pill_label)) return existing;
    auto spec = layer_window_spec(pill_label, "dictation.html", "Vorlo dictation", {pill_logical_width, pill_logical_height});
    // The handler holds the pill weakly, so the window does not keep the pill alive; after the
    // pill is gone, page loads are ignored.
    spec.on_page_load = [weak = weak_from_this()](Window& window, platform::PageLoad phase, const std::string&) {
        if (auto pill = weak.lock()) pill->on_page_load(window, phase);
    };
    auto made = app.create_window(std::move(spec));
    if (!made) {
        log_line("dictation", "the pill could not be created: " + made.error());
        return nullptr;
    }
    // Every click falls through to the window below until something asks otherwise.
    (void)(*made)->set_ignore_cursor_events(true);
    return *made;
}

// The anchor is the target window's centre, else the pointer. The monitor is the one whose origin
// matches the target's monitor, else the one under the anchor, else the primary. Without any
// monitor there is no placement.
std::optional<PillPlacement> Pill::place(AppHandle& app, Window& window, std::optional<WindowHandle> target) {
    auto* desktop = facilities_.desktop;
    auto* system = facilities_.system;
    std::optional<Point> anchor;
    if (target && desktop) {
        if (auto r = desktop->window_rect(*target)) anchor = Point{r->x + r->width / 2, r->y + r->height / 2};
    }
    if (!anchor && system) {
        if (auto p = system->cursor_position()) anchor = *p;
    }
    log_line("dictation", "pill placed for point " + point_text(anchor));

    std::optional<Monitor> monitor;
    if (target && desktop) {
        if (auto rect = desktop->monitor_of_window(*target)) {
            for (auto& m : app.monitors())
                if (m.bounds.x == rect->x && m.bounds.y == rect->y) {
                    monitor = m;
                    break;
                }
        }
    }
    if (!monitor && anchor) monitor = app.monitor_at(*anchor);
    if (!monitor) monitor = app.primary_monitor();
    if (!monitor) return std::nullopt;

    const PillPlacement p = pill_geometry(*monitor, prefs_snapshot().pillTop);
    // A window manager that keeps windows inside the work area would push a pill reaching above it
    // down, and its capsule with it: the part above (outside the work area in any case) is left
    // off instead, so the capsule keeps its place.
    PillPlacement shown = p;
    // Clipping keeps at least one pixel. For example, y = -40 with work area top 0 and height 120
    // gives cut 40, so the window is placed at y 0 with height 80.
    if (monitor->work_area_enforced && shown.y < monitor->work_area.y) {
        const double cut = std::min(monitor->work_area.y - shown.y, shown.height - 1);
        shown.y += cut;
        shown.height -= cut;
    }
    const PillPlacement applied{double(clamp_i32(shown.x)), double(clamp_i32(shown.y)), double(clamp_u32(shown.width)),
                                double(clamp_u32(shown.height))};
    bool moved = true;
    {
        auto& last = last_placement_;
        std::lock_guard guard(last.lock);
        // Repeated placements with the same clamped geometry skip set_position and set_size, so a
        // pill already in place is not moved again.
        if (last.value == applied) moved = false;
        else last.value = applied;
    }
    if (moved) {
        (void)window.set_position({clamp_i32(applied.x), clamp_i32(applied.y)});
        (void)window.set_size({clamp_u32(applied.width), clamp_u32(applied.height)});
    }
    log_line("dictation", "pill at " + number_text(applied.x) + "," + number_text(applied.y) + " size " +
                              number_text(applied.width) + "x" + number_text(applied.height) + " on a monitor at " +
                              point_text(Point{monitor->work_area.x, monitor->work_area.y}) + " scale " +
                              number_text(monitor->scale) + (moved ? " (moved)" : " (already there)"));
    // Returns the unclipped geometry, while last_placement holds the clipped, clamped one actually
    // applied. The overlay's claim and flight origin therefore see the full window, including any
    // part cut off above.
    return p;
}

std::optional<PillPlacement> Pill::last_placement() const {
    auto& last = last_placement_;
    std::lock_guard guard(last.lock);
    return last.value;
}

// A missing shape removes the region, restoring the whole window. Otherwise, an unknown inner size
// counts as 0×0 and an unknown scale as 1.
void set_pill_region(Window& window, std::optional<RestShape> shape) {
    if (!shape) {
        (void)window.set_region(std::nullopt);
        return;
    }
    const platform::Size inner = window.inner_size().value_or(platform::Size{});
    const double s = window.scale_factor().value_or(1.0);
    const Rect r = rest_region(inner, s, *shape);
    const bool set = window.set_region(r).has_value();
    log_line("rest", "region " + std::to_string(r.x) + "," + std::to_string(r.y) + " to " + std::to_string(r.x + r.width) +
                         "," + std::to_string(r.y + r.height) + " in a " + std::to_string(inner.width) + "x" +
                         std::to_string(inner.height) + " window at scale " + number_text(s) + ": " +
                         (set ? "set" : "refused"));
}

// Returns true once the change is posted to the main thread, not once it is applied. A window
// without a native handle returns false and nothing is posted.
bool set_click_through(AppHandle& app, const std::shared_ptr<Window>& window, bool on) {
    if (!window || !window->native_handle()) return false;
    app.post([window, on] { apply_click_through(*window, on); });
    return true;
}

void apply_click_through(Window& window, bool on) {
    constexpr std::uint32_t bits = platform::kExStyleLayered | platform::kExStyleTransparent;
    auto style = window.ex_style();
    if (!style) return;
    // Both bits are cleared first, so turning click-through off also removes the layered bit. A
    // style that cannot be read leaves the window untouched.
    std::uint32_t next = *style & ~bits;
    if (on) next |= bits;
    (void)window.set_ex_style(next);
}

void show_without_focus(Window& window) {
    // Falls back to a plain show (which may activate) when showing without activation fails.
    if (!window.show_without_activating()) (void)window.show();
}

void hide_without_focus(Window& window) {
    if (!window.hide_without_activating()) (void)window.hide();
}

std::string pill_state_script(const Json& state) {
    // Guarded by the function's presence, so a page still loading, or without the hook, ignores
    // the state instead of throwing.
    return "window.vexoDictation&&window.vexoDictation(" + state.dump() + ")";
}

std::uint64_t Pill::send_state(AppHandle& app, Json state) {
    // The ghost is dismissed before the state is sent, even when the state itself only queues.
    if (dismisses_ghost(state)) {
        if (auto f = ports().dismiss_ghost) f(app);
        else note_missing_port("dismiss_ghost");
    }
    // The page draws a notice's row from the words it is sent.
    add_pill_words(state);
    std::string script = pill_state_script(state);
    auto& queue = queue_;
    // Readiness is checked and the script evaluated under the queue lock, so page_became_ready
    // cannot play the queue between the check and the eval, and scripts keep their order.
    std::lock_guard guard(queue.lock);
    if (!page_ready.load()) {
        queue.value.push_back(std::move(script));
        // Zero means queued. A nonzero return is the script's position among those evaluated on
        // the current page.
        return 0;
    }
    eval_in_pill(app, std::move(script));
    return ++states_evaluated;
}

void eval_in_pill(AppHandle& app, std::string script) {
    // The window is looked up on every call; when it is gone, the script is dropped.
    if (auto window = app.window(pill_label)) (void)window->eval(std::move(script));
}

// Called when the page reports itself ready: queued scripts play in order and are counted, so
// states_evaluated continues from the queue's length.
void Pill::page_became_ready(AppHandle& app) {
    auto& queue = queue_;
    std::lock_guard guard(queue.lock);
    page_ready = true;
    // A page just loaded has counted nothing yet.
    states_evaluated = 0;
    bar_asked = 0;
    for (auto& script : queue.value) {
        eval_in_pill(app, std::move(script));
        ++states_evaluated;
    }
    queue.value.clear();
}

HitRectsGuard Pill::lock_hit_rects() {
    auto& h = hit_rects_;
    // The returned guard holds the lock for as long as the caller keeps it.
    return {std::unique_lock(h.lock), h.value};
}

// Rectangles are in logical page units, with edges counted as inside.
bool over_hit_rect(const std::vector<HitRect>& rects, double px, double py) {
    for (const auto& [left, top, width, height] : rects)
        if (left <= px && px <= left + width && top <= py && py <= top + height) return true;
    return false;
}

void Pill::watch_hits(AppHandle& app) {
    // Starts as ignoring because the window is made click-through when built and again when the
    // rest shape is cleared.
    bool ignoring = true;
    auto* system = facilities_.system;
    for (;;) {
        std::this_thread::sleep_for(timings_.hit_watch_period);
        if (rest_shape_applied.load()) break;  // the resting pill handles the pointer itself
        std::vector<HitRect> rects;
        {
            auto guard = lock_hit_rects();
            // The rectangles are copied so the lock is not held across the platform calls below.
            rects = guard.rects;
        }
        auto window = app.window(pill_label);
        if (!window) break;
        if (rects.empty()) {
            // With no rectangles left, the watcher restores click-through if it had lifted it,
            // then stops.
            if (!ignoring) set_click_through(app, window, true);
            break;
        }
        bool over = false;
        auto pointer = system ? system->cursor_position() : Result<Point>(fail("no system"));
        auto inner = window->inner_position();
        auto scale = window->scale_factor();
        if (pointer && inner && scale && *scale > 0) {
            // Converts the physical pointer into logical page coordinates. For example, pointer
            // (1100, 950), window origin (1000, 900) and scale 2 give (50, 25).
            const double px = (pointer->x - inner->x) / *scale, py = (pointer->y - inner->y) / *scale;
            over = over_hit_rect(rects, px, py);
        }
        // Click-through is changed only on a transition, not on every tick.
        if (over && ignoring) {
            set_click_through(app, window, false);
            ignoring = false;
        } else if (!over && !ignoring) {
            set_click_through(app, window, true);
            ignoring = true;
        }
    }
    // Cleared on every exit, so another watcher may be started later.
    hit_watcher_running = false;
}

void Pill::on_page_load(Window& window, platform::PageLoad phase) {
    // A reload marks the page not ready under the queue lock, so states sent during the load queue
    // instead of reaching a half-loaded page.
    if (phase != platform::PageLoad::Started) return;  // readiness comes only from the page's `ready`
    {
        auto& queue = queue_;
        std::lock_guard guard(queue.lock);
        page_ready = false;
    }
    auto visible = window.is_visible();
    // A visible pill is hidden while its page reloads, and show_pending records that it must come
    // back once the page is ready.
    if (visible && *visible) {
        log_line("dictation", "the pill's page is reloading: hidden until it is ready");
        (void)window.hide();
        show_pending = true;
    }
}

void Pill::show_for_hold_now(PillShowRequest request) {
    // A hold superseded before this main-thread task ran does nothing, so a late show cannot bring
    // back the pill over a newer hold.
    if (request.hold != dictation_flags_->hold_number.load()) return;
    AppHandle& app = *request.app;
    const auto main_ms = ms_since(request.key_down);
    auto window = ensure_window(app);
    if (!window) return;
    // A resting pill's region and pointer handling are undone first, since a hold uses the whole
    // window.
    clear_rest_shape(app);
    up_for_hold = true;
    const auto placement = place(app, *window, request.target);
    // The pill keeps its whole window either way (without a compositor the shell cuts it to what
    // the page draws, so a notice wider than the capsule shows whole); the log says which it is.
    (void)see_through_windows();
    const auto placed_ms = ms_since(request.key_down);
    const bool ready = page_ready.load();
    if (ready) {
        show_without_focus(*window);
    } else {
        log_line("dictation", "the pill's page is not ready: shown when it is");
        show_pending = true;
    }
    const auto shown_ms = ms_since(request.key_down);
    // A queued state returns 0, which leaves bar_asked as it was.
    if (const auto place = send_state(app, std::move(request.state))) bar_asked = place;
    const auto told_ms = ms_since(request.key_down);
    log_line("dictation", "pill shown " + std::to_string(shown_ms) + " ms after key down (main thread " +
                              std::to_string(main_ms) + " ms, placed " + std::to_string(placed_ms) + " ms, told " +
                              std::to_string(told_ms) + " ms; page ready: " + (ready ? "true" : "false") + ")");
    // The overlay is claimed only after the pill has a placement, and it receives the unclipped
    // geometry.
    if (placement) {
        if (auto claim = ports().claim_overlay) claim(app, request.target, *placement, request.hold);
        else note_missing_port("claim_overlay");
    }
}

void Pill::show_for_hold(AppHandle& app, std::optional<WindowHandle> target, std::chrono::steady_clock::time_point key_down,
                         Json state, std::uint64_t hold) {
    PillShowRequest request{target, &app, key_down, std::move(state), hold};
    // The task holds a strong reference, so the pill lives until the main thread runs it.
    app.post([self = shared_from_this(), request = std::move(request)]() mutable {
        self->show_for_hold_now(std::move(request));
    });
}

namespace {

// Has the page draw its listening bar once, all but invisible, and answers once it has drawn
// itself back as it was (a task queued from a frame runs once that frame has been painted, as the
// page's own "painted" does); a page without that drawing answers after its next frame.
constexpr const char* warm_script =
    "(window.vexoWarm||(f=>requestAnimationFrame(()=>setTimeout(f,0))))(()=>window.__VEXO_IPC__&&"
    "window.__VEXO_IPC__.invoke('dictation_action',{action:'warm'}))";

// A page that never answers leaves no window up for good.
constexpr std::chrono::seconds warm_patience{5};

}  // namespace

void Pill::warm_window(AppHandle& app) {
    auto window = app.window(pill_label);
    // Warming happens only while nothing else uses the pill: the page is ready, there is no hold,
    // no resting shape and no recording.
    if (!window || !page_ready.load() || up_for_hold.load() || rest_shape_applied.load() ||
        dictation_flags_->recording.load())
        return;
    // Already on the screen (the resting pill): its page draws there.
    if (auto visible = window->is_visible(); !visible || *visible) return;
    // Only one warm runs at a time; warming stays set until warm_drawn clears it.
    if (warming.exchange(true)) return;
    warm_started_ = std::chrono::steady_clock::now();
    log_line("dictation", "the pill's page draws once while nothing shows it, so that the first hold finds it drawn");
    (void)place(app, *window, std::nullopt);
    show_without_focus(*window);
    (void)window->eval(warm_script);
    // After the timeout, an unanswered warm takes the same path as an answer, so the window is
    // still hidden after the linger. The page's answer clears warming first, making the timeout's
    // task do nothing. The app is captured by reference and must outlive the timer.
    later(warm_patience, [weak = weak_from_this(), &app] {
        if (auto pill = weak.lock(); pill && pill->warming.load()) {
            log_line("dictation", "the pill's page did not draw within " + std::to_string(warm_patience.count()) +
                                      " s of showing it while nothing showed: hidden again");
            app.post([pill, &app] { pill->warm_drawn(app); });
        }
    });
}

void Pill::warm_drawn(AppHandle& app) {
    // Whichever comes first of the page's answer and the timeout proceeds; the other finds warming
    // already false.
    if (!warming.exchange(false)) return;
    log_line("dictation", "the pill's page drew " + std::to_string(ms_since(warm_started_)) + " ms after it was shown: warm");
    later(timings_.warm_linger, [weak = weak_from_this(), &app] {
        if (auto pill = weak.lock()) app.post([pill, &app] { pill->hide_after_warm(app); });
    });
}

// Tasks run on the helper thread, not the main thread, so each task here posts its window work
// back to the app. An injected later replaces the thread, for example to run timers without real
// waiting.
void Pill::later(std::chrono::milliseconds wait, std::function<void()> task) const {
    if (timings_.later) return timings_.later(wait, std::move(task));
    std::thread([wait, task = std::move(task)] {
        std::this_thread::sleep_for(wait);
        task();
    }).detach();
}

void Pill::hide_after_warm(AppHandle& app) {
    auto window = app.window(pill_label);
    // Hides only if nothing took the pill over during the linger. A hold, a resting shape, a show
    // awaiting the page or a recording keeps it up.
    if (!window || up_for_hold.load() || rest_shape_applied.load() || show_pending.load() ||
        dictation_flags_->recording.load())
        return;
    hide_without_focus(*window);
}

bool see_through_windows() {
    // Process-wide: there is one desktop, and the pill and the overlay both ask; a change is
    // logged once whoever asks first.
    static std::atomic<int> last{-1};
    auto* desktop = platform::platform().desktop;
    const bool composited = !desktop || desktop->composition_enabled();
    if (last.exchange(composited ? 1 : 0) != (composited ? 1 : 0))
        log_line("dictation", composited ? std::string("the desktop draws see-through windows")
                                         : std::string("the desktop has no compositor: the pill is cut to what it "
                                                       "draws and the words stay out of the caret's overlay"));
    return composited;
}

void Pill::clear_rest_shape(AppHandle& app) {
    // Does nothing unless a rest shape was applied. Otherwise the region is removed and clicks
    // fall through again, as when the window was built.
    if (!rest_shape_applied.exchange(false)) return;
    if (auto window = app.window(pill_label)) {
        set_pill_region(*window, std::nullopt);
        (void)window->set_ignore_cursor_events(true);
    }
}

}  // namespace vexo::surfaces
