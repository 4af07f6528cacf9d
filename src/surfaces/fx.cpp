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

void place_fx(platform::Window& window, Rect bounds) {
    (void)window.set_position({bounds.x, bounds.y});
    (void)window.set_size({std::uint32_t(std::max(bounds.width, 0)), std::uint32_t(std::max(bounds.height, 0))});
    show_without_focus(window);
    (void)window.set_ignore_cursor_events(true);
}

}  // namespace

Overlay::Overlay(Made, OverlayPorts ports) : ports_(std::move(ports)) {}

std::shared_ptr<Overlay> Overlay::create(OverlayPorts ports) {
    auto overlay = std::make_shared<Overlay>(Made{}, std::move(ports));
    overlay->fill_pill_ports();
    return overlay;
}

void Overlay::pause(std::chrono::milliseconds ms) {
    if (ports_.sleep) ports_.sleep(ms);
    else std::this_thread::sleep_for(ms);
}

FxLocked<std::optional<FxAnchor>> Overlay::lock_fx_anchor() { return {std::unique_lock(anchor_.lock), anchor_.value}; }

FxLocked<std::optional<FxPoint>> Overlay::lock_fx_ghost() { return {std::unique_lock(origin_.lock), origin_.value}; }

std::optional<FxAnchor> Overlay::anchor_copy() {
    auto slot = lock_fx_anchor();
    return slot.value;
}

std::optional<FxPoint> Overlay::origin_copy() {
    auto slot = lock_fx_ghost();
    return slot.value;
}

bool Overlay::fx_enabled() const { return surfaces::fx_enabled(ports_.facilities.system); }

void Overlay::close_fx_window(std::uint64_t hold) {
    // A newer hold (or preview) claimed the overlay meanwhile: it keeps its window. Claims are made
    // on this (the main) thread, so none can come between this check and the closing.
    if (flags_.fx_hold.load() != hold || flags_.fx_current.load()) return;
    auto window = ports_.app.window(fx_label);
    if (!window) return;
    // Once drawn over a monitor, the layer's web view keeps its drawing buffers as large as that
    // monitor, its compositing context and its painted layers, in its web process and in the
    // program, for as long as it lives, hidden or not (its page has faded out by now). Its page
    // runs in a web process of its own, which ends with the window: all of that goes back to the
    // system, and the next hold makes the layer again, costing the pill's page nothing.
    {
        std::lock_guard guard(fx_queue_.lock);
        fx_page_ready_ = false;
        fx_queue_.value.clear();
    }
    hide_without_focus(*window);
    (void)window->close();
    log_line("fx", "the words' layer was closed, its drawing given back");
}

void Overlay::cover_monitor(const Monitor& monitor, std::function<void()> place) {
    ports_.app.post(std::move(place));
    send_fx(fx_screen_command(monitor, prefs_snapshot().motion));
}

bool fx_enabled(platform::System* system) {
    if (system) {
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

std::shared_ptr<platform::Window> Overlay::ensure_fx_window() {
    AppHandle& app = ports_.app;
    std::lock_guard guard(window_lock_);
    if (auto existing = app.window(fx_label)) return existing;
    // Until it is first placed over a monitor.
    auto spec = layer_window_spec(fx_label, "fx.html", "Vorlo words", {400, 300});
    // Over a whole monitor: a window manager's frame around it would show black there while the
    // manager is busy at its hide.
    spec.managed = false;
    // In the web process the other pages share, its drawing over a monitor and its page's load at
    // each hold would hold up the pill's page, and what that drawing left there would stay.
    spec.own_web_process = true;
    // The window may outlive the overlay: its loads then reach nothing.
    spec.on_page_load = [weak = weak_from_this()](platform::Window& window, platform::PageLoad phase,
                                                  const std::string&) {
        if (auto self = weak.lock()) self->on_fx_page_load(window, phase);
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

void Overlay::on_fx_page_load(platform::Window& window, platform::PageLoad phase) {
    std::lock_guard guard(fx_queue_.lock);
    if (phase == platform::PageLoad::Started) {
        fx_page_ready_ = false;
        return;
    }
    fx_page_ready_ = true;
    for (auto& script : fx_queue_.value) (void)window.eval(std::move(script));
    fx_queue_.value.clear();
}

void Overlay::send_fx(const Json& command) {
    std::string script = fx_script(command);
    std::lock_guard guard(fx_queue_.lock);
    if (fx_page_ready_.load()) {
        if (auto window = ports_.app.window(fx_label)) (void)window->eval(std::move(script));
        return;
    }
    // An unloaded page cannot grow the queue without bound.
    if (fx_queue_.value.size() > fx_queue_limit) fx_queue_.value.clear();
    fx_queue_.value.push_back(std::move(script));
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

void Overlay::find_caret_for_ghost(std::optional<WindowHandle> target, double pill_x, double pill_y,
                                   double pill_width, std::uint64_t hold, std::uint64_t pill_frames) {
    const auto& p = ports_.facilities;
    const CaretFound found = search_caret(p.desktop, p.system, target);
    log_line("dictation", "ghost at " + anchor_text(found.anchor) + " (" + std::string(caret_source_name(found.source)) + ")");
    {
        auto slot = lock_fx_anchor();
        slot.value = found.anchor;
    }
    const FxPoint point = found.anchor ? found.anchor->at : FxPoint{pill_x + pill_width / 2, pill_y};
    const auto monitor = fx_monitor_at(ports_.app, point);
    if (!monitor) return;
    // Nothing of the layer is made or shows before the pill's first frame: its window, its web
    // process's start and its first drawing over the monitor would slow that frame down.
    (void)ports_.dictation_flags->wait_pill_frame_after(pill_frames, ports_.pill_frame_wait);
    if (flags_.fx_hold.load() != hold) return;  // a newer hold owns the overlay
    if (!ensure_fx_window()) return;
    cover_monitor(*monitor, [self = shared_from_this(), hold, bounds = monitor->bounds] {
        self->show_fx_over_monitor(hold, bounds);
    });
}

void Overlay::show_fx_over_monitor(std::uint64_t hold, Rect bounds) {
    if (flags_.fx_hold.load() != hold || !flags_.fx_current.load()) return;
    show_fx_for_preview(bounds);
}

void Overlay::show_fx_for_preview(Rect bounds) {
    if (auto window = ports_.app.window(fx_label)) place_fx(*window, bounds);
}

void Overlay::claim_overlay(std::optional<WindowHandle> target, const PillPlacement& placement, std::uint64_t hold) {
    ports_.dictation_flags->ghost_shown = false;
    flags_.fx_current = true;
    {
        auto slot = lock_fx_anchor();
        slot.value.reset();
    }
    const auto origin = pill_flight_origin(placement);
    {
        auto slot = lock_fx_ghost();
        slot.value = FxPoint{origin[0], origin[1]};
    }
    const bool on = fx_enabled();
    flags_.fx_on = on;
    if (!on) return;
    flags_.fx_hold = hold;
    const std::uint64_t pill_frames = ports_.dictation_flags->pill_frames();
    // UI Automation can block: the key-down path does no caret work itself.
    std::thread([self = shared_from_this(), target, placement, hold, pill_frames] {
        self->find_caret_for_ghost(target, placement.x, placement.y, placement.width, hold, pill_frames);
    }).detach();
}

void Overlay::show_ghost_words(std::string_view text, bool polished) {
    if (!flags_.fx_on.load() || !flags_.fx_current.load()) return;
    const auto anchor = anchor_copy();
    if (!anchor) return;
    ports_.dictation_flags->ghost_shown = true;
    send_fx(fx_ghost_command(text, *anchor, origin_copy(), polished));
}

void Overlay::show_ghost_awaiting() {
    if (flags_.fx_on.load() && ports_.dictation_flags->ghost_shown.load()) send_fx(fx_awaiting_command());
}

void Overlay::dismiss_ghost() {
    flags_.fx_current = false;
    if (!flags_.fx_on.load()) return;
    send_fx(fx_dismiss_command());
    const std::uint64_t hold = flags_.fx_hold.load();
    std::thread([self = shared_from_this(), hold] { self->hide_fx_later(hold); }).detach();
}

void Overlay::hide_fx_later(std::uint64_t hold) {
    pause(std::chrono::milliseconds(520));  // the page's fade-out
    if (flags_.fx_hold.load() != hold || flags_.fx_current.load()) return;
    ports_.app.post([self = shared_from_this(), hold] { self->close_fx_window(hold); });
}

void Overlay::start_ghost_preview(const PillPlacement& pill, double scale, std::uint64_t preview) {
    const bool on = fx_enabled();
    flags_.fx_on = on;
    if (!on) return;
    ports_.dictation_flags->ghost_shown = false;
    flags_.fx_current = true;
    const FxPoint origin{pill.x + pill.width / 2, pill.y + pill.height - capsule_line * scale};
    {
        auto slot = lock_fx_ghost();
        slot.value = origin;
    }
    {
        auto slot = lock_fx_anchor();
        slot.value = FxAnchor{{origin.x - 70 * scale, origin.y - 52 * scale}, std::nullopt};
    }
    flags_.fx_hold = preview;
    std::thread([self = shared_from_this(), origin, preview] {
        self->open_fx_at_point(origin, {"Hello", "Hello from", "Hello from Vorlo"}, preview);
    }).detach();
}

void Overlay::open_fx_at_point(FxPoint origin, std::vector<std::string> samples, std::uint64_t preview) {
    if (!ensure_fx_window()) return;
    const auto monitor = fx_monitor_at(ports_.app, origin);
    if (!monitor) return;
    cover_monitor(*monitor, [self = shared_from_this(), bounds = monitor->bounds] { self->show_fx_for_preview(bounds); });
    for (const auto& sample : samples) {
        pause(std::chrono::milliseconds(330));
        if (flags_.fx_hold.load() != preview) return;
        show_ghost_words(sample, false);
    }
}

void Overlay::fill_pill_ports() {
    ports_.pill->install_ports([self = shared_from_this()](PillPorts& l) {
        // The pill reaches the one application this overlay was made for.
        l.dismiss_ghost = [self](AppHandle&) { self->dismiss_ghost(); };
        l.claim_overlay = [self](AppHandle&, std::optional<WindowHandle> target, const PillPlacement& placement,
                                 std::uint64_t hold) { self->claim_overlay(target, placement, hold); };
        l.start_ghost_preview = [self](AppHandle&, const PillPlacement& pill, double scale, std::uint64_t preview) {
            self->start_ghost_preview(pill, scale, preview);
        };
        l.show_ghost_words = [self](AppHandle&, const std::string& text, bool polished) {
            self->show_ghost_words(text, polished);
        };
    });
}

FinishSurfacePorts fx_finish_surfaces(std::shared_ptr<Overlay> overlay, std::shared_ptr<RestingPill> rest) {
    FinishSurfacePorts s;
    s.fx_enabled = [overlay] { return overlay->fx_enabled(); };
    s.send_fx = [overlay](const Json& command) { overlay->send_fx(command); };
    s.show_ghost_awaiting = [overlay] { overlay->show_ghost_awaiting(); };
    s.dismiss_ghost = [overlay] { overlay->dismiss_ghost(); };
    s.caret_anchor = [overlay] {
        const auto anchor = overlay->lock_fx_anchor().value;
        return anchor ? std::optional<ScreenPoint>(ScreenPoint{anchor->at.x, anchor->at.y}) : std::nullopt;
    };
    s.flight_origin = [overlay] {
        const auto origin = overlay->lock_fx_ghost().value;
        return origin ? std::optional<ScreenPoint>(ScreenPoint{origin->x, origin->y}) : std::nullopt;
    };
    s.refresh_resting_pill = [rest] { rest->refresh_resting_pill(); };
    return s;
}

}  // namespace vexo::surfaces
