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

constexpr auto reopen_pause = 300ms;
constexpr auto watch_period = 30ms;
constexpr auto quit_step = 50ms;
constexpr std::int64_t quit_limit_seconds = 12;

// A window in front when the panel opened, to give the focus back to.
struct Remembered {
    platform::WindowHandle window = 0;
    platform::ProcessId process = 0;
};

// Each slot has its own lock, held only to copy or replace the value.
template <typename T>
class Slot {
public:
    std::optional<T> get() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    void set(std::optional<T> value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    std::optional<T> value_;
};

Slot<Clock::time_point> g_last_hide;
Slot<Anchor> g_anchor;
Slot<Remembered> g_remembered;
Slot<platform::Rect> g_panel_rect;
Slot<TrayPorts> g_ports;

std::mutex g_panel_ports_lock;
TrayPanelPorts g_panel_ports;
std::set<std::string, std::less<>> g_noted;

}  // namespace

TrayPorts tray_ports() {
    TrayPorts p = g_ports.get().value_or(TrayPorts{});
    if (!p.key_down) p.key_down = [](std::uint16_t vk) {
        auto* input = platform::platform().input;
        return input && input->key_down(vk);
    };
    if (!p.cursor) p.cursor = []() -> Result<platform::Point> {
        auto* system = platform::platform().system;
        if (!system) return fail("no cursor");
        return system->cursor_position();
    };
    if (!p.now) p.now = [] { return Clock::now(); };
    if (!p.sleep) p.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    if (!p.stop_dictation) p.stop_dictation = [] { note_missing_tray_port("stop_dictation"); };
    if (!p.toggle_hands_free) p.toggle_hands_free = [] { note_missing_tray_port("toggle_hands_free"); };
    return p;
}

namespace {

TrayPorts ports() { return tray_ports(); }

std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The window in front, unless it is one of ours.
std::optional<Remembered> window_in_front() {
    auto* desktop = platform::platform().desktop;
    if (!desktop) return std::nullopt;
    const platform::WindowHandle front = desktop->foreground_window();
    if (front == 0) return std::nullopt;
    const auto owner = desktop->window_owner(front);
    if (owner.process == desktop->current_process_id()) return std::nullopt;
    return Remembered{front, owner.process};
}

std::optional<platform::Monitor> monitor_for(AppHandle& app, double x, double y) {
    if (auto monitor = app.monitor_at({clamp_i32(std::floor(x)), clamp_i32(std::floor(y))})) return monitor;
    return app.primary_monitor();
}

}  // namespace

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

TrayKeys current_key_caps() {
    TrayKeys keys;
    auto* service = hotkeys::hotkeys_service();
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

Json tray_words(const Json& cached) {
    Json out = Json::object();
    for (const char* key : {"limit", "used"})
        out[key] = cached.is_object() && cached.contains(key) ? cached[key] : Json(nullptr);
    return out;
}

std::pair<std::optional<std::string>, std::optional<Json>> cached_plan_and_words() {
    auto ports = tray_panel_ports();
    if (!ports.cached_plan_and_words) {
        note_missing_tray_port("cached_plan_and_words");
        return {};
    }
    return ports.cached_plan_and_words();
}

std::uint64_t week_words() {
    auto ports = tray_panel_ports();
    if (!ports.week_words) {
        note_missing_tray_port("week_words");
        return 0;
    }
    return ports.week_words();
}

TrayState build_tray_state() {
    TrayState s;
    auto [plan, words] = cached_plan_and_words();
    s.keys = current_key_caps();
    s.signedIn = is_signed_in();
    s.email = email_from_access_token();
    s.off = dictation_off_reason();
    s.listening = program_flags().recording.load();
    s.offline = !online.load();
    s.saved = count_saved_clips();
    s.plan = std::move(plan);
    if (words) s.words = tray_words(*words);
    s.weekWords = week_words();
    s.top = tray_opened_down.load();
    s.from = tray_opened_from_pill.load() ? Opener::Pill : Opener::Tray;
    return s;
}

void emit_tray_state(AppHandle& app) {
    if (!tray_panel_shown.load()) return;
    if (auto window = app.window(tray_label)) (void)window->emit("tray:state", tray_state_json(build_tray_state()));
}

// ---------------------------------------------------------------------------------------------
// The window and its placement

Result<void> make_tray_panel(AppHandle& app) {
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
    spec.init_scripts = {std::string(page_guard_script)};
    spec.on_event = [app = &app](platform::Window&, platform::WindowEvent event) { on_tray_panel_event(*app, event); };
    auto made = app.create_window(std::move(spec));
    if (!made) return fail(made.error());
    tray_panel_made = true;
    return {};
}

PanelPlacement tray_panel_geometry(const platform::Monitor& monitor, const Anchor& a, double height) {
    const double s = monitor.scale;
    const double wl = monitor.work_area.x, wt = monitor.work_area.y;
    const double ww = monitor.work_area.width, wh = monitor.work_area.height;
    const double cx = a.x + a.width * 0.5, cy = a.y + a.height * 0.5;
    const double w = std::round(tray_panel_width * s), h = std::round(height * s), m = 8 * s;
    PanelPlacement out;
    double top;
    if (cy < wt + wh * 0.5) {
        top = std::min(std::max(a.y + a.height + m, wt + m), wt + wh - h - m);
        out.below = true;
    } else {
        top = std::max(std::min(a.y - m - h, wt + wh - h - m), wt + m);
    }
    const double left = std::max(std::min(cx - w * 0.5, wl + ww - w - m), wl + m);
    out.left = clamp_i32(std::round(left));
    out.top = clamp_i32(std::round(top));
    out.width = clamp_u32(w);
    out.height = clamp_u32(h);
    return out;
}

void place_tray_panel(AppHandle& app, platform::Window& window, const Anchor& anchor, std::optional<double> height) {
    auto monitor = monitor_for(app, anchor.x + anchor.width * 0.5, anchor.y + anchor.height * 0.5);
    if (!monitor) return;
    if (!height) {
        // The window's height was set at the scale of the monitor it is on now, which may not be
        // the target's: its own scale gives its logical height back.
        auto inner = window.inner_size();
        auto scale = window.scale_factor();
        const double own = scale && *scale > 0 ? *scale : monitor->scale;
        height = inner ? inner->height / own : tray_panel_height;
    }
    const PanelPlacement p = tray_panel_geometry(*monitor, anchor, *height);
    tray_opened_down = p.below;
    // Moved first: a move onto a monitor of another scale makes the system rescale the window,
    // which would undo a size set before it.
    (void)window.set_position({p.left, p.top});
    (void)window.set_size({p.width, p.height});
    g_panel_rect.set(platform::Rect{p.left, p.top, clamp_i32(p.width), clamp_i32(p.height)});
}

std::string tray_shown_script() { return std::string(tray_shown_script_text); }

void show_tray_panel(AppHandle& app, Anchor anchor, Opener opener) {
    if (tray_panel_shown.load()) {
        hide_tray_panel(app, FocusBack::Give);
        return;
    }
    // The press that closed the panel (focus loss, a click outside) comes back as this opening.
    if (auto hidden = g_last_hide.get(); hidden && ports().now() - *hidden < reopen_pause) return;
    g_anchor.set(anchor);
    tray_opened_from_pill = opener == Opener::Pill;
    g_remembered.set(window_in_front());
    app.post([app = &app, anchor] { show_tray_panel_now(*app, anchor); });
}

void show_tray_panel_now(AppHandle& app, Anchor anchor) {
    auto window = app.window(tray_label);
    if (!window) return;
    place_tray_panel(app, *window, anchor, std::nullopt);
    tray_panel_shown = true;
    (void)window->show();
    (void)window->set_focus();
    ++tray_watchers;
    std::thread([app = &app] {
        watch_tray_panel_clicks(*app);
        --tray_watchers;
    }).detach();
    (void)window->eval(tray_shown_script());
}

void hide_tray_panel(AppHandle& app, FocusBack focus) {
    if (!tray_panel_shown.exchange(false)) return;
    g_last_hide.set(ports().now());
    if (auto window = app.window(tray_label)) (void)window->hide();
    if (focus != FocusBack::Give) return;
    auto remembered = g_remembered.get();
    auto* desktop = platform::platform().desktop;
    if (remembered && desktop) (void)desktop->set_foreground_window(remembered->window);
}

void on_tray_panel_event(AppHandle& app, platform::WindowEvent event) {
    if (event == platform::WindowEvent::Unfocused) hide_tray_panel(app, FocusBack::Keep);
}

void watch_tray_panel_clicks(AppHandle& app) {
    const TrayPorts p = ports();
    constexpr std::uint16_t buttons[] = {vk_lbutton, vk_rbutton, vk_mbutton};
    bool was_down[3];
    for (int i = 0; i < 3; ++i) was_down[i] = p.key_down(buttons[i]);
    bool esc_was = p.key_down(vk_escape);
    if (!tray_panel_shown.load()) return;
    for (;;) {
        p.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(watch_period));
        const bool esc = p.key_down(vk_escape);
        if (esc && !esc_was) {
            log_line("tray", "Esc: the panel goes");
            hide_tray_panel(app, FocusBack::Give);
            return;
        }
        esc_was = esc;
        for (int i = 0; i < 3; ++i) {
            const bool down = p.key_down(buttons[i]);
            if (down && !was_down[i]) {
                auto at = p.cursor();
                auto rect = g_panel_rect.get();
                if (!at || !rect || !rect->contains(*at)) {
                    log_line("tray", "a click outside: the panel goes");
                    hide_tray_panel(app, FocusBack::Keep);
                    return;
                }
            }
            was_down[i] = down;
        }
        if (!tray_panel_shown.load()) return;
    }
}

std::optional<Anchor> tray_anchor() { return g_anchor.get(); }
std::optional<platform::Rect> tray_panel_rect() { return g_panel_rect.get(); }

// ---------------------------------------------------------------------------------------------
// Size reports, the resting pill, quitting

double tray_panel_height_for(double reported) {
    if (!std::isfinite(reported)) return tray_panel_height;
    return std::ceil(std::clamp(reported, 120.0, 720.0));
}

void tray_size(AppHandle& app, std::string_view window_label, double height) {
    if (window_label != tray_label) return;
    auto anchor = g_anchor.get();
    if (!anchor) return;
    app.post([app = &app, anchor = *anchor, height] { resize_tray_panel(*app, anchor, height); });
}

void resize_tray_panel(AppHandle& app, Anchor anchor, double height) {
    auto window = app.window(tray_label);
    if (!window) return;
    place_tray_panel(app, *window, anchor, tray_panel_height_for(height));
}

void turn_off_resting_pill(AppHandle& app) {
    Prefs prefs = prefs_snapshot();
    prefs.restingPill = false;
    if (auto saved = save_prefs(prefs); !saved) log_line("rest", "the choice could not be kept: " + saved.error());
    if (auto refresh = pill_ports().refresh_resting_pill) {
        refresh(app);
    } else {
        note_missing_pill_port("refresh_resting_pill");
    }
    if (auto settings = app.window("settings")) (void)settings->eval("window.vexoSettingsChanged&&window.vexoSettingsChanged()");
}

void request_quit(AppHandle& app) {
    std::thread([app = &app] { quit_after_last_words(*app); }).detach();
}

void quit_after_last_words(AppHandle& app) {
    const TrayPorts p = ports();
    // Ends the running hold as if its keys were let go, once per hold: a hold still opening its
    // microphone when asked cannot be ended yet and is asked again once it records.
    std::optional<std::uint64_t> stopped;
    auto end_running_hold = [&] {
        if (!program_flags().recording.load() || stopped == program_flags().hold_number.load()) return;
        stopped = program_flags().hold_number.load();
        p.stop_dictation();
    };
    if (program_flags().recording.load()) {
        log_line("dictation", "quit asked mid-hold: the hold ends and its words are typed first");
        end_running_hold();
    }
    // Both flags in one check: a hold that ends between two separate reads would otherwise look
    // finished while its words are still on their way.
    auto last_words_on_their_way = [] {
        return program_flags().words_pending.load() || program_flags().recording.load();
    };
    const auto start = p.now();
    auto elapsed = [&] { return p.now() - start; };
    while (last_words_on_their_way() &&
           std::chrono::duration_cast<std::chrono::seconds>(elapsed()).count() < quit_limit_seconds) {
        end_running_hold();
        p.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(quit_step));
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
    if (waited >= 100) log_line("dictation", "quit waited " + std::to_string(waited) + " ms for the last words");
    app.request_exit(0);
}

// ---------------------------------------------------------------------------------------------
// Links and seams

void install_tray_panel_ports(const std::function<void(TrayPanelPorts&)>& edit) {
    std::lock_guard guard(g_panel_ports_lock);
    edit(g_panel_ports);
}

TrayPanelPorts tray_panel_ports() {
    std::lock_guard guard(g_panel_ports_lock);
    return g_panel_ports;
}

void note_missing_tray_port(std::string_view name) {
    {
        std::lock_guard guard(g_panel_ports_lock);
        if (!g_noted.emplace(name).second) return;
    }
    log_line("tray", "the tray cannot reach " + std::string(name) + ": not connected");
}

std::vector<std::string> missing_tray_panel_ports() {
    const TrayPanelPorts l = tray_panel_ports();
    std::vector<std::string> out;
    if (!l.cached_plan_and_words) out.emplace_back("cached_plan_and_words");
    if (!l.paste_last) out.emplace_back("paste_last");
    if (!l.week_words) out.emplace_back("week_words");
    return out;
}

void set_tray_ports(TrayPorts ports) { g_ports.set(std::move(ports)); }

void reset_tray_window_for_tests() {
    tray_panel_made = false;
    tray_panel_shown = false;
    tray_opened_from_pill = false;
    tray_opened_down = false;
    g_last_hide.set(std::nullopt);
    g_anchor.set(std::nullopt);
    g_remembered.set(std::nullopt);
    g_panel_rect.set(std::nullopt);
    g_ports.set(std::nullopt);
    std::lock_guard guard(g_panel_ports_lock);
    g_panel_ports = {};
    g_noted.clear();
}

}  // namespace vexo::surfaces
