#include "surfaces/pill_commands.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "dictation/flags.hpp"
#include "dictation/hold.hpp"
#include "dictation/notices.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shared/hooks.hpp"
#include "shared/prefs.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/preview_number.hpp"

namespace vexo::surfaces {
namespace {

// Calls a port, or notes once that nobody installed it.
template <typename F, typename... Args>
void call_port(F PillPorts::*member, std::string_view name, Args&&... args) {
    if (auto f = pill_ports().*member) f(std::forward<Args>(args)...);
    else note_missing_pill_port(name);
}

void hide(AppHandle& app) { send_pill_state(app, Json{{"state", "hide"}}); }

void refresh_rest(AppHandle& app) { call_port(&PillPorts::refresh_resting_pill, "refresh_resting_pill", app); }

void on_ready(AppHandle& app) {
    log_line("dictation", "the pill's page is ready");
    pill_page_became_ready(app);
    if (!program_flags().recording.load()) pill_up_for_hold = false;
    refresh_rest(app);
    if (pill_show_pending.exchange(false) && program_flags().recording.load()) {
        app.post([&app] {
            if (auto window = app.window(pill_label)) show_without_focus(*window);
        });
        log_line("dictation", "pill shown once its page was ready");
    }
}

void on_hidden(AppHandle& app) {
    if (program_flags().recording.load()) {
        log_line("rest", "the pill folded but a new hold is on: nothing changes");
        return;
    }
    pill_up_for_hold = false;
    const auto ports = pill_ports();
    if (ports.resting_pill_wanted && ports.resting_pill_wanted()) {
        log_line("rest", "the pill has folded: the resting pill takes the bar");
    } else {
        if (!ports.resting_pill_wanted) note_missing_pill_port("resting_pill_wanted");
        const std::string reason = ports.rest_reason ? ports.rest_reason() : std::string("its page is not ready");
        log_line("rest", "the pill has folded: nothing rests (" + reason + ")");
        if (!program_flags().words_pending.load()) {
            app.post([&app] {
                if (auto window = app.window(pill_label)) hide_without_focus(*window);
            });
        }
    }
    refresh_rest(app);
}

void on_cancel(AppHandle& app) {
    if (program_flags().recording.load() || program_flags().words_pending.load() || pill_up_for_hold.load()) {
        const auto ports = pill_ports();
        const bool writing_cancelled = ports.cancel_writing ? ports.cancel_writing() : false;
        if (!ports.cancel_writing) note_missing_pill_port("cancel_writing");
        if (!writing_cancelled) call_port(&PillPorts::stop_dictation, "stop_dictation", app, true);
    } else {
        log_line("rest", "Esc with nothing to cancel: ignored");
    }
}

void open_mic_settings() {
    auto* system = platform::platform().system;
    const std::intptr_t result = system ? system->shell_open("ms-settings:privacy-microphone") : 0;
    if (result > 32) return;
    call_port(&PillPorts::notify_once, "notify_once", std::string_view("mic-settings-where"),
              std::string_view("Choose a microphone for Vorlo"),
              std::string_view("Open your desktop's Sound settings and pick an input, then try again."));
}

void on_rest_menu(AppHandle& app) {
    if (!rest_shape_applied.load()) return;
    auto window = app.window(pill_label);
    if (!window || !app.window("tray")) return;
    const auto ports = pill_ports();
    if (!ports.resting_pill_anchor) return note_missing_pill_port("resting_pill_anchor");
    if (auto at = ports.resting_pill_anchor(*window))
        call_port(&PillPorts::show_tray_panel, "show_tray_panel", app, *at, true);
}

void set_pointer(AppHandle& app, bool take) {
    if (auto window = app.window(pill_label)) set_click_through(app, window, !take);
}

// Main thread: the pill for a preview, placed on the pointer's monitor.
std::optional<PillPlacement> show_pill_for_preview(AppHandle& app) {
    auto window = ensure_pill_window(app);
    if (!window) return std::nullopt;
    clear_rest_shape(app);
    pill_up_for_hold = true;  // the resting pill stays away until the pill folds
    auto placement = place_pill(app, *window, std::nullopt);
    if (pill_page_ready.load()) show_without_focus(*window);
    return placement;
}

// Blocking: posts the preview's showing and waits for it at most 800 ms.
std::optional<PillPlacement> show_for_preview_and_wait(AppHandle& app) {
    auto slot = std::make_shared<std::promise<std::optional<PillPlacement>>>();
    auto answer = slot->get_future();
    app.post([&app, slot] { slot->set_value(show_pill_for_preview(app)); });
    if (answer.wait_for(std::chrono::milliseconds(800)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

std::int64_t whole_ms(PillClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The page's "painted": the bar's first frame. The page tells when it drew it by its own clock (the
// wall clock's milliseconds); the figure logged is the window's first frame on the screen after
// that, which is what the person sees. Without the page's time (or a window that reports its
// frames) the report's arrival stands in.
void on_painted(AppHandle& app, std::optional<double> drawn_at_ms) {
    const auto key = program_flags().take_pill_key_time();
    if (!key) return;
    const auto arrived = PillClock::now();
    auto window = app.window(pill_label);
    if (!drawn_at_ms || !std::isfinite(*drawn_at_ms) || !window) {
        log_line("dictation", "pill painted " + std::to_string(whole_ms(arrived - *key)) + " ms after key down");
        return;
    }
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto before = std::chrono::duration_cast<PillClock::duration>(
        std::chrono::duration<double, std::milli>(std::max(0.0, wall_ms - *drawn_at_ms)));
    const auto drawn = std::max(*key, arrived - before);
    auto logged = window->on_frame_after(drawn, [key = *key, drawn, arrived](PillClock::time_point shown) {
        log_line("dictation", "pill painted " + std::to_string(whole_ms(shown - key)) +
                                  " ms after key down (the page drew it at " + std::to_string(whole_ms(drawn - key)) +
                                  " ms, its report came at " + std::to_string(whole_ms(arrived - key)) + " ms)");
    });
    if (!logged)
        log_line("dictation", "pill painted " + std::to_string(whole_ms(drawn - *key)) +
                                  " ms after key down (by the page's clock)");
}

}  // namespace

void dictation_action(AppHandle& app, std::string_view window_label, std::string_view action,
                      std::optional<double> drawn_at_ms) {
    if (window_label != pill_label) return;
    if (action == "stop" || action == "retry" || action == "cancel" || action == "dismiss")
        log_line("dictation", "the pill asked to " + std::string(action));

    if (action == "ready") on_ready(app);
    else if (action == "rest_ready") {
        if (!rest_page_ready.exchange(true)) refresh_rest(app);
    } else if (action == "painted") {
        on_painted(app, drawn_at_ms);
    } else if (action == "hidden") on_hidden(app);
    else if (action == "notice_hold") program_flags().notice_held = true;
    else if (action == "notice_release") program_flags().notice_held = false;
    else if (action == "pointer_on") set_pointer(app, true);
    else if (action == "pointer_off") {
        if (!rest_shape_applied.load()) set_pointer(app, false);
    } else if (action == "stop") call_port(&PillPorts::stop_dictation, "stop_dictation", app, false);
    else if (action == "cancel") on_cancel(app);
    else if (action == "dismiss") {
        program_flags().notice_shown = false;
        hide(app);
    } else if (action == "retry") call_port(&PillPorts::toggle_hands_free, "toggle_hands_free", app);
    else if (action == "mic_settings") open_mic_settings();
    else if (action == "mic_check") {
        hide(app);
        hooks::open_settings("dictation");
    } else if (action == "upgrade") {
        hide(app);
        call_port(&PillPorts::start_upgrade, "start_upgrade", app);
    } else if (action == "signin") call_port(&PillPorts::start_sign_in, "start_sign_in", app);
    else if (action == "settings") hooks::open_settings("general");
    else if (action == "rest_enter") {
        if (rest_shape_applied.load()) set_pointer(app, true);
        call_port(&PillPorts::set_rest_open, "set_rest_open", app, true);
    } else if (action == "rest_leave") call_port(&PillPorts::set_rest_open, "set_rest_open", app, false);
    else if (action == "rest_click") {
        if (!rest_shape_applied.load()) return;
        log_line("rest", "clicked: dictation starts, hands-free");
        call_port(&PillPorts::start_hands_free, "start_hands_free", app);
    } else if (action == "rest_menu") on_rest_menu(app);
    else if (action == "rest_hide") call_port(&PillPorts::turn_off_resting_pill, "turn_off_resting_pill", app);
    // Any other word (the page's "flip" among them) does nothing.
}

void dictation_hit(AppHandle& app, std::string_view window_label, std::vector<HitRect> rects) {
    if (window_label != pill_label || rest_shape_applied.load()) return;
    {
        auto guard = lock_pill_hit_rects();
        guard.rects = std::move(rects);
    }
    if (!hit_watcher_running.exchange(true)) std::thread([&app] { watch_pill_hits(app); }).detach();
}

std::string preview_level_script(int frame) {
    const double rms = std::abs(std::sin(0.55 * frame)) * 0.35 + 0.25;
    const double peak = std::min(1.0, 1.3 * rms);
    return "window.vexoLevel&&window.vexoLevel(" + number_text(rms) + "," + number_text(peak) + ")";
}

PillPreview::PillPreview(PillPreviewPorts ports) : ports_(std::move(ports)) {}

Task<void> PillPreview::pause(std::chrono::milliseconds ms) {
    if (ports_.sleep) co_await ports_.sleep(ms);
    else co_await sleep_for(ms);
}

Task<Result<void>> PillPreview::pill_preview(Runtime& runtime, AppHandle& app, std::string kind) {
    if (kind != "position" && kind != "sound" && kind != "words" && kind != "motion") co_return fail("Nothing to preview.");
    if (program_flags().recording.load() || program_flags().words_pending.load()) co_return Result<void>{};
    const std::uint64_t number = take_preview_number();
    auto stale = [number] {
        return latest_preview_number.load() != number || program_flags().recording.load() ||
               program_flags().words_pending.load();
    };

    co_await pause(std::chrono::milliseconds(160));
    if (stale()) co_return Result<void>{};
    const Prefs prefs = prefs_snapshot();
    AppHandle* target = &app;
    const auto placement = co_await runtime.run_blocking([target] { return show_for_preview_and_wait(*target); });
    if (stale()) co_return Result<void>{};
    send_pill_state(app, Json{{"state", "press"},
                              {"locked", false},
                              {"sounds", kind == "sound" && prefs.sounds},
                              {"volume", prefs.volume},
                              {"preview", true}});
    if ((kind == "words" || kind == "motion") && placement && prefs.preview) {
        if (stale()) co_return Result<void>{};
        call_port(&PillPorts::start_ghost_preview, "start_ghost_preview", app, *placement,
                  placement->width / pill_logical_width, number);
    }
    for (int frame = 0; frame < 20; ++frame) {
        if (stale()) co_return Result<void>{};
        eval_in_pill(app, preview_level_script(frame));
        co_await pause(std::chrono::milliseconds(60));
    }
    if (stale()) co_return Result<void>{};
    send_pill_state(app, Json{{"state", "typing"}});
    co_await pause(std::chrono::milliseconds(420));
    if (stale()) co_return Result<void>{};
    call_port(&PillPorts::dismiss_ghost, "dismiss_ghost", app);
    hide(app);
    co_return Result<void>{};
}

}  // namespace vexo::surfaces
