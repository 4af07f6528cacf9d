/*
 * Handles the commands and clickable rectangles the pill page sends back, and plays the settings
 * preview. `Pill::action` hands each word from the page to a helper that changes the pill's atomic
 * flags, sends states through `send_state`, posts window work to the main thread or calls an
 * installed port; a port nobody installed is noted once instead. `Pill::hit` stores the page's
 * rectangles and starts the hit watcher at most once while it runs. `PillPreview::pill_preview` is
 * a coroutine that shows the pill on the pointer's monitor and plays a press, twenty level frames
 * and a typing state, giving up at any step once a newer preview or a real hold has begun.
 */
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
#include "shared/prefs.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/preview_number.hpp"

namespace vexo::surfaces {
namespace {

// Calls a port, or notes once that nobody installed it.
template <typename F, typename... Args>
void call_port(Pill& pill, F PillPorts::*member, std::string_view name, Args&&... args) {
    // `ports()` returns a copy, so the function is taken from a snapshot; an empty member goes to
    // `note_missing_port`, which logs once per name.
    if (auto f = pill.ports().*member) f(std::forward<Args>(args)...);
    else pill.note_missing_port(name);
}

// Goes through `send_state` like every other state, so a hide sent before the page is ready waits
// in the queue in order.
void hide(Pill& pill, AppHandle& app) { pill.send_state(app, Json{{"state", "hide"}}); }

void refresh_rest(Pill& pill, AppHandle& app) {
    call_port(pill, &PillPorts::refresh_resting_pill, "refresh_resting_pill", app);
}

// Order matters: `page_became_ready` flushes the queued states before anything below sends more,
// and `up_for_hold` is only cleared when no hold is recording.
void on_ready(Pill& pill, AppHandle& app) {
    log_line("dictation", "the pill's page is ready");
    pill.page_became_ready(app);
    if (!pill.dictation_flags().recording.load()) pill.up_for_hold = false;
    refresh_rest(pill, app);
    // The exchange lets exactly one `ready` act on a pending show, and only while a hold is still
    // recording.
    if (pill.show_pending.exchange(false) && pill.dictation_flags().recording.load()) {
        app.post([&app] {
            if (auto window = app.window(pill_label)) show_without_focus(*window);
        });
        log_line("dictation", "pill shown once its page was ready");
    }
    // `first_ready` starts true and is exchanged, so `warm_window` is posted once per pill; the
    // shared pointer keeps the pill alive until the task runs.
    if (pill.first_ready.exchange(false)) app.post([&app, pill = pill.shared_from_this()] { pill->warm_window(app); });
}

// A fold reported while a hold is recording is ignored entirely: `up_for_hold` stays set and
// nothing is hidden.
void on_hidden(Pill& pill, AppHandle& app, std::optional<double> seen) {
    if (pill.dictation_flags().recording.load()) {
        log_line("rest", "the pill folded but a new hold is on: nothing changes");
        return;
    }
    // The page folded before it had the state that put the bar up for a new hold (the keys went
    // down as the last hold's pill folded): the fold was that earlier hold's, the bar the new one's.
    if (seen && *seen < static_cast<double>(pill.bar_asked.load())) {
        log_line("rest", "the pill folded before a new hold's bar came: nothing changes");
        return;
    }
    pill.up_for_hold = false;
    // One snapshot, so both checks below read the same installed ports.
    const auto ports = pill.ports();
    if (ports.resting_pill_wanted && ports.resting_pill_wanted()) {
        log_line("rest", "the pill has folded: the resting pill takes the bar");
    } else {
        // A missing `resting_pill_wanted` counts as not wanted, and a missing `rest_reason` falls
        // back to fixed text.
        if (!ports.resting_pill_wanted) pill.note_missing_port("resting_pill_wanted");
        const std::string reason = ports.rest_reason ? ports.rest_reason() : std::string("its page is not ready");
        log_line("rest", "the pill has folded: nothing rests (" + reason + ")");
        // The window is only hidden when no words are pending.
        if (!pill.dictation_flags().words_pending.load()) {
            app.post([&app] {
                if (auto window = app.window(pill_label)) hide_without_focus(*window);
            });
        }
    }
    // Runs in both branches, after `up_for_hold` has been cleared.
    refresh_rest(pill, app);
}

// Esc acts while recording, while words are pending or while the pill is up; otherwise it is only
// logged.
void on_cancel(Pill& pill, AppHandle& app) {
    const auto& flags = pill.dictation_flags();
    if (flags.recording.load() || flags.words_pending.load() || pill.up_for_hold.load()) {
        const auto ports = pill.ports();
        // Writing is cancelled first; only when that reports false, or the port is missing, is
        // dictation stopped with `Cancel`.
        const bool writing_cancelled = ports.cancel_writing ? ports.cancel_writing() : false;
        if (!ports.cancel_writing) pill.note_missing_port("cancel_writing");
        if (!writing_cancelled) call_port(pill, &PillPorts::stop_dictation, "stop_dictation", app, hotkeys::StopHow::Cancel);
    } else {
        log_line("rest", "Esc with nothing to cancel: ignored");
    }
}

// A result above 32 returns quietly; anything else, including 0 when there is no system facility,
// falls back to a notice through `notify_once`.
void open_mic_settings(Pill& pill) {
    auto* system = pill.facilities().system;
    const std::intptr_t result = system ? system->shell_open("ms-settings:privacy-microphone") : 0;
    if (result > 32) return;
    call_port(pill, &PillPorts::notify_once, "notify_once", std::string_view("mic-settings-where"),
              std::string_view("Choose a microphone for Vorlo"),
              std::string_view("Open your desktop's Sound settings and pick an input, then try again."));
}

void on_rest_menu(Pill& pill, AppHandle& app) {
    // The menu only opens from the resting pill, and only when a tray window exists; an anchor of
    // none opens nothing.
    if (!pill.rest_shape_applied.load()) return;
    auto window = app.window(pill_label);
    if (!window || !app.window("tray")) return;
    const auto ports = pill.ports();
    if (!ports.resting_pill_anchor) return pill.note_missing_port("resting_pill_anchor");
    if (auto at = ports.resting_pill_anchor(*window))
        call_port(pill, &PillPorts::show_tray_panel, "show_tray_panel", app, *at, true);
}

// Taking the pointer means click-through off, so the page receives clicks.
void set_pointer(AppHandle& app, bool take) {
    if (auto window = app.window(pill_label)) set_click_through(app, window, !take);
}

// Blocking: posts the preview's showing and waits for it at most 800 ms.
std::optional<PillPlacement> show_for_preview_and_wait(Pill& pill, AppHandle& app) {
    // The promise is shared with the posted task so it can still set its value after the wait
    // below has given up; a timeout returns none even though the show may still happen.
    auto slot = std::make_shared<std::promise<std::optional<PillPlacement>>>();
    auto answer = slot->get_future();
    app.post([&app, pill = pill.shared_from_this(), slot] { slot->set_value(pill->show_for_preview(app)); });
    if (answer.wait_for(std::chrono::milliseconds(800)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// Truncates to whole milliseconds toward zero.
std::int64_t whole_ms(PillClock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The page's "painted": the bar's first frame. The page tells when it drew it by its own clock (the
// wall clock's milliseconds); the figure logged is the window's first frame on the screen after
// that, which is what the person sees. Without the page's time (or a window that reports its
// frames) the report's arrival stands in.
void on_painted(Pill& pill, AppHandle& app, std::optional<double> drawn_at_ms) {
    DictationFlags& flags = pill.dictation_flags();
    // The key-down time is taken, not read: without one (a later paint, or none recorded) only the
    // frame is counted.
    const auto key = flags.take_pill_key_time();
    if (!key) return flags.count_pill_frame();
    const auto arrived = PillClock::now();
    auto window = app.window(pill_label);
    if (!drawn_at_ms || !std::isfinite(*drawn_at_ms) || !window) {
        log_line("dictation", "pill painted " + std::to_string(whole_ms(arrived - *key)) + " ms after key down");
        return flags.count_pill_frame();
    }
    // Example: the wall clock reads 1000 ms and the page drew at 990 ms, so `before` is 10 ms and
    // `drawn` is 10 ms before arrival; a page clock ahead of ours clamps to 0, and `drawn` is
    // never put before key down.
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto before = std::chrono::duration_cast<PillClock::duration>(
        std::chrono::duration<double, std::milli>(std::max(0.0, wall_ms - *drawn_at_ms)));
    const auto drawn = std::max(*key, arrived - before);
    // When the window will report a later frame, the log and the frame count happen in the
    // callback, which holds the pill; otherwise the page's own time is logged below. Each path
    // counts the frame once.
    auto logged = window->on_frame_after(
        drawn, [key = *key, drawn, arrived, pill = pill.shared_from_this()](PillClock::time_point shown) {
            log_line("dictation", "pill painted " + std::to_string(whole_ms(shown - key)) +
                                      " ms after key down (the page drew it at " + std::to_string(whole_ms(drawn - key)) +
                                      " ms, its report came at " + std::to_string(whole_ms(arrived - key)) + " ms)");
            pill->dictation_flags().count_pill_frame();
        });
    if (logged) return;
    log_line("dictation", "pill painted " + std::to_string(whole_ms(drawn - *key)) + " ms after key down (by the page's clock)");
    flags.count_pill_frame();
}

}  // namespace

std::optional<PillPlacement> Pill::show_for_preview(AppHandle& app) {
    // Clears the resting shape before placing, so the whole window is placed and the pointer is
    // ignored.
    auto window = ensure_window(app);
    if (!window) return std::nullopt;
    clear_rest_shape(app);
    up_for_hold = true;  // the resting pill stays away until the pill folds
    auto placement = place(app, *window, std::nullopt);
    // Shown now only when the page is ready; `show_pending` is not set here.
    if (page_ready.load()) show_without_focus(*window);
    return placement;
}

void Pill::action(AppHandle& app, std::string_view window_label, std::string_view action,
                  std::optional<double> drawn_at_ms, std::optional<double> seen) {
    Pill& pill = *this;
    // Commands from any other window are ignored.
    if (window_label != pill_label) return;
    if (action == "stop" || action == "retry" || action == "cancel" || action == "dismiss")
        log_line("dictation", "the pill asked to " + std::string(action));

    if (action == "ready") on_ready(pill, app);
    else if (action == "rest_ready") {
        // Only the first `rest_ready` refreshes the resting pill; later ones change nothing.
        if (!rest_page_ready.exchange(true)) refresh_rest(pill, app);
    } else if (action == "painted") {
        on_painted(pill, app, drawn_at_ms);
    } else if (action == "warm") {
        // Posted to the main thread with a shared pointer, since `warm_drawn` runs there.
        app.post([&app, pill = shared_from_this()] { pill->warm_drawn(app); });
    } else if (action == "hidden") on_hidden(pill, app, seen);
    else if (action == "notice_hold") dictation_flags().notice_held = true;
    else if (action == "notice_release") dictation_flags().notice_held = false;
    else if (action == "pointer_on") set_pointer(app, true);
    else if (action == "pointer_off") {
        // While the resting shape is applied, `pointer_off` leaves the pointer setting as it is.
        if (!rest_shape_applied.load()) set_pointer(app, false);
    } else if (action == "stop") call_port(pill, &PillPorts::stop_dictation, "stop_dictation", app, hotkeys::StopHow::Keep);
    else if (action == "cancel") on_cancel(pill, app);
    else if (action == "dismiss") {
        dictation_flags().notice_shown = false;
        hide(pill, app);
    } else if (action == "retry") call_port(pill, &PillPorts::toggle_hands_free, "toggle_hands_free", app);
    else if (action == "mic_settings") open_mic_settings(pill);
    else if (action == "mic_check") {
        hide(pill, app);
        call_port(pill, &PillPorts::open_settings, "open_settings", app, std::string("dictation"));
    } else if (action == "upgrade") {
        hide(pill, app);
        call_port(pill, &PillPorts::start_upgrade, "start_upgrade", app);
    } else if (action == "signin") call_port(pill, &PillPorts::start_sign_in, "start_sign_in", app);
    else if (action == "settings") call_port(pill, &PillPorts::open_settings, "open_settings", app, std::string("general"));
    else if (action == "rest_enter") {
        if (rest_shape_applied.load()) set_pointer(app, true);
        call_port(pill, &PillPorts::set_rest_open, "set_rest_open", app, true);
    } else if (action == "rest_leave") call_port(pill, &PillPorts::set_rest_open, "set_rest_open", app, false);
    else if (action == "rest_click") {
        // Clicks only start dictation while the resting shape is applied.
        if (!rest_shape_applied.load()) return;
        log_line("rest", "clicked: dictation starts, hands-free");
        call_port(pill, &PillPorts::start_hands_free, "start_hands_free", app);
    } else if (action == "rest_menu") on_rest_menu(pill, app);
    else if (action == "rest_hide") call_port(pill, &PillPorts::turn_off_resting_pill, "turn_off_resting_pill", app);
    // Any other word (the page's "flip" among them) does nothing.
}

void Pill::hit(AppHandle& app, std::string_view window_label, std::vector<HitRect> rects) {
    // Rectangles are ignored while the resting shape is applied; otherwise they replace the whole
    // list under its lock.
    if (window_label != pill_label || rest_shape_applied.load()) return;
    {
        auto guard = lock_hit_rects();
        guard.rects = std::move(rects);
    }
    // The watcher holds the pill: it never outlives what it watches.
    if (!hit_watcher_running.exchange(true)) std::thread([self = shared_from_this(), &app] { self->watch_hits(app); }).detach();
}

std::string preview_level_script(int frame) {
    // Example: frame 0 gives rms 0.25 and peak 0.325; rms stays between 0.25 and 0.6 as the sine
    // swings.
    const double rms = std::abs(std::sin(0.55 * frame)) * 0.35 + 0.25;
    const double peak = std::min(1.0, 1.3 * rms);
    return "window.vexoLevel&&window.vexoLevel(" + number_text(rms) + "," + number_text(peak) + ")";
}

PillPreview::PillPreview(PillPreviewPorts ports) : ports_(std::move(ports)) {}

Task<void> PillPreview::pause(std::chrono::milliseconds ms) {
    // Uses the ports' sleep when one is given, otherwise `sleep_for`.
    if (ports_.sleep) co_await ports_.sleep(ms);
    else co_await sleep_for(ms);
}

Task<Result<void>> PillPreview::pill_preview(Runtime& runtime, AppHandle& app, std::string kind) {
    // Any kind outside these four fails; everything else returns success, including the early
    // stops below.
    if (kind != "position" && kind != "sound" && kind != "words" && kind != "motion") co_return fail("Nothing to preview.");
    // Plain pointers into the blocking call: the ports keep the pill.
    Pill* pill = ports_.pill.get();
    const DictationFlags& flags = pill->dictation_flags();
    // A hold or pending words take precedence: the preview does nothing and succeeds.
    if (flags.recording.load() || flags.words_pending.load()) co_return Result<void>{};
    const std::uint64_t number = take_preview_number();
    // A newer preview moves `latest_preview_number`, so every check below lets only the latest
    // preview continue.
    auto stale = [number, &flags] {
        return latest_preview_number.load() != number || flags.recording.load() || flags.words_pending.load();
    };

    co_await pause(std::chrono::milliseconds(160));
    if (stale()) co_return Result<void>{};
    const Prefs prefs = prefs_snapshot();
    AppHandle* target = &app;
    // The show waits up to 800 ms for the main thread, so it runs as a blocking task; `target` is
    // copied into it as a pointer.
    const auto placement = co_await runtime.run_blocking([pill, target] { return show_for_preview_and_wait(*pill, *target); });
    if (stale()) co_return Result<void>{};
    pill->send_state(app, Json{{"state", "press"},
                              {"locked", false},
                              {"sounds", kind == "sound" && prefs.sounds},
                              {"volume", prefs.volume},
                              {"preview", true}});
    // The ghost only starts for words or motion, when the pill was placed and the preference is
    // on; its scale is the placement's width over 420, so 840 physical px gives 2.
    if ((kind == "words" || kind == "motion") && placement && prefs.preview) {
        if (stale()) co_return Result<void>{};
        call_port(*pill, &PillPorts::start_ghost_preview, "start_ghost_preview", app, *placement,
                  placement->width / pill_logical_width, number);
    }
    // Twenty level frames 60 ms apart, about 1.2 s of motion, each checked for staleness first.
    for (int frame = 0; frame < 20; ++frame) {
        if (stale()) co_return Result<void>{};
        eval_in_pill(app, preview_level_script(frame));
        co_await pause(std::chrono::milliseconds(60));
    }
    if (stale()) co_return Result<void>{};
    pill->send_state(app, Json{{"state", "typing"}});
    co_await pause(std::chrono::milliseconds(420));
    if (stale()) co_return Result<void>{};
    // The ghost is dismissed before the pill is hidden, and a stale preview skips both.
    call_port(*pill, &PillPorts::dismiss_ghost, "dismiss_ghost", app);
    hide(*pill, app);
    co_return Result<void>{};
}

}  // namespace vexo::surfaces
