#include "surfaces/fx.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "platform/platform.hpp"
#include "shared/prefs.hpp"
#include "surfaces/guarded.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/rest.hpp"

namespace vexo::surfaces {
namespace {

using platform::Monitor;
using platform::Point;
using platform::Rect;

Guarded<std::optional<FxAnchor>>& anchor_slot() {
    static Guarded<std::optional<FxAnchor>> slot;
    return slot;
}

Guarded<std::optional<FxPoint>>& origin_slot() {
    static Guarded<std::optional<FxPoint>> slot;
    return slot;
}

// The queue and the page's readiness under one lock: a script is either evaluated or queued, and
// the page-load handler takes the whole queue, so nothing is left behind across a load.
Guarded<std::vector<std::string>>& script_queue() {
    static Guarded<std::vector<std::string>> queue;
    return queue;
}

// Two threads asking for the window at once must not both build it.
std::mutex g_window_lock;

Pause g_pause;

// A coordinate as the page reads it: whole numbers as integers, anything not finite as null.
Json coordinate(double v) {
    if (!std::isfinite(v)) return nullptr;
    if (v == std::trunc(v) && std::abs(v) < 9.0e15) return static_cast<std::int64_t>(v);
    return v;
}

Json pair_json(FxPoint p) { return Json::array({coordinate(p.x), coordinate(p.y)}); }

std::string anchor_text(const std::optional<FxAnchor>& anchor) {
    if (!anchor) return "nowhere";
    std::string text = number_text(anchor->at.x) + "," + number_text(anchor->at.y);
    if (anchor->box) {
        const auto& b = *anchor->box;
        text += " in " + number_text(b[0]) + "," + number_text(b[1]) + " to " + number_text(b[2]) + "," +
                number_text(b[3]);
    }
    return text;
}

std::optional<FxAnchor> anchor_copy() {
    auto slot = lock_fx_anchor();
    return slot.value;
}

std::optional<FxPoint> origin_copy() {
    auto slot = lock_fx_ghost();
    return slot.value;
}

// Step 1 of the search: the caret of the target window's GUI thread, in screen coordinates.
std::optional<FxAnchor> caret_of(platform::Desktop& desktop, WindowHandle target) {
    const auto owner = desktop.window_owner(target);
    if (owner.thread == 0) return std::nullopt;
    const auto caret = desktop.gui_thread_caret(owner.thread);
    if (!caret || caret->window == 0 || caret->rect.bottom <= caret->rect.top) return std::nullopt;
    // Integer division, as the system's own arithmetic rounds toward zero.
    const Point client{caret->rect.left, (caret->rect.top + caret->rect.bottom) / 2};
    const auto at = desktop.client_to_screen(caret->window, client);
    if (!at) return std::nullopt;
    FxAnchor anchor{{double(at->x), double(at->y)}, std::nullopt};
    const auto size = desktop.client_size(caret->window);
    const auto top_left = desktop.client_to_screen(caret->window, Point{0, 0});
    if (size && top_left) {
        const auto bottom_right =
            desktop.client_to_screen(caret->window, Point{std::int32_t(size->width), std::int32_t(size->height)});
        if (bottom_right && bottom_right->x > top_left->x && bottom_right->y > top_left->y)
            anchor.box = std::array<double, 4>{double(top_left->x), double(top_left->y), double(bottom_right->x),
                                               double(bottom_right->y)};
    }
    return anchor;
}

// Step 2: UI Automation's focused element.
std::optional<FxAnchor> focused_control(platform::Desktop& desktop) {
    const auto r = desktop.focused_element_rect();
    if (!r) return std::nullopt;
    const double w = double(r->right) - r->left + 1;
    const double h = double(r->bottom) - r->top + 1;
    if (!(w > 0) || !(h > 0)) return std::nullopt;
    return FxAnchor{{r->left + std::min(w / 2, 12.0), r->top + std::min(h, 44.0) / 2},
                    std::array<double, 4>{double(r->left), double(r->top), r->left + w, r->top + h}};
}

void hide_fx_window(AppHandle& app) {
    if (auto window = app.window(fx_label)) hide_without_focus(*window);
}

void place_fx(platform::Window& window, Rect bounds) {
    (void)window.set_position({bounds.x, bounds.y});
    (void)window.set_size({std::uint32_t(std::max(bounds.width, 0)), std::uint32_t(std::max(bounds.height, 0))});
    show_without_focus(window);
    (void)window.set_ignore_cursor_events(true);
}

// Places the window over the monitor (on the main thread) and tells the page its coordinates.
void cover_monitor(AppHandle& app, const Monitor& monitor, std::function<void()> place) {
    app.post(std::move(place));
    send_fx(app, fx_screen_command(monitor, prefs_snapshot().motion));
}

}  // namespace

FxLocked<std::optional<FxAnchor>> lock_fx_anchor() {
    auto& slot = anchor_slot();
    return {std::unique_lock(slot.lock), slot.value};
}

FxLocked<std::optional<FxPoint>> lock_fx_ghost() {
    auto& slot = origin_slot();
    return {std::unique_lock(slot.lock), slot.value};
}

bool fx_enabled() {
    if (auto* system = platform::platform().system) {
        if (system->env_raw("VEXO_DICTATION_FX") == std::optional<std::string>("0")) return false;
    }
    // A monitor-sized overlay on a desktop without a compositor would hide it behind black.
    return prefs_snapshot().preview && see_through_windows();
}

std::string last_chars(std::string_view text, std::size_t limit) {
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        (void)decode_utf8(text, pos);
    }
    if (starts.size() <= limit) return std::string(text);
    return std::string(text.substr(starts[starts.size() - limit]));
}

std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) (void)decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

Json fx_screen_command(const Monitor& monitor, std::string_view motion) {
    Json c = Json::object();
    c["motion"] = std::string(motion);
    c["scale"] = std::isfinite(monitor.scale) ? Json(monitor.scale) : Json(nullptr);
    c["type"] = "screen";
    c["x"] = monitor.bounds.x;
    c["y"] = monitor.bounds.y;
    return c;
}

Json fx_ghost_command(std::string_view text, const FxAnchor& anchor, std::optional<FxPoint> from, bool polished) {
    Json c = Json::object();
    c["at"] = pair_json(anchor.at);
    if (anchor.box) {
        Json box = Json::array();
        for (double v : *anchor.box) box.push_back(coordinate(v));
        c["box"] = std::move(box);
    } else {
        c["box"] = nullptr;
    }
    c["from"] = from ? pair_json(*from) : Json(nullptr);
    c["polished"] = polished;
    c["text"] = last_chars(text, ghost_text_limit);
    c["type"] = "ghost";
    return c;
}

Json fx_dismiss_command() {
    Json c = Json::object();
    c["text"] = "";
    c["type"] = "ghost";
    return c;
}

Json fx_awaiting_command() {
    Json c = Json::object();
    c["on"] = true;
    c["type"] = "ghost-awaiting";
    return c;
}

Json fx_fly_command(std::string_view text, FxPoint from, FxPoint to) {
    Json c = Json::object();
    c["from"] = pair_json(from);
    c["text"] = first_chars(text, fly_text_limit);
    c["to"] = pair_json(to);
    c["type"] = "fly";
    return c;
}

std::string fx_script(const Json& command) { return "window.vexoFx&&window.vexoFx(" + json_script_safe(command) + ")"; }

std::shared_ptr<platform::Window> ensure_fx_window(AppHandle& app) {
    std::lock_guard guard(g_window_lock);
    if (auto existing = app.window(fx_label)) return existing;
    // Until it is first placed over a monitor.
    auto spec = layer_window_spec(fx_label, "fx.html", "Vorlo words", {400, 300});
    spec.on_page_load = [](platform::Window& window, platform::PageLoad phase, const std::string&) {
        on_fx_page_load(window, phase);
    };
    auto made = app.create_window(std::move(spec));
    if (!made) {
        log_line("fx", "the words' layer could not be created: " + made.error());
        return nullptr;
    }
    // Clicks and hovering go to the windows beneath.
    (void)(*made)->set_ignore_cursor_events(true);
    return *made;
}

void on_fx_page_load(platform::Window& window, platform::PageLoad phase) {
    auto& queue = script_queue();
    std::lock_guard guard(queue.lock);
    if (phase == platform::PageLoad::Started) {
        fx_page_ready = false;
        return;
    }
    fx_page_ready = true;
    for (auto& script : queue.value) (void)window.eval(std::move(script));
    queue.value.clear();
}

void send_fx(AppHandle& app, const Json& command) {
    std::string script = fx_script(command);
    auto& queue = script_queue();
    std::lock_guard guard(queue.lock);
    if (fx_page_ready.load()) {
        if (auto window = app.window(fx_label)) (void)window->eval(std::move(script));
        return;
    }
    // An unloaded page cannot grow the queue without bound.
    if (queue.value.size() > fx_queue_limit) queue.value.clear();
    queue.value.push_back(std::move(script));
}

CaretFound search_caret(platform::Desktop* desktop, platform::System* system, std::optional<WindowHandle> target) {
    if (desktop && target && *target != 0) {
        if (auto anchor = caret_of(*desktop, *target)) return {anchor, CaretSource::Caret};
    }
    if (desktop) {
        if (auto anchor = focused_control(*desktop)) return {anchor, CaretSource::Control};
    }
    if (system) {
        if (auto p = system->cursor_position()) return {FxAnchor{{double(p->x), double(p->y)}, std::nullopt}, CaretSource::Pointer};
    }
    return {std::nullopt, CaretSource::Nowhere};
}

std::string_view caret_source_name(CaretSource source) {
    switch (source) {
    case CaretSource::Caret: return "caret";
    case CaretSource::Control: return "control";
    case CaretSource::Pointer: return "pointer";
    case CaretSource::Nowhere: break;
    }
    return "nowhere";
}

std::optional<Monitor> fx_monitor_at(AppHandle& app, FxPoint point) {
    const double x = std::floor(point.x), y = std::floor(point.y);
    if (std::isfinite(x) && std::isfinite(y)) {
        if (auto m = app.monitor_at(Point{clamp_i32(x), clamp_i32(y)})) return m;
    }
    return app.primary_monitor();
}

void find_caret_for_ghost(AppHandle& app, std::optional<WindowHandle> target, double pill_x, double pill_y,
                          double pill_width, std::uint64_t hold) {
    const auto& p = platform::platform();
    const CaretFound found = search_caret(p.desktop, p.system, target);
    log_line("dictation", "ghost at " + anchor_text(found.anchor) + " (" + std::string(caret_source_name(found.source)) + ")");
    {
        auto slot = lock_fx_anchor();
        slot.value = found.anchor;
    }
    if (!ensure_fx_window(app)) return;
    const FxPoint point = found.anchor ? found.anchor->at : FxPoint{pill_x + pill_width / 2, pill_y};
    const auto monitor = fx_monitor_at(app, point);
    if (!monitor) return;
    if (fx_hold.load() != hold) return;  // a newer hold owns the overlay
    cover_monitor(app, *monitor, [&app, hold, bounds = monitor->bounds] { show_fx_over_monitor(app, hold, bounds); });
}

void show_fx_over_monitor(AppHandle& app, std::uint64_t hold, Rect bounds) {
    if (fx_hold.load() != hold || !fx_current.load()) return;
    show_fx_for_preview(app, bounds);
}

void show_fx_for_preview(AppHandle& app, Rect bounds) {
    if (auto window = app.window(fx_label)) place_fx(*window, bounds);
}

void claim_overlay(AppHandle& app, std::optional<WindowHandle> target, const PillPlacement& placement,
                   std::uint64_t hold) {
    program_flags().ghost_shown = false;
    fx_current = true;
    {
        auto slot = lock_fx_anchor();
        slot.value.reset();
    }
    const auto origin = pill_flight_origin(placement);
    {
        auto slot = lock_fx_ghost();
        slot.value = FxPoint{origin[0], origin[1]};
    }
    if (!fx_enabled()) return;
    fx_hold = hold;
    // UI Automation can block: the key-down path does no caret work itself.
    std::thread([&app, target, placement, hold] {
        find_caret_for_ghost(app, target, placement.x, placement.y, placement.width, hold);
    }).detach();
}

void show_ghost_words(AppHandle& app, std::string_view text, bool polished) {
    if (!fx_enabled() || !fx_current.load()) return;
    const auto anchor = anchor_copy();
    if (!anchor) return;
    program_flags().ghost_shown = true;
    send_fx(app, fx_ghost_command(text, *anchor, origin_copy(), polished));
}

void show_ghost_awaiting(AppHandle& app) {
    if (fx_enabled() && program_flags().ghost_shown.load()) send_fx(app, fx_awaiting_command());
}

void dismiss_ghost(AppHandle& app) {
    fx_current = false;
    if (!fx_enabled()) return;
    send_fx(app, fx_dismiss_command());
    const std::uint64_t hold = fx_hold.load();
    std::thread([&app, hold] { hide_fx_later(app, hold); }).detach();
}

void hide_fx_later(AppHandle& app, std::uint64_t hold) {
    g_pause(std::chrono::milliseconds(520));  // the page's fade-out
    if (fx_hold.load() == hold && !fx_current.load()) hide_fx_window(app);
}

void start_ghost_preview(AppHandle& app, const PillPlacement& pill, double scale, std::uint64_t preview) {
    if (!fx_enabled()) return;
    program_flags().ghost_shown = false;
    fx_current = true;
    const FxPoint origin{pill.x + pill.width / 2, pill.y + pill.height - capsule_line * scale};
    {
        auto slot = lock_fx_ghost();
        slot.value = origin;
    }
    {
        auto slot = lock_fx_anchor();
        slot.value = FxAnchor{{origin.x - 70 * scale, origin.y - 52 * scale}, std::nullopt};
    }
    fx_hold = preview;
    std::thread([&app, origin, preview] {
        open_fx_at_point(app, origin, {"Hello", "Hello from", "Hello from Vorlo"}, preview);
    }).detach();
}

void open_fx_at_point(AppHandle& app, FxPoint origin, std::vector<std::string> samples, std::uint64_t preview) {
    if (!ensure_fx_window(app)) return;
    const auto monitor = fx_monitor_at(app, origin);
    if (!monitor) return;
    cover_monitor(app, *monitor, [&app, bounds = monitor->bounds] { show_fx_for_preview(app, bounds); });
    for (const auto& sample : samples) {
        g_pause(std::chrono::milliseconds(330));
        if (fx_hold.load() != preview) return;
        show_ghost_words(app, sample, false);
    }
}

void install_fx_ports(Pill& pill) {
    pill.install_ports([](PillPorts& l) {
        l.dismiss_ghost = [](AppHandle& app) { dismiss_ghost(app); };
        l.claim_overlay = [](AppHandle& app, std::optional<WindowHandle> target, const PillPlacement& placement,
                             std::uint64_t hold) { claim_overlay(app, target, placement, hold); };
        l.start_ghost_preview = [](AppHandle& app, const PillPlacement& pill, double scale, std::uint64_t preview) {
            start_ghost_preview(app, pill, scale, preview);
        };
        l.show_ghost_words = [](AppHandle& app, const std::string& text, bool polished) {
            show_ghost_words(app, text, polished);
        };
    });
}

FinishSurfacePorts fx_finish_surfaces(AppHandle& app) {
    FinishSurfacePorts s;
    s.fx_enabled = [] { return fx_enabled(); };
    s.send_fx = [&app](const Json& command) { send_fx(app, command); };
    s.show_ghost_awaiting = [&app] { show_ghost_awaiting(app); };
    s.dismiss_ghost = [&app] { dismiss_ghost(app); };
    s.caret_anchor = [] {
        const auto anchor = anchor_copy();
        return anchor ? std::optional<ScreenPoint>(ScreenPoint{anchor->at.x, anchor->at.y}) : std::nullopt;
    };
    s.flight_origin = [] {
        const auto origin = origin_copy();
        return origin ? std::optional<ScreenPoint>(ScreenPoint{origin->x, origin->y}) : std::nullopt;
    };
    s.refresh_resting_pill = [&app] { refresh_resting_pill(app); };
    return s;
}

void set_fx_sleep_for_tests(std::function<void(std::chrono::milliseconds)> sleep) { g_pause.replace(std::move(sleep)); }

void reset_fx_for_tests() {
    {
        auto& queue = script_queue();
        std::lock_guard guard(queue.lock);
        queue.value.clear();
        fx_page_ready = false;
    }
    lock_fx_anchor().value.reset();
    lock_fx_ghost().value.reset();
    fx_hold = 0;
    fx_current = false;
    program_flags().ghost_shown = false;
}

}  // namespace vexo::surfaces
