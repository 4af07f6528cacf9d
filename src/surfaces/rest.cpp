#include "surfaces/rest.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <pthread.h>

#include "account/session_tokens.hpp"
#include "base/log.hpp"
#include "base/utf16.hpp"
#include "dictation/flags.hpp"
#include "dictation/hold.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shared/prefs.hpp"
#include "surfaces/guarded.hpp"
#include "surfaces/pill_ports.hpp"

namespace vexo::surfaces {
namespace {

using platform::Point;
using platform::Rect;

std::mutex g_lock;  // guards the members below
RestPorts g_sources = default_rest_sources();
std::function<RestPointerWatch::Clock::time_point()> g_now;
AppHandle* g_front_app = nullptr;  // the watcher acts only once it has the application
platform::WinEventHook g_move_hook = 0;
// One pointer watcher at a time: a quick fold and reopen starts a new one and the older one ends.
std::atomic<std::uint64_t> g_pointer_watch{0};
// The pill window the resting pill rests in, handed in at assembly (`install_rest_ports`); none
// before, and then nothing may rest.
std::shared_ptr<Pill> g_pill;

RestPorts sources() {
    std::lock_guard guard(g_lock);
    return g_sources;
}

std::shared_ptr<Pill> the_pill() {
    std::lock_guard guard(g_lock);
    return g_pill;
}

bool shape_applied() {
    auto pill = the_pill();
    return pill && pill->rest_shape_applied.load();
}

Pause g_pause;

// Starts one of the resting pill's threads, counted in `rest_threads` until it has ended.
template <typename F>
void start_rest_thread(F work) {
    ++rest_threads;
    std::thread([work = std::move(work)] {
        work();
        --rest_threads;
    }).detach();
}

RestPointerWatch::Clock::time_point now() {
    std::function<RestPointerWatch::Clock::time_point()> custom;
    {
        std::lock_guard guard(g_lock);
        custom = g_now;
    }
    return custom ? custom() : RestPointerWatch::Clock::now();
}

AppHandle* front_app() {
    std::lock_guard guard(g_lock);
    return g_front_app;
}

// The window in front unless it is one of ours.
std::optional<WindowHandle> front_target() {
    auto* desktop = platform::platform().desktop;
    if (!desktop) return std::nullopt;
    const WindowHandle front = desktop->foreground_window();
    if (front == 0) return std::nullopt;
    if (desktop->window_owner(front).process == desktop->current_process_id()) return std::nullopt;
    return front;
}

bool hold_has_the_bar() {
    auto pill = the_pill();
    return program_flags().recording.load() || program_flags().words_pending.load() || (pill && pill->up_for_hold.load());
}

RestShape current_shape() { return rest_opened.load() ? rest_opened_shape : rest_closed_shape; }

std::string lower_ascii(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string rect_edges(const Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " to " + std::to_string(r.x + r.width) + "," +
           std::to_string(r.y + r.height);
}

}  // namespace

RestPorts default_rest_sources() {
    RestPorts s;
    s.signed_in = [] { return is_signed_in(); };
    s.dictation_off_reason = [] { return vexo::dictation_off_reason(); };
    s.dictation_busy = [] { return vexo::dictation_busy(program_flags()); };
    s.key_caps = [] { return current_key_caps(); };
    return s;
}

RestFacts rest_facts_now() {
    const auto s = sources();
    const auto pill = the_pill();
    RestFacts f;
    f.page_ready = pill && pill->rest_page_ready.load();
    f.preference_on = prefs_snapshot().restingPill;
    f.signed_in = s.signed_in();
    f.dictation_off = s.dictation_off_reason().has_value();
    f.busy = s.dictation_busy();
    f.pill_up = pill && pill->up_for_hold.load();
    f.covered = front_covers_screen.load();
    return f;
}

std::optional<std::string_view> rest_refusal(const RestFacts& f) {
    if (!f.page_ready) return "its page is not ready";
    if (!f.preference_on) return "turned off";
    if (!f.signed_in) return "signed out";
    if (f.dictation_off) return "dictation is off";
    if (f.busy) return "words are still being typed";
    if (f.pill_up) return "the pill is still up";
    if (f.covered) return "a window covers the screen";
    return std::nullopt;
}

bool resting_pill_wanted() { return !rest_refusal(rest_facts_now()); }

std::string rest_reason() { return std::string(rest_refusal(rest_facts_now()).value_or("it may show")); }

void refresh_resting_pill(AppHandle& app) {
    const auto pill = the_pill();
    if (!pill) return;  // nothing rests without the pill window
    if (resting_pill_wanted()) {
        Json state = Json::object();
        state["state"] = "rest";
        state["keys"] = sources().key_caps().dictate;
        state["top"] = prefs_snapshot().pillTop;
        const bool fresh = !pill->rest_shape_applied.exchange(true);
        if (fresh) rest_opened = false;  // a new resting pill starts closed
        app.post([&app, state = std::move(state), fresh]() mutable { show_resting_pill(app, std::move(state), fresh); });
    } else if (pill->rest_shape_applied.exchange(false)) {
        app.post([&app] { hide_resting_pill(app); });
    }
}

void show_resting_pill(AppHandle& app, Json state, bool fresh) {
    const auto pill = the_pill();
    if (!pill) return;
    if (hold_has_the_bar()) {
        log_line("rest", "not shown: the pill took the bar first");
        pill->rest_shape_applied = false;
        return;
    }
    auto window = pill->ensure_window(app);
    if (!window) {
        pill->rest_shape_applied = false;  // the next refresh tries again
        return;
    }
    pill->place(app, *window, front_target());
    {
        auto guard = pill->lock_hit_rects();
        guard.rects.clear();  // the hit watcher ends itself
    }
    set_pill_region(*window, current_shape());
    set_click_through(app, window, false);  // within its region the resting pill takes the pointer
    if (pill->page_ready.load()) show_without_focus(*window);
    if (fresh) log_line("rest", "the resting pill shows");
    pill->send_state(app, std::move(state));
}

void hide_resting_pill(AppHandle& app) {
    if (program_flags().recording.load() || program_flags().words_pending.load())
        return;  // the pill belongs to the hold
    if (auto window = app.window(pill_label)) {
        hide_without_focus(*window);
        set_pill_region(*window, std::nullopt);
        (void)window->set_ignore_cursor_events(true);
    }
    log_line("rest", "the resting pill hides");
}

void move_resting_pill(AppHandle& app) {
    const auto pill = the_pill();
    if (!pill || !pill->rest_shape_applied.load() || program_flags().recording.load()) return;
    auto window = app.window(pill_label);
    if (!window) return;
    const auto before = pill->last_placement();
    pill->place(app, *window, front_target());
    if (pill->last_placement() != before) set_pill_region(*window, current_shape());
}

void reshape_resting_pill(AppHandle& app, RestShape shape) {
    // A hold may have taken the bar since this was posted: its pill keeps its whole area.
    if (!shape_applied()) return;
    if (auto window = app.window(pill_label)) set_pill_region(*window, shape);
}

void set_rest_open(AppHandle& app, bool open) {
    const char* where = open ? "on it" : "left";
    if (!shape_applied()) {
        log_line("rest", std::string("pointer ") + where + " but the pill is not resting: shape unchanged");
        rest_opened = false;
        return;
    }
    const bool was = rest_opened.exchange(open);
    const RestShape shape = open ? rest_opened_shape : rest_closed_shape;
    app.post([&app, shape] { reshape_resting_pill(app, shape); });
    log_line("rest", std::string("pointer ") + where + ": shape " + number_text(shape.width) + "x" +
                         number_text(shape.height));
    if (open && !was) {
        const std::uint64_t watch = ++g_pointer_watch;
        start_rest_thread([&app, watch] { watch_rest_pointer(app, watch); });
    }
}

bool pointer_near_rest(const PillPlacement& p, double s, Point pointer) {
    const double cx = p.x + p.width / 2;
    const double cy = p.y + p.height - capsule_line * s;
    return std::abs(pointer.x - cx) <= (130 + 12) * s && std::abs(pointer.y - cy) <= (22 + 12) * s;
}

bool RestPointerWatch::step(Clock::time_point now, bool near) {
    if (near) {
        away_ = false;
        return false;
    }
    if (!away_) {
        away_ = true;
        away_since_ = now;
    }
    return now - away_since_ >= fold_after;
}

void watch_rest_pointer(AppHandle& app, std::uint64_t mine) {
    RestPointerWatch watch;
    auto* system = platform::platform().system;
    auto on = [mine] { return rest_opened.load() && shape_applied() && g_pointer_watch.load() == mine; };
    while (on()) {
        g_pause(std::chrono::milliseconds(80));
        if (!on()) return;
        const auto pill = the_pill();
        if (!pill) return;
        const auto placement = pill->last_placement();
        auto window = app.window(pill_label);
        const double s = window ? window->scale_factor().value_or(1.0) : 1.0;
        const auto pointer = system ? system->cursor_position() : Result<Point>(fail("no system"));
        if (!placement || !pointer) continue;
        if (watch.step(now(), pointer_near_rest(*placement, s, *pointer))) {
            log_line("rest", "the cursor has gone: the pill folds");
            pill->send_state(app, Json{{"state", "rest_fold"}});
            set_rest_open(app, false);
            return;
        }
    }
}

Rect rest_anchor_rect(const PillPlacement& p, double s) {
    const double wl = p.width / s, hl = p.height / s;
    const double e = std::min(wl, rest_closed_shape.width);
    const double left = (wl - e) / 2;
    const double line = hl - capsule_line;
    const double top = std::max(line - rest_closed_shape.height / 2, 0.0);
    const double bottom = std::min(hl, line + rest_closed_shape.height / 2);
    const std::int32_t l = clamp_i32(p.x + nearest(left * s)), t = clamp_i32(p.y + nearest(top * s));
    const std::int32_t r = clamp_i32(p.x + nearest((left + e) * s)), b = clamp_i32(p.y + nearest(bottom * s));
    return {l, t, r - l, b - t};
}

std::optional<Rect> resting_pill_anchor(platform::Window& window) {
    const auto pill = the_pill();
    if (!pill) return std::nullopt;
    const auto placement = pill->last_placement();
    if (!placement) return std::nullopt;
    return rest_anchor_rect(*placement, window.scale_factor().value_or(1.0));
}

bool covers_screen(const FrontFacts& f, bool previous) {
    if (f.ours) return previous;
    const std::string path = lower_ascii(f.image_path);
    if (ends_with(path, "lockapp.exe") || ends_with(path, "logonui.exe")) return true;
    if (f.class_name == "LockScreenBackstopFrame") return true;
    constexpr std::uint32_t passive = platform::kExStyleNoActivate | platform::kExStyleToolWindow |
                                      platform::kExStyleTransparent;
    if (!f.visible || (f.ex_style & passive) || f.cloaked) return false;
    if (!f.rect || !f.monitor) return false;
    if (f.class_name.empty() || f.class_name == "Shell_TrayWnd" || f.class_name == "Progman" ||
        f.class_name == "WorkerW")
        return false;
    const Rect& w = *f.rect;
    const Rect& m = *f.monitor;
    return w.x <= m.x && w.y <= m.y && std::int64_t(w.x) + w.width >= std::int64_t(m.x) + m.width &&
           std::int64_t(w.y) + w.height >= std::int64_t(m.y) + m.height;
}

std::optional<FrontFacts> front_facts() {
    auto* desktop = platform::platform().desktop;
    if (!desktop) return std::nullopt;
    const WindowHandle front = desktop->foreground_window();
    if (front == 0) return std::nullopt;
    FrontFacts f;
    const auto process = desktop->window_owner(front).process;
    f.ours = process == desktop->current_process_id();
    if (f.ours) return f;
    if (auto path = desktop->process_image_path(process, 512)) f.image_path = utf16_to_utf8(*path);
    f.class_name = utf16_to_utf8(desktop->class_name(front, 128));
    f.visible = desktop->is_window_visible(front);
    f.ex_style = desktop->window_ex_style(front);
    f.cloaked = desktop->window_cloaked(front).value_or(false);
    f.rect = desktop->window_rect(front);
    f.monitor = desktop->monitor_nearest_window(front);
    return f;
}

bool front_window_covers_screen() {
    const auto facts = front_facts();
    if (!facts) return false;
    const bool previous = front_covers_screen.load();
    const bool covers = covers_screen(*facts, previous);
    if (covers && !facts->ours && !previous && facts->rect && facts->monitor)
        log_line("rest", "in front and covering its screen: " + facts->class_name + " (" + facts->image_path + ") at " +
                             rect_edges(*facts->rect));
    return covers;
}

void hook_front_window_moves() {
    auto* desktop = platform::platform().desktop;
    if (!desktop) return;
    platform::WinEventHook previous;
    {
        std::lock_guard guard(g_lock);
        previous = std::exchange(g_move_hook, 0);
    }
    if (previous) desktop->unhook_win_event(previous);
    const WindowHandle front = desktop->foreground_window();
    const auto process = front ? desktop->window_owner(front).process : 0;
    if (process == 0 || process == desktop->current_process_id()) return;
    auto hook = desktop->set_win_event_hook(platform::kEventObjectLocationChange, platform::kEventObjectLocationChange,
                                            process, [](const platform::WinEvent& e) { on_front_window_event(e); });
    if (!hook) return;
    std::lock_guard guard(g_lock);
    g_move_hook = *hook;
}

void on_front_window_event(const platform::WinEvent& event) {
    if (event.event == platform::kEventObjectLocationChange) {
        auto* desktop = platform::platform().desktop;
        if (event.object_id != 0 || event.child_id != 0 || !desktop || event.window != desktop->foreground_window())
            return;
    } else {
        hook_front_window_moves();
    }
    AppHandle* app = front_app();
    if (!app) return;
    if (front_window_covers_screen() && !rest_opened.load()) {
        if (front_covers_screen.load()) return;
        if (covering_rechecks.fetch_add(1) == 0) start_rest_thread([app] { recheck_covering_later(*app); });
        return;
    }
    if (front_covers_screen.exchange(false)) {
        log_line("rest", "the window in front no longer covers its screen");
        refresh_resting_pill(*app);
    } else if (shape_applied()) {
        app->post([app] { move_resting_pill(*app); });  // the pill follows the window in front
    }
}

void recheck_covering_later(AppHandle& app) {
    unsigned seen = 0;
    do {
        // A brief full-screen flash (a splash, a transition) does not hide the pill.
        g_pause(std::chrono::milliseconds(400));
        seen = covering_rechecks.load();  // the events so far: the look below sees what they did
        if (front_window_covers_screen() && !rest_opened.load() && !front_covers_screen.exchange(true)) {
            log_line("rest", "the window in front covers its screen: the resting pill hides");
            refresh_resting_pill(app);
        }
        // An event that came during the look may have missed it: look again after it.
    } while (!covering_rechecks.compare_exchange_strong(seen, 0));
}

void watch_front_window(std::stop_token stop) {
    auto* desktop = platform::platform().desktop;
    if (!desktop) return;
    auto hook = desktop->set_win_event_hook(platform::kEventSystemForeground, platform::kEventSystemMinimizeEnd, 0,
                                            [](const platform::WinEvent& e) { on_front_window_event(e); });
    if (!hook) log_line("rest", "the front window cannot be watched: the resting pill does not hide over full screen");
    hook_front_window_moves();
    desktop->run_message_loop(stop);
    if (hook) desktop->unhook_win_event(*hook);
    platform::WinEventHook moves;
    {
        std::lock_guard guard(g_lock);
        moves = std::exchange(g_move_hook, 0);
    }
    if (moves) desktop->unhook_win_event(moves);
}

std::jthread start_front_window_watcher(AppHandle& app) {
    {
        std::lock_guard guard(g_lock);
        g_front_app = &app;
    }
    return std::jthread([](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "vorlo-front");
        watch_front_window(stop);
    });
}

void start_front_watch(AppHandle& app) {
    static std::mutex once;
    static std::optional<std::jthread> watcher;  // never stopped: the program ends with it running
    std::lock_guard guard(once);
    if (watcher) {
        std::lock_guard slot(g_lock);
        g_front_app = &app;
        return;
    }
    watcher.emplace(start_front_window_watcher(app));
}

void install_rest_ports(std::shared_ptr<Pill> pill) {
    {
        std::lock_guard guard(g_lock);
        g_pill = pill;
    }
    pill->install_ports([](PillPorts& l) {
        l.refresh_resting_pill = [](AppHandle& app) { refresh_resting_pill(app); };
        l.resting_pill_wanted = [] { return resting_pill_wanted(); };
        l.rest_reason = [] { return rest_reason(); };
        l.set_rest_open = [](AppHandle& app, bool open) { set_rest_open(app, open); };
        l.resting_pill_anchor = [](platform::Window& window) { return resting_pill_anchor(window); };
    });
}

void set_rest_sources_for_tests(RestPorts s) {
    std::lock_guard guard(g_lock);
    g_sources = std::move(s);
}

void set_rest_timing_for_tests(std::function<void(std::chrono::milliseconds)> sleep,
                               std::function<RestPointerWatch::Clock::time_point()> clock) {
    g_pause.replace(std::move(sleep));
    std::lock_guard guard(g_lock);
    g_now = std::move(clock);
}

void reset_rest_for_tests() {
    g_pause.replace(nullptr);
    {
        std::lock_guard guard(g_lock);
        g_sources = default_rest_sources();
        g_now = nullptr;
        g_front_app = nullptr;
        g_move_hook = 0;
        g_pill = nullptr;
    }
    ++g_pointer_watch;
    rest_opened = false;
    front_covers_screen = false;
    covering_rechecks = 0;
}

}  // namespace vexo::surfaces
