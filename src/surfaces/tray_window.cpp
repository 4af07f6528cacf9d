/*
 * Runs the tray panel: it builds the state its page draws, makes and places the window, opens and
 * closes it, watches for Esc or a click outside, resizes on the page's height reports, and quits
 * once the last dictated words are in. `show` may run on any thread: it records the anchor, the
 * opener and the window in front, then posts `show_now` to the main thread, which places, shows
 * and focuses the window, starts one watcher thread and runs the shown script. Every closing path
 * meets in `hide`, whose atomic exchange lets exactly one caller do the work. Shared values sit in
 * per-value locked slots and atomics; the panel ports are copied out under `panel_ports_lock_` and
 * called after the lock is released.
 */
#include "surfaces/tray_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "account/session_tokens.hpp"
#include "base/log.hpp"
#include "context/page_guard.hpp"
#include "dictation/flags.hpp"
#include "dictation/hold.hpp"
#include "dictation/offline.hpp"
#include "hotkeys/instance.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shared/prefs.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/tray_script.hpp"

namespace vexo::surfaces {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t vk_lbutton = 0x01;
constexpr std::uint16_t vk_rbutton = 0x02;
constexpr std::uint16_t vk_mbutton = 0x04;
constexpr std::uint16_t vk_escape = 0x1B;

// A show within this long of the last hide is dropped, so the press that closed the panel does not
// reopen it.
constexpr auto reopen_pause = 300ms;
constexpr auto watch_period = 30ms;
// The quit polls every 50 ms and stops waiting once 12 whole seconds have passed.
constexpr auto quit_step = 50ms;
constexpr std::int64_t quit_limit_seconds = 12;

// The given facilities, a real clock and sleep in every member left empty; the hold's two report
// themselves missing through `note`.
TrayPorts with_program_defaults(TrayPorts p, std::function<void(std::string_view)> note) {
    // Without a keyboard facility every key reads as up, so the watcher never sees a press.
    if (!p.key_down) p.key_down = [input = p.facilities.input](std::uint16_t vk) {
        return input && input->key_down(vk);
    };
    // A failed cursor read is treated by the watcher as outside the panel, so any new press then
    // closes it.
    if (!p.cursor) p.cursor = [system = p.facilities.system]() -> Result<platform::Point> {
        if (!system) return fail("no cursor");
        return system->cursor_position();
    };
    if (!p.now) p.now = [] { return Clock::now(); };
    if (!p.sleep) p.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    // These two only report their name; `note` logs each name once.
    if (!p.stop_dictation) p.stop_dictation = [note] { note("stop_dictation"); };
    if (!p.toggle_hands_free) p.toggle_hands_free = [note] { note("toggle_hands_free"); };
    if (!p.key_caps) p.key_caps = [] { return TrayKeys{}; };
    return p;
}

// `!(v > 0)` is also true for NaN, so NaN, zero and negatives give 0; values at or above the
// maximum saturate; the rest truncate, e.g. 615.9 gives 615.
std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// The window in front, unless it is one of ours.
std::optional<TrayPanel::Remembered> TrayPanel::window_in_front() const {
    // None when there is no desktop facility, no window in front (handle 0), or the front window
    // belongs to this process; the focus is then not handed back on hide.
    auto* desktop = ports_.facilities.desktop;
    if (!desktop) return std::nullopt;
    const platform::WindowHandle front = desktop->foreground_window();
    if (front == 0) return std::nullopt;
    const auto owner = desktop->window_owner(front);
    if (owner.process == desktop->current_process_id()) return std::nullopt;
    return Remembered{front, owner.process};
}

namespace {

std::optional<platform::Monitor> monitor_for(AppHandle& app, double x, double y) {
    // Flooring puts a fractional point on the pixel it lies in (-0.5 gives -1); with no monitor at
    // that point, the primary one is used, which can still be none.
    if (auto monitor = app.monitor_at({clamp_i32(std::floor(x)), clamp_i32(std::floor(y))})) return monitor;
    return app.primary_monitor();
}

}  // namespace

// The program's own reach is filled in here, where the panel exists to note a missing port once.
TrayPanel::TrayPanel(TrayPorts ports, TrayPanelPorts panel_ports)
    : ports_(with_program_defaults(std::move(ports), [this](std::string_view name) { note_missing_port(name); })),
      panel_ports_(std::move(panel_ports)) {}

std::shared_ptr<TrayPanel> TrayPanel::create(TrayPorts ports, TrayPanelPorts panel_ports) {
    // Plain `new`, because the constructor is private and `make_shared` cannot reach it; shared
    // ownership is needed for the `shared_from_this` and `weak_from_this` calls below.
    return std::shared_ptr<TrayPanel>(new TrayPanel(std::move(ports), std::move(panel_ports)));
}

// ---------------------------------------------------------------------------------------------
// State

Json tray_keys_json(const TrayKeys& keys) {
    Json out = Json::object();
    out["dictate"] = keys.dictate;
    out["toggle"] = keys.toggle;
    out["pasteLast"] = keys.pasteLast;
    out["double"] = keys.double_tap;
    return out;
}

// The first row for each action wins; an action with no row keeps empty caps. `double_tap` holds
// only when the dictate chord is exactly "Ctrl".
TrayKeys current_key_caps(const std::shared_ptr<hotkeys::Hotkeys>& service) {
    TrayKeys keys;
    if (!service) return keys;
    const auto view = service->hotkey_rows();
    auto caps_of = [&](std::string_view action) -> const hotkeys::HotkeyRow* {
        for (const auto& row : view.rows)
            if (row.action == action) return &row;
        return nullptr;
    };
    if (const auto* row = caps_of("dictate")) {
        keys.dictate = row->caps;
        keys.double_tap = row->chord == "Ctrl";
    }
    if (const auto* row = caps_of("toggle")) keys.toggle = row->caps;
    if (const auto* row = caps_of("pasteLast")) keys.pasteLast = row->caps;
    return keys;
}

Json tray_state_json(const TrayState& s) {
    Json out = Json::object();
    out["signedIn"] = s.signedIn;
    out["email"] = optional_text(s.email);
    out["plan"] = optional_text(s.plan);
    out["off"] = optional_text(s.off);
    out["listening"] = s.listening;
    out["offline"] = s.offline;
    out["saved"] = s.saved;
    out["words"] = s.words ? *s.words : Json(nullptr);
    out["weekWords"] = s.weekWords;
    out["top"] = s.top;
    out["from"] = s.from == Opener::Pill ? "pill" : "tray";
    out["keys"] = tray_keys_json(s.keys);
    return out;
}

// Only `limit` and `used` are copied, each or null: {"used":5} gives {"limit":null,"used":5}, and
// a non-object gives both null.
Json tray_words(const Json& cached) {
    Json out = Json::object();
    for (const char* key : {"limit", "used"})
        out[key] = cached.is_object() && cached.contains(key) ? cached[key] : Json(nullptr);
    return out;
}

std::pair<std::optional<std::string>, std::optional<Json>> TrayPanel::cached_plan_and_words() {
    // The ports are copied under the lock and called outside it; a missing port gives none for
    // both and is logged once.
    auto ports = panel_ports();
    if (!ports.cached_plan_and_words) {
        note_missing_port("cached_plan_and_words");
        return {};
    }
    return ports.cached_plan_and_words();
}

std::uint64_t TrayPanel::week_words() {
    auto ports = panel_ports();
    if (!ports.week_words) {
        note_missing_port("week_words");
        return 0;
    }
    return ports.week_words();
}

TrayState TrayPanel::build_state() {
    TrayState s;
    auto [plan, words] = cached_plan_and_words();
    s.keys = ports_.key_caps();
    s.signedIn = is_signed_in();
    s.email = email_from_access_token();
    s.off = dictation_off_reason();
    // `dictation_flags` is dereferenced without a check; the ports must carry it.
    s.listening = ports_.dictation_flags->recording.load();
    s.offline = !online.load();
    s.saved = count_saved_clips();
    s.plan = std::move(plan);
    if (words) s.words = tray_words(*words);
    s.weekWords = week_words();
    // `opened_down` is whatever the last `place` decided, so it follows resizes too.
    s.top = opened_down.load();
    s.from = opened_from_pill.load() ? Opener::Pill : Opener::Tray;
    return s;
}

void TrayPanel::emit_state(AppHandle& app) {
    // Nothing is sent while the panel is hidden, nor when the window does not exist.
    if (!shown.load()) return;
    if (auto window = app.window(tray_label)) (void)window->emit("tray:state", tray_state_json(build_state()));
}

// ---------------------------------------------------------------------------------------------
// The window and its placement

Result<void> TrayPanel::make(AppHandle& app) {
    platform::WindowSpec spec;
    spec.label = std::string(tray_label);
    spec.page = "tray.html";
    spec.title = "Vorlo";
    spec.inner_size = {tray_panel_width, tray_panel_height};
    spec.visible = false;
    spec.focused = false;
    spec.decorations = false;
    spec.resizable = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    // The page draws its own card and hard shadow on a see-through page.
    spec.background = platform::Rgba{0, 0, 0, 0};
    // Its page draws while the window is hidden: a click during the start, while the other pages
    // load, finds the page drawn, and the window never comes onto the screen empty.
    spec.drawn_while_hidden = true;
    spec.init_scripts = {std::string(page_guard_script)};
    // The handler holds the panel weakly so the window does not keep it alive; `app` is a raw
    // pointer and must outlive the window.
    spec.on_event = [app = &app, weak = weak_from_this()](platform::Window&, platform::WindowEvent event) {
        if (auto panel = weak.lock()) panel->on_event(*app, event);
    };
    // A panel shown before its page had loaded ran its shown script in no page: it runs once the
    // page is there, or the panel would keep its first height and never report its own.
    spec.on_page_load = [weak = weak_from_this()](platform::Window& window, platform::PageLoad phase, const std::string&) {
        auto panel = weak.lock();
        // Only a finished load while the panel is shown reruns the script; a hidden panel's page
        // waits for the next showing.
        if (panel && phase == platform::PageLoad::Finished && panel->shown.load()) (void)window.eval(tray_shown_script());
    };
    auto window = app.create_window(std::move(spec));
    if (!window) return fail(window.error());
    // Set only once the window exists; a failed creation leaves it false.
    made = true;
    return {};
}

// Worked case at scale 1.5, work area 0,0,1920x1080, anchor 1800,1040,32x40: w=462, h=660, m=12,
// centre 1816,1060. The centre lies in the lower half, so top=max(min(368,408),12)=368 and
// left=max(min(1585,1446),12)=1446.
PanelPlacement tray_panel_geometry(const platform::Monitor& monitor, const Anchor& a, double height) {
    const double s = monitor.scale;
    const double wl = monitor.work_area.x, wt = monitor.work_area.y;
    const double ww = monitor.work_area.width, wh = monitor.work_area.height;
    const double cx = a.x + a.width * 0.5, cy = a.y + a.height * 0.5;
    const double w = std::round(tray_panel_width * s), h = std::round(height * s), m = 8 * s;
    PanelPlacement out;
    double top;
    // An anchor centre in the upper half of the work area opens the panel below it; otherwise
    // above. Either way it is held a margin inside the work area.
    if (cy < wt + wh * 0.5) {
        top = std::min(std::max(a.y + a.height + m, wt + m), wt + wh - h - m);
        out.below = true;
    } else {
        top = std::max(std::min(a.y - m - h, wt + wh - h - m), wt + m);
    }
    // Centred on the anchor, then pulled in so both sides keep the margin; if it cannot fit, the
    // left margin wins.
    const double left = std::max(std::min(cx - w * 0.5, wl + ww - w - m), wl + m);
    out.left = clamp_i32(std::round(left));
    out.top = clamp_i32(std::round(top));
    out.width = clamp_u32(w);
    out.height = clamp_u32(h);
    return out;
}

void TrayPanel::place(AppHandle& app, platform::Window& window, const Anchor& anchor, std::optional<double> height) {
    auto monitor = monitor_for(app, anchor.x + anchor.width * 0.5, anchor.y + anchor.height * 0.5);
    if (!monitor) return;
    if (!height) {
        // The window's height was set at the scale of the monitor it is on now, which may not be
        // the target's: its own scale gives its logical height back.
        auto inner = window.inner_size();
        auto scale = window.scale_factor();
        // A window at scale 2.0 with an inner height of 880 gives 440 logical. Without a usable
        // own scale, the target monitor's is used; without an inner size, the default height.
        const double own = scale && *scale > 0 ? *scale : monitor->scale;
        height = inner ? inner->height / own : tray_panel_height;
    }
    const PanelPlacement p = tray_panel_geometry(*monitor, anchor, *height);
    opened_down = p.below;
    // Moved first: a move onto a monitor of another scale makes the system rescale the window,
    // which would undo a size set before it.
    (void)window.set_position({p.left, p.top});
    (void)window.set_size({p.width, p.height});
    // The watcher tests clicks against this rectangle, so it must track every move and resize.
    panel_rect_.set(platform::Rect{p.left, p.top, clamp_i32(p.width), clamp_i32(p.height)});
}

std::string tray_shown_script() { return std::string(tray_shown_script_text); }

// A second call while shown closes the panel instead, handing the focus back.
void TrayPanel::show(AppHandle& app, Anchor anchor, Opener opener) {
    if (shown.load()) {
        hide(app, FocusBack::Give);
        return;
    }
    // The press that closed the panel (focus loss, a click outside) comes back as this opening.
    if (auto hidden = last_hide_.get(); hidden && ports_.now() - *hidden < reopen_pause) return;
    anchor_.set(anchor);
    opened_from_pill = opener == Opener::Pill;
    // Read on the caller's thread before anything is posted, while the user's window is still in
    // front.
    remembered_.set(window_in_front());
    // `shared_from_this` keeps the panel alive until the posted call runs; it needs a panel made
    // through `create`.
    app.post([app = &app, self = shared_from_this(), anchor] { self->show_now(*app, anchor); });
}

void TrayPanel::show_now(AppHandle& app, Anchor anchor) {
    auto window = app.window(tray_label);
    if (!window) return;
    place(app, *window, anchor, std::nullopt);
    // Kept for `drawn`, which logs the time from this moment to the page's first frame.
    shown_at_.set(ports_.now());
    // Set before the window shows: an Unfocused event arriving during `show` or `set_focus` then
    // finds the panel open and hides it.
    shown = true;
    tell_open_changed(true);
    (void)window->show();
    (void)window->set_focus();
    // Counted before the thread starts, so the count never misses a running watcher.
    ++watchers;
    // The watcher holds the panel: it never outlives what it watches.
    std::thread([app = &app, self = shared_from_this()] {
        self->watch_clicks(*app);
        --self->watchers;
    }).detach();
    (void)window->eval(tray_shown_script());
}

void TrayPanel::hide(AppHandle& app, FocusBack focus) {
    // The exchange lets only one of several racing closers (watcher, focus loss, toggle) go on.
    if (!shown.exchange(false)) return;
    last_hide_.set(ports_.now());
    if (auto window = app.window(tray_label)) (void)window->hide();
    tell_open_changed(false);
    // Keep is used for focus loss and outside clicks, where the focus has already gone somewhere
    // the user chose.
    if (focus != FocusBack::Give) return;
    auto remembered = remembered_.get();
    auto* desktop = ports_.facilities.desktop;
    if (remembered && desktop) (void)desktop->set_foreground_window(remembered->window);
}

void TrayPanel::on_event(AppHandle& app, platform::WindowEvent event) {
    if (event == platform::WindowEvent::Unfocused) hide(app, FocusBack::Keep);
}

void TrayPanel::watch_clicks(AppHandle& app) {
    const TrayPorts& p = ports_;
    constexpr std::uint16_t buttons[] = {vk_lbutton, vk_rbutton, vk_mbutton};
    bool was_down[3];
    // Initial states are read before the first wait, so a button still held from the opening click
    // does not count as a new press.
    for (int i = 0; i < 3; ++i) was_down[i] = p.key_down(buttons[i]);
    bool esc_was = p.key_down(vk_escape);
    if (!shown.load()) return;
    for (;;) {
        p.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(watch_period));
        const bool esc = p.key_down(vk_escape);
        if (esc && !esc_was) {
            log_line("tray", "Esc: the panel goes");
            hide(app, FocusBack::Give);
            return;
        }
        esc_was = esc;
        for (int i = 0; i < 3; ++i) {
            const bool down = p.key_down(buttons[i]);
            if (down && !was_down[i]) {
                auto at = p.cursor();
                auto rect = panel_rect_.get();
                // With no cursor or no panel rectangle, the press counts as outside.
                if (!at || !rect || !rect->contains(*at)) {
                    log_line("tray", "a click outside: the panel goes");
                    hide(app, FocusBack::Keep);
                    return;
                }
            }
            was_down[i] = down;
        }
        // A panel hidden by another path ends this thread at most one period later.
        if (!shown.load()) return;
    }
}

std::optional<Anchor> TrayPanel::anchor() const { return anchor_.get(); }
std::optional<platform::Rect> TrayPanel::rect() const { return panel_rect_.get(); }

// ---------------------------------------------------------------------------------------------
// Size reports, the resting pill, quitting

double tray_panel_height_for(double reported) {
    // 301.2 gives 302, 50 gives 120, 900 gives 720; NaN and infinities give the default 440.
    if (!std::isfinite(reported)) return tray_panel_height;
    return std::ceil(std::clamp(reported, 120.0, 720.0));
}

void TrayPanel::size(AppHandle& app, std::string_view window_label, double height) {
    if (window_label != tray_label) return;
    auto at = anchor_.get();
    // Reports before any showing are dropped; the anchor is copied now, so the resize uses the one
    // current at report time.
    if (!at) return;
    app.post([app = &app, self = shared_from_this(), at = *at, height] { self->resize(*app, at, height); });
}

void TrayPanel::drawn(std::string_view window_label) {
    if (window_label != tray_label || !shown.load()) return;
    // `take` empties the slot, so only the first drawn report after each showing is logged.
    auto since = shown_at_.take();
    if (!since) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ports_.now() - *since).count();
    log_line("tray", "the panel drew its page " + std::to_string(ms) + " ms after it was shown");
}

void TrayPanel::resize(AppHandle& app, Anchor at, double height) {
    auto window = app.window(tray_label);
    if (!window) return;
    place(app, *window, at, tray_panel_height_for(height));
}

void turn_off_resting_pill(AppHandle& app, Pill& pill) {
    Prefs prefs = prefs_snapshot();
    prefs.restingPill = false;
    // A failed save is only logged; the refresh and the Settings notice still run.
    if (auto saved = save_prefs(prefs); !saved) log_line("rest", "the choice could not be kept: " + saved.error());
    if (auto refresh = pill.ports().refresh_resting_pill) {
        refresh(app);
    } else {
        pill.note_missing_port("refresh_resting_pill");
    }
    if (auto settings = app.window("settings")) (void)settings->eval("window.vexoSettingsChanged&&window.vexoSettingsChanged()");
}

void TrayPanel::request_quit(AppHandle& app) {
    // The detached thread owns a shared pointer, so the panel outlives the wait.
    std::thread([app = &app, self = shared_from_this()] { self->quit_after_last_words(*app); }).detach();
}

void TrayPanel::quit_after_last_words(AppHandle& app) {
    const TrayPorts& p = ports_;
    const DictationFlags& flags = *p.dictation_flags;
    // Ends the running hold as if its keys were let go, once per hold: a hold still opening its
    // microphone when asked cannot be ended yet and is asked again once it records.
    std::optional<std::uint64_t> stopped;
    auto end_running_hold = [&] {
        // Skipped when nothing records or this hold number was already stopped; a hold still
        // opening its microphone is stopped on a later pass, once it records.
        if (!flags.recording.load() || stopped == flags.hold_number.load()) return;
        stopped = flags.hold_number.load();
        p.stop_dictation();
    };
    if (flags.recording.load()) {
        log_line("dictation", "quit asked mid-hold: the hold ends and its words are typed first");
        end_running_hold();
    }
    // Both flags in one check: a hold that ends between two separate reads would otherwise look
    // finished while its words are still on their way.
    auto last_words_on_their_way = [&flags] { return flags.words_pending.load() || flags.recording.load(); };
    const auto start = p.now();
    auto elapsed = [&] { return p.now() - start; };
    while (last_words_on_their_way() &&
           std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count() < quit_limit_seconds) {
        // Repeated each pass to catch a hold that began recording after the first check.
        end_running_hold();
        p.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(quit_step));
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
    if (waited >= 100) log_line("dictation", "quit waited " + std::to_string(waited) + " ms for the last words");
    // The program exits even if the words were still pending when the limit ran out.
    app.request_exit(0);
}

// ---------------------------------------------------------------------------------------------
// Ports

void TrayPanel::install_ports(const std::function<void(TrayPanelPorts&)>& edit) {
    std::lock_guard guard(panel_ports_lock_);
    // `edit` runs under the lock; `std::mutex` is not recursive, so it must not call `panel_ports`
    // or `note_missing_port`.
    edit(panel_ports_);
}

TrayPanelPorts TrayPanel::panel_ports() const {
    std::lock_guard guard(panel_ports_lock_);
    return panel_ports_;
}

void TrayPanel::tell_open_changed(bool open) {
    auto ports = panel_ports();
    if (!ports.open_changed) return note_missing_port("open_changed");
    ports.open_changed(open);
}

void TrayPanel::note_missing_port(std::string_view name) {
    {
        std::lock_guard guard(panel_ports_lock_);
        // `noted_` shares the ports' lock; duplicates return here, and the log line is written
        // after the lock is released.
        if (!noted_.emplace(name).second) return;
    }
    log_line("tray", "the tray cannot reach " + std::string(name) + ": not connected");
}

std::vector<std::string> TrayPanel::missing_ports() const {
    const TrayPanelPorts l = panel_ports();
    std::vector<std::string> out;
    if (!l.cached_plan_and_words) out.emplace_back("cached_plan_and_words");
    // Only the presence of `paste_last` is checked here; nothing in this file calls it.
    if (!l.paste_last) out.emplace_back("paste_last");
    if (!l.week_words) out.emplace_back("week_words");
    if (!l.open_changed) out.emplace_back("open_changed");
    return out;
}

}  // namespace vexo::surfaces
