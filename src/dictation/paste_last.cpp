/*
 * Types the newest kept dictation again into an application, started by the paste-last chord or by
 * the tray. `FinishPipeline::paste_last` builds a `PasteLastPorts` whose callbacks share ownership
 * of the pipeline, then spawns `paste_last_task` on the finish runtime. The task runs two blocking
 * jobs in turn: one fetches the newest history text, and the other optionally brings a window to
 * the front and delivers the words. A failed delivery is logged and, depending on its notice kind
 * and on whether a hold records, shown as a notice, offered as a paste chip, or both.
 * `cancel_writing` stands apart: it only flags pending words as cancelled while no hold records.
 */
#include "dictation/paste_last.hpp"

#include "base/gcc12_coroutines.hpp"

#include <thread>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "dictation/finish.hpp"
#include "dictation/notices.hpp"
#include "dictation/flags.hpp"
#include "dictation/notice_board.hpp"
#include "dictation/ports.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/service.hpp"

namespace vexo {
namespace {

// The window the words go to from the tray: the chip's kept window, else the first suitable one
// of another process, brought to the front.
std::optional<TargetWindow> bring_back(platform::Desktop* desktop, std::optional<TargetWindow> kept,
                                       std::chrono::milliseconds pause) {
    // With no desktop, the kept target comes back unchanged: no window search and no
    // bring-to-front.
    if (!desktop) return kept;
    if (!kept) {
        FindTargetRecord record;
        record.own_process = desktop->current_process_id();
        // The record starts with this process's id; only a record marked found becomes the target,
        // so the result stays empty when no window qualifies.
        desktop->enum_windows([&](platform::WindowHandle window) { return find_target_window(*desktop, window, record); });
        if (record.found) kept = TargetWindow{record.window, record.process};
    }
    if (kept) {
        (void)desktop->set_foreground_window(kept->window);  // delivery meets whatever is in front
        // The pause follows every bring-to-front, whatever `set_foreground_window` answered, and
        // it runs inside the blocking job rather than on the runtime.
        std::this_thread::sleep_for(pause);
    }
    return kept;
}

}  // namespace

Task<void> paste_last_task(PasteLastPorts pipeline, PasteFrom from) {
    const bool from_tray = from == PasteFrom::Tray;
    auto& runtime = finish_runtime();
    FinishPorts d = pipeline.finish;
    std::optional<std::string> text;
    try {
        // The history read runs as a blocking job; the coroutine resumes with its optional text.
        auto job = runtime.run_blocking(d.newest_history_text);
        text = co_await std::move(job);
    } catch (...) {
        text.reset();  // a lost job reads as nothing kept
    }
    // An empty optional, from the job or from a thrown exception, ends the paste with an "error"
    // phase of reason "nothing_kept". The note is skipped while a hold records.
    if (!text) {
        log_line("dictation", "paste last: nothing kept");
        emit_dictation_phase("error", std::nullopt, "nothing_kept");
        if (!pipeline.recording())
            pipeline.show_note("Nothing to paste yet \u00b7 dictate something first", false);
        co_return;
    }
    log_line("dictation", "paste last: " + std::to_string(count_chars(*text)) + " characters kept, typing them");

    const auto timings = pipeline.timings;
    KeptTarget kept = pipeline.take_kept_target();
    // `usable_kept_target` judges the taken target against the current time and `kept_target_age`,
    // giving the optional window delivery aims at.
    const auto target = usable_kept_target(kept, FinishClock::now(), timings.kept_target_age);

    // The answer starts as `TypingFailed`, so a typing job that throws falls through to the same
    // notice and chip as a failed typing.
    DeliveryAnswer answer = std::unexpected(NoticeKind(NoticeKind::TypingFailed));
    try {
        // Everything is captured by value, so the job owns its words and ports even if the
        // coroutine frame moves on.
        auto job = runtime.run_blocking([d, target, from_tray, words = *text, pause = timings.front_pause] {
            // Only the tray path searches for and fronts a window; the keys path aims at the
            // target exactly as usable_kept_target gave it.
            auto aim = from_tray ? bring_back(d.desktop, target, pause) : target;
            // Asked for again, words the clipboard will not hold are typed.
            return d.deliver(aim, words, FocusField::Unknown, UnheldWords::Typed);
        });
        answer = co_await std::move(job);
    } catch (...) {
        log_line("dictation", "paste last: the typing job was lost");
    }
    // On success the answer holds the number of characters typed, and nothing is shown.
    if (answer) {
        log_line("dictation", "paste last: typed " + std::to_string(*answer) + " characters");
        co_return;
    }
    const NoticeKind kind = answer.error();
    log_line("dictation", "paste last: not typed (" + log_peer(notice_code(kind)) + ")");
    // Pasted through the clipboard and not seen read, or the clipboard taken back: the person is
    // told where the words are, as after a hold.
    if ((kind.kind == NoticeKind::TypingFailed || kind.kind == NoticeKind::ClipboardTaken) && !pipeline.recording())
        pipeline.show_notice(kind);
    // `TypingFailed` gets both the notice (when not recording) and the chip; `ClipboardTaken` gets
    // only the notice; `FocusMoved`, `VexoFocused` and `AppBusy` get only the chip, with no
    // target; any other kind is only logged.
    if (kind.kind == NoticeKind::FocusMoved || kind.kind == NoticeKind::VexoFocused ||
        kind.kind == NoticeKind::TypingFailed || kind.kind == NoticeKind::AppBusy)
        pipeline.offer_paste_chip(notice_code(kind), std::nullopt);
}

void FinishPipeline::on_paste_last_key(hotkeys::KeyChange change) {
    const bool released = change == hotkeys::KeyChange::Released;
    const auto engine = parts_.hotkeys->service();
    // A missing engine reads as not recording keys.
    const bool recording_keys = engine && engine->chord_recording();
    log_line("hotkeys", std::string("paste last ") + (released ? "let go" : "pressed") +
                            (recording_keys ? " (ignored: Settings is recording keys)" : ""));
    // Only a press starts a paste; a release, or any change while Settings records a chord, is
    // logged and dropped.
    if (recording_keys || released) return;
    paste_last(PasteFrom::Keys);
}

void FinishPipeline::paste_last(PasteFrom from) {
    const bool from_tray = from == PasteFrom::Tray;
    log_line("dictation", std::string("paste last: asked (") + (from_tray ? "from the tray" : "by its keys") + ")");
    // `spawn` does not wait: the ports are built on the caller's thread and the task runs on the
    // finish runtime.
    finish_runtime().spawn(paste_last_task(paste_last_ports(), from));
}

PasteLastPorts FinishPipeline::paste_last_ports() {
    PasteLastPorts p;
    p.finish = parts_.ports;
    p.timings = parts_.timings;
    // The paste keeps the finish while it runs.
    auto self = shared_from_this();
    // Each callback reads the flags when the task calls it, so `recording` reflects that moment
    // rather than the start of the paste.
    p.recording = [self] { return self->flags().recording.load(); };
    p.show_note = [self](const std::string& text, bool ok) { self->notices().show_note(text, ok); };
    p.show_notice = [self](const NoticeKind& kind) {
        // The notice is tied to the hold number current when it is shown.
        self->notices().replace_with_notice(kind, self->flags().hold_number.load());
    };
    p.take_kept_target = [self] { return self->take_kept_target(); };
    p.offer_paste_chip = [self](const std::string& reason, std::optional<TargetWindow> target) {
        self->offer_paste_chip(reason, target);
    };
    return p;
}

bool FinishPipeline::cancel_writing() {
    auto& f = flags();
    // Nothing changes and false is returned unless words are pending and no hold records; setting
    // `cancel_requested` is the only change to the words, and the phase event and pill state only
    // tell the surfaces.
    if (!f.words_pending.load() || f.recording.load()) return false;
    f.cancel_requested = true;
    log_line("dictation", "writing cancelled: the words are kept, not typed");
    emit_dictation_phase("cancelled", std::nullopt, "writing_cancelled");
    send_pill_state(Json{{"state", "cancel"}});
    return true;
}

}  // namespace vexo
