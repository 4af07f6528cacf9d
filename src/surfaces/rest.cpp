/*
 * Keeps the resting pill, the pill shown between holds, in step with the program and the desktop.
 * `rest_facts_now` gathers what decides whether it may show, and `rest_refusal` turns those facts
 * into the first reason against it. `refresh_resting_pill` acts on that by posting a show or a
 * hide through `app.post`, and the pill's `rest_shape_applied` flag records whether the resting
 * shape is on. Pointer entry and exit go through `set_rest_open`, which reshapes the window and
 * starts a watcher thread that folds the pill once the cursor stays away. A front-window thread
 * hooks desktop events so that a full-screen window hides the pill and window moves carry it
 * along.
 */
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
#include "surfaces/pill_ports.hpp"

namespace vexo::surfaces {
namespace {

using platform::Point;
using platform::Rect;

// The window in front unless it is one of ours.
std::optional<WindowHandle> front_target(platform::Desktop* desktop) {
    // No desktop, no front window, or a front window owned by this process each give no target, so
    // the pill is placed with none.
    if (!desktop) return std::nullopt;
    const WindowHandle front = desktop->foreground_window();
    if (front == 0) return std::nullopt;
    if (desktop->window_owner(front).process == desktop->current_process_id()) return std::nullopt;
    return front;
}

// True while a hold owns the pill's window: it is recording, has words still pending, or the pill
// is up for a hold.
bool hold_has_the_bar(const Pill& pill) {
    const auto& flags = pill.dictation_flags();
    return flags.recording.load() || flags.words_pending.load() || pill.up_for_hold.load();
}

// Only ASCII A to Z are lowered, which is enough to compare executable path ends without regard to
// case.
std::string lower_ascii(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Writes a rectangle as its corners: {10, 20, 100, 50} gives "10,20 to 110,70".
std::string rect_edges(const Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " to " + std::to_string(r.x + r.width) + "," +
           std::to_string(r.y + r.height);
}

// The program's own readers for the members left empty.
RestPorts with_program_readers(RestPorts ports) {
    // Only members left empty get the program's readers, so readers handed in win; the busy reader
    // reads the flags of the pill in `ports.pill`.
    if (!ports.signed_in) ports.signed_in = [] { return is_signed_in(); };
    if (!ports.dictation_off_reason) ports.dictation_off_reason = [] { return vexo::dictation_off_reason(); };
    if (!ports.dictation_busy)
        ports.dictation_busy = [pill = ports.pill.get()] { return vexo::dictation_busy(pill->dictation_flags()); };
    if (!ports.key_caps) ports.key_caps = [] { return TrayKeys{}; };
    return ports;
}

}  // namespace

RestingPill::RestingPill(Made, RestPorts ports) : ports_(with_program_readers(std::move(ports))) {}

std::shared_ptr<RestingPill> RestingPill::create(RestPorts ports) {
    auto rest = std::make_shared<RestingPill>(Made{}, std::move(ports));
    // The object must already be in a shared_ptr here, since the port lambdas hold
    // `shared_from_this()`; the constructor alone leaves the pill's resting ports empty.
    rest->fill_pill_ports();
    return rest;
}

void RestingPill::start_rest_thread(std::function<void(RestingPill&)> work) {
    // `rest_threads` counts the detached workers; each one holds a share of this object, so it
    // stays alive until its work returns and the count drops.
    ++flags_.rest_threads;
    std::thread([self = shared_from_this(), work = std::move(work)] {
        work(*self);
        --self->flags_.rest_threads;
    }).detach();
}

void RestingPill::pause(std::chrono::milliseconds ms) {
    // An injected sleep, when set, takes the place of the thread sleep.
    if (ports_.sleep) ports_.sleep(ms);
    else std::this_thread::sleep_for(ms);
}

RestPointerWatch::Clock::time_point RestingPill::now() {
    return ports_.now ? ports_.now() : RestPointerWatch::Clock::now();
}

RestShape RestingPill::current_shape() {
    return flags_.rest_opened.load() ? rest_opened_shape : rest_closed_shape;
}

// Each fact is read fresh at the call, so two calls close together can disagree if the state
// changed between them.
RestFacts RestingPill::rest_facts_now() {
    RestFacts f;
    f.page_ready = ports_.pill->rest_page_ready.load();
    f.preference_on = prefs_snapshot().restingPill;
    f.signed_in = ports_.signed_in();
    f.dictation_off = ports_.dictation_off_reason().has_value();
    f.busy = ports_.dictation_busy();
    f.pill_up = ports_.pill->up_for_hold.load();
    f.covered = flags_.front_covers_screen.load();
    return f;
}

// Checks go in a fixed order, and the first failing one names the refusal: a signed-out user with
// dictation off gets "signed out". No refusal means the pill may show.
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

bool RestingPill::resting_pill_wanted() { return !rest_refusal(rest_facts_now()); }

std::string RestingPill::rest_reason() {
    return std::string(rest_refusal(rest_facts_now()).value_or("it may show"));
}

void RestingPill::refresh_resting_pill() {
    if (resting_pill_wanted()) {
        Json state = Json::object();
        state["state"] = "rest";
        state["keys"] = ports_.key_caps().dictate;
        state["top"] = prefs_snapshot().pillTop;
        // The exchange both marks the resting shape as applied and tells whether it was already
        // on. False before means this is the first show since a hide, so the pill starts closed
        // and the show is logged.
        const bool fresh = !ports_.pill->rest_shape_applied.exchange(true);
        if (fresh) flags_.rest_opened = false;  // a new resting pill starts closed
        ports_.app.post([self = shared_from_this(), state = std::move(state), fresh]() mutable {
            self->show_resting_pill(std::move(state), fresh);
        });
    } else if (ports_.pill->rest_shape_applied.exchange(false)) {
        ports_.app.post([self = shared_from_this()] { self->hide_resting_pill(); });
    }
}

void RestingPill::show_resting_pill(Json state, bool fresh) {
    AppHandle& app = ports_.app;
    Pill& pill = *ports_.pill;
    // A hold may have taken the window after this was posted; clearing the flag lets a later
    // refresh show the pill again instead of taking it as already up.
    if (hold_has_the_bar(pill)) {
        log_line("rest", "not shown: the pill took the bar first");
        pill.rest_shape_applied = false;
        return;
    }
    auto window = pill.ensure_window(app);
    if (!window) {
        pill.rest_shape_applied = false;  // the next refresh tries again
        return;
    }
    pill.place(app, *window, front_target(pill.facilities().desktop));
    {
        auto guard = pill.lock_hit_rects();
        guard.rects.clear();  // the hit watcher ends itself
    }
    set_pill_region(*window, current_shape());
    set_click_through(app, window, false);  // within its region the resting pill takes the pointer
    // Until the page is ready the window stays hidden, but the state is still sent.
    if (pill.page_ready.load()) show_without_focus(*window);
    if (fresh) log_line("rest", "the resting pill shows");
    pill.send_state(app, std::move(state));
}

void RestingPill::hide_resting_pill() {
    const auto& flags = ports_.pill->dictation_flags();
    // While a hold records or has words pending, the window is left as it is, even though the
    // refresh has already cleared `rest_shape_applied`.
    if (flags.recording.load() || flags.words_pending.load()) return;  // the pill belongs to the hold
    if (auto window = ports_.app.window(pill_label)) {
        hide_without_focus(*window);
        set_pill_region(*window, std::nullopt);
        (void)window->set_ignore_cursor_events(true);
    }
    log_line("rest", "the resting pill hides");
}

void RestingPill::move_resting_pill() {
    Pill& pill = *ports_.pill;
    // Nothing moves unless the resting shape is on and no recording holds the window.
    if (!pill.rest_shape_applied.load() || pill.dictation_flags().recording.load()) return;
    auto window = ports_.app.window(pill_label);
    if (!window) return;
    const auto before = pill.last_placement();
    pill.place(ports_.app, *window, front_target(pill.facilities().desktop));
    // The region is redone only when the placement changed, so a move event that leaves the pill
    // where it was costs no reshape.
    if (pill.last_placement() != before) set_pill_region(*window, current_shape());
}

void RestingPill::reshape_resting_pill(RestShape shape) {
    // A hold may have taken the bar since this was posted: its pill keeps its whole area.
    if (!ports_.pill->rest_shape_applied.load()) return;
    if (auto window = ports_.app.window(pill_label)) set_pill_region(*window, shape);
}

void RestingPill::set_rest_open(bool open) {
    const char* where = open ? "on it" : "left";
    // Pointer news for a pill that is not resting only clears `rest_opened`.
    if (!ports_.pill->rest_shape_applied.load()) {
        log_line("rest", std::string("pointer ") + where + " but the pill is not resting: shape unchanged");
        flags_.rest_opened = false;
        return;
    }
    // The exchange gives the previous state: the reshape is posted either way, but only a change
    // from closed to open starts a watcher.
    const bool was = flags_.rest_opened.exchange(open);
    const RestShape shape = open ? rest_opened_shape : rest_closed_shape;
    ports_.app.post([self = shared_from_this(), shape] { self->reshape_resting_pill(shape); });
    log_line("rest", std::string("pointer ") + where + ": shape " + number_text(shape.width) + "x" +
                         number_text(shape.height));
    if (open && !was) {
        // Bumping `pointer_watch_` gives the new watcher its number; an older watcher then sees a
        // different number in its `on()` check and returns.
        const std::uint64_t watch = ++pointer_watch_;
        start_rest_thread([watch](RestingPill& rest) { rest.watch_rest_pointer(watch); });
    }
}

// The pointer is near when it lies within 142·s horizontally of the window's middle and within
// 34·s vertically of the line `capsule_line`·s above the window's bottom. With s = 2 that is 284
// and 68 pixels either side.
bool pointer_near_rest(const PillPlacement& p, double s, Point pointer) {
    const double cx = p.x + p.width / 2;
    const double cy = p.y + p.height - capsule_line * s;
    return std::abs(pointer.x - cx) <= (130 + 12) * s && std::abs(pointer.y - cy) <= (22 + 12) * s;
}

// Time away is measured from the first step that saw the pointer away, and a near step resets it.
// A step away at t0 returns false; the first step at t0 + `fold_after` or later returns true.
bool RestPointerWatch::step(Clock::time_point now, bool pointer_near) {
    if (pointer_near) {
        away_ = false;
        return false;
    }
    if (!away_) {
        away_ = true;
        away_since_ = now;
    }
    return now - away_since_ >= fold_after;
}

void RestingPill::watch_rest_pointer(std::uint64_t mine) {
    RestPointerWatch watch;
    auto* system = ports_.pill->facilities().system;
    // The watcher runs only while the pill is open, still resting, and this watcher is the latest
    // one. The check is repeated after each pause, since any of these can change while it sleeps.
    auto on = [this, mine] {
        return flags_.rest_opened.load() && ports_.pill->rest_shape_applied.load() && pointer_watch_.load() == mine;
    };
    while (on()) {
        pause(std::chrono::milliseconds(80));
        if (!on()) return;
        const auto placement = ports_.pill->last_placement();
        auto window = ports_.app.window(pill_label);
        // Without a window, the scale is taken as 1.
        const double s = window ? window->scale_factor().value_or(1.0) : 1.0;
        const auto pointer = system ? system->cursor_position() : Result<Point>(fail("no system"));
        // A missing placement or a failed cursor read skips this round without counting as time
        // away.
        if (!placement || !pointer) continue;
        if (watch.step(now(), pointer_near_rest(*placement, s, *pointer))) {
            log_line("rest", "the cursor has gone: the pill folds");
            // The page is told to fold before `set_rest_open(false)` reshapes the window and
            // clears `rest_opened`.
            ports_.pill->send_state(ports_.app, Json{{"state", "rest_fold"}});
            set_rest_open(false);
            return;
        }
    }
}

// Builds the resting pill's rectangle in screen pixels. The placement is turned into logical units
// by dividing by `s`, and the closed shape is centred across the width, no wider than the window.
// It is also centred on the line `capsule_line` above the bottom and clipped to the window, then
// scaled back and offset by the placement. With s = 2 and a window 600 pixels wide, the edges are
// worked out in a 300-unit frame and each is doubled before p.x is added.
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

std::optional<Rect> RestingPill::resting_pill_anchor(platform::Window& window) {
    const auto placement = ports_.pill->last_placement();
    // No placement yet means no anchor.
    if (!placement) return std::nullopt;
    return rest_anchor_rect(*placement, window.scale_factor().value_or(1.0));
}

// With our own window in front, the previous answer stands. The lock screen processes and the lock
// screen backstop class always count as covering. Windows that are invisible, cloaked or
// passive-styled never do, nor do ones without a rect or monitor, unnamed classes, or the shell's
// taskbar and desktop windows.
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
    // Any other window must contain the whole monitor, with the edges summed in 64 bits so that x
    // + width cannot overflow. A window at -8,-8 sized 1936x1096 over a 1920x1080 monitor at 0,0
    // covers it.
    const Rect& w = *f.rect;
    const Rect& m = *f.monitor;
    return w.x <= m.x && w.y <= m.y && std::int64_t(w.x) + w.width >= std::int64_t(m.x) + m.width &&
           std::int64_t(w.y) + w.height >= std::int64_t(m.y) + m.height;
}

std::optional<FrontFacts> front_facts(platform::Desktop* desktop) {
    if (!desktop) return std::nullopt;
    const WindowHandle front = desktop->foreground_window();
    if (front == 0) return std::nullopt;
    FrontFacts f;
    const auto process = desktop->window_owner(front).process;
    f.ours = process == desktop->current_process_id();
    // For our own window only `ours` is filled, since `covers_screen` then returns the previous
    // answer without reading the rest.
    if (f.ours) return f;
    // A path that cannot be read leaves `image_path` empty, which matches neither lock screen
    // name.
    if (auto path = desktop->process_image_path(process, 512)) f.image_path = utf16_to_utf8(*path);
    f.class_name = utf16_to_utf8(desktop->class_name(front, 128));
    f.visible = desktop->is_window_visible(front);
    f.ex_style = desktop->window_ex_style(front);
    f.cloaked = desktop->window_cloaked(front).value_or(false);
    f.rect = desktop->window_rect(front);
    f.monitor = desktop->monitor_nearest_window(front);
    return f;
}

bool RestingPill::front_window_covers_screen() {
    const auto facts = front_facts(ports_.pill->facilities().desktop);
    if (!facts) return false;
    const bool previous = flags_.front_covers_screen.load();
    const bool covers = covers_screen(*facts, previous);
    // The log line is written only on a change from not covering to covering by another process's
    // window whose edges are known.
    if (covers && !facts->ours && !previous && facts->rect && facts->monitor)
        log_line("rest", "in front and covering its screen: " + facts->class_name + " (" + facts->image_path + ") at " +
                             rect_edges(*facts->rect));
    return covers;
}

void RestingPill::hook_front_window_moves() {
    auto* desktop = ports_.pill->facilities().desktop;
    if (!desktop) return;
    platform::WinEventHook previous;
    {
        std::lock_guard guard(hook_lock_);
        // The old hook is taken out and the field zeroed under the lock; the unhook happens
        // outside it.
        previous = std::exchange(move_hook_, 0);
    }
    if (previous) desktop->unhook_win_event(previous);
    const WindowHandle front = desktop->foreground_window();
    const auto process = front ? desktop->window_owner(front).process : 0;
    // Moves are followed only for another process's front window; nothing is hooked for our own
    // window or when no process is known.
    if (process == 0 || process == desktop->current_process_id()) return;
    // Unhooked by "vorlo-front" before it ends, while it still holds this object.
    auto hook = desktop->set_win_event_hook(platform::kEventObjectLocationChange, platform::kEventObjectLocationChange,
                                            process, [this](const platform::WinEvent& e) { on_front_window_event(e); });
    if (!hook) return;
    // The hook is stored under the lock so `watch_front_window` can find it and unhook it at the
    // end.
    std::lock_guard guard(hook_lock_);
    move_hook_ = *hook;
}

void RestingPill::on_front_window_event(const platform::WinEvent& event) {
    // A location change counts only for the front window's own object, with object and child id 0.
    // Any other event in the watched range means the front window may have changed, so the move
    // hook is moved to its process.
    if (event.event == platform::kEventObjectLocationChange) {
        auto* desktop = ports_.pill->facilities().desktop;
        if (event.object_id != 0 || event.child_id != 0 || !desktop || event.window != desktop->foreground_window())
            return;
    } else {
        hook_front_window_moves();
    }
    // Covering while the pill is closed does not act at once. If the pill is already marked as
    // covered there is nothing to do; otherwise only the first event of a burst, counted in
    // `covering_rechecks`, starts a delayed recheck.
    if (front_window_covers_screen() && !flags_.rest_opened.load()) {
        if (flags_.front_covers_screen.load()) return;
        if (flags_.covering_rechecks.fetch_add(1) == 0)
            start_rest_thread([](RestingPill& rest) { rest.recheck_covering_later(); });
        return;
    }
    // When nothing covers the screen, a cleared mark brings the pill back through a refresh;
    // otherwise a resting pill follows the window in front.
    if (flags_.front_covers_screen.exchange(false)) {
        log_line("rest", "the window in front no longer covers its screen");
        refresh_resting_pill();
    } else if (ports_.pill->rest_shape_applied.load()) {
        // The pill follows the window in front.
        ports_.app.post([self = shared_from_this()] { self->move_resting_pill(); });
    }
}

void RestingPill::recheck_covering_later() {
    // Each round waits 400 ms, reads how many events have come, and looks once; the count goes
    // back to zero only if it still equals what was read. Three events before the read give seen =
    // 3, and a fourth during the look makes the swap fail, so another round runs.
    unsigned seen = 0;
    do {
        // A brief full-screen flash (a splash, a transition) does not hide the pill.
        pause(std::chrono::milliseconds(400));
        seen = flags_.covering_rechecks.load();  // the events so far: the look below sees what they did
        // The exchange marks the screen as covered, and the refresh runs only on the change from
        // not covered, so repeated rounds hide the pill once.
        if (front_window_covers_screen() && !flags_.rest_opened.load() && !flags_.front_covers_screen.exchange(true)) {
            log_line("rest", "the window in front covers its screen: the resting pill hides");
            refresh_resting_pill();
        }
        // An event that came during the look may have missed it: look again after it.
    } while (!flags_.covering_rechecks.compare_exchange_strong(seen, 0));
}

void RestingPill::watch_front_window(std::stop_token stop) {
    auto* desktop = ports_.pill->facilities().desktop;
    if (!desktop) return;
    // A global hook covers the foreground-to-minimize-end range for every process (0); the move
    // hook for the current front window's process is set next.
    auto hook = desktop->set_win_event_hook(platform::kEventSystemForeground, platform::kEventSystemMinimizeEnd, 0,
                                            [this](const platform::WinEvent& e) { on_front_window_event(e); });
    if (!hook) log_line("rest", "the front window cannot be watched: the resting pill does not hide over full screen");
    hook_front_window_moves();
    // This blocks, delivering the hooks' callbacks, until `stop` is requested; both hooks are then
    // removed on this thread.
    desktop->run_message_loop(stop);
    if (hook) desktop->unhook_win_event(*hook);
    platform::WinEventHook moves;
    {
        std::lock_guard guard(hook_lock_);
        moves = std::exchange(move_hook_, 0);
    }
    if (moves) desktop->unhook_win_event(moves);
}

std::jthread RestingPill::start_front_window_watcher() {
    // The thread holds a share of this object for as long as it runs.
    return std::jthread([self = shared_from_this()](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "vorlo-front");
        self->watch_front_window(stop);
    });
}

void RestingPill::start_front_watch() {
    std::lock_guard guard(front_watch_lock_);
    // A second start while a watcher runs does nothing.
    if (front_watch_) return;
    front_watch_.emplace(start_front_window_watcher());
}

void RestingPill::end_front_watch() {
    std::optional<std::jthread> watch;
    {
        std::lock_guard guard(front_watch_lock_);
        watch = std::exchange(front_watch_, std::nullopt);
    }
    // Asked to stop and waited for here, on the caller's thread: the watcher's share of this
    // resting pill may be the last, and a thread cannot wait for itself.
}

void RestingPill::fill_pill_ports() {
    // Each port captures a shared pointer to this resting pill, so the pill keeps it alive while
    // these ports stay installed.
    ports_.pill->install_ports([self = shared_from_this()](PillPorts& l) {
        // The pill reaches the one application this resting pill was made for.
        l.refresh_resting_pill = [self](AppHandle&) { self->refresh_resting_pill(); };
        l.resting_pill_wanted = [self] { return self->resting_pill_wanted(); };
        l.rest_reason = [self] { return self->rest_reason(); };
        l.set_rest_open = [self](AppHandle&, bool open) { self->set_rest_open(open); };
        l.resting_pill_anchor = [self](platform::Window& window) { return self->resting_pill_anchor(window); };
    });
}

}  // namespace vexo::surfaces
