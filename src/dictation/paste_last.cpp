#include "dictation/paste_last.hpp"

#include "base/gcc12_coroutines.hpp"

#include <thread>

#include "account/dictation_history.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "dictation/finish.hpp"
#include "dictation/dictation.hpp"
#include "dictation/notices.hpp"
#include "dictation/ports.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/service.hpp"

namespace vexo {
namespace {

bool settings_records_keys(const hotkeys::Hotkeys* engine) { return engine && engine->chord_recording(); }

// The window the words go to from the tray: the chip's kept window, else the first suitable one
// of another process, brought to the front.
std::optional<TargetWindow> bring_back(platform::Desktop* desktop, std::optional<TargetWindow> kept,
                                       std::chrono::milliseconds pause) {
    if (!desktop) return kept;
    if (!kept) {
        FindTargetRecord record;
        record.own_process = desktop->current_process_id();
        desktop->enum_windows([&](platform::WindowHandle window) { return find_target_window(*desktop, window, record); });
        if (record.found) kept = TargetWindow{record.window, record.process};
    }
    if (kept) {
        (void)desktop->set_foreground_window(kept->window);  // delivery meets whatever is in front
        std::this_thread::sleep_for(pause);
    }
    return kept;
}

}  // namespace

void Dictation::on_paste_last_key(hotkeys::KeyChange change) {
    const bool released = change == hotkeys::KeyChange::Released;
    const bool recording_keys = settings_records_keys(hotkeys());
    log_line("hotkeys", std::string("paste last ") + (released ? "let go" : "pressed") +
                            (recording_keys ? " (ignored: Settings is recording keys)" : ""));
    if (recording_keys || released) return;
    paste_last(false);
}

void Dictation::paste_last(bool from_tray) {
    log_line("dictation", std::string("paste last: asked (") + (from_tray ? "from the tray" : "by its keys") + ")");
    finish_runtime().spawn(paste_last_task(shared_from_this(), from_tray));
}

Task<void> paste_last_task(std::shared_ptr<Dictation> pipeline, bool from_tray) {
    auto& runtime = finish_runtime();
    FinishPorts d = pipeline->finish_ports();
    std::optional<std::string> text;
    try {
        auto job = runtime.run_blocking(d.newest_history_text);
        text = co_await std::move(job);
    } catch (...) {
        text.reset();  // a lost job reads as nothing kept
    }
    if (!text) {
        log_line("dictation", "paste last: nothing kept");
        emit_dictation_phase("error", std::nullopt, "nothing_kept");
        if (!pipeline->flags().recording.load())
            pipeline->show_note("Nothing to paste yet \u00b7 dictate something first", false);
        co_return;
    }
    log_line("dictation", "paste last: " + std::to_string(count_chars(*text)) + " characters kept, typing them");

    const auto timings = pipeline->finish_timings();
    KeptTarget kept = pipeline->take_kept_target();
    const auto target = usable_kept_target(kept, FinishClock::now(), timings.kept_target_age);

    DeliveryAnswer answer = std::unexpected(NoticeKind(NoticeKind::TypingFailed));
    try {
        auto job = runtime.run_blocking([d, target, from_tray, words = *text, pause = timings.front_pause] {
            auto aim = from_tray ? bring_back(d.desktop, target, pause) : target;
            return d.deliver(aim, words, FocusField::Unknown);
        });
        answer = co_await std::move(job);
    } catch (...) {
        log_line("dictation", "paste last: the typing job was lost");
    }
    if (answer) {
        log_line("dictation", "paste last: typed " + std::to_string(*answer) + " characters");
        co_return;
    }
    const NoticeKind kind = answer.error();
    log_line("dictation", "paste last: not typed (" + log_peer(notice_code(kind)) + ")");
    if (kind.kind == NoticeKind::FocusMoved || kind.kind == NoticeKind::VexoFocused ||
        kind.kind == NoticeKind::TypingFailed)
        pipeline->offer_paste_chip(notice_code(kind), std::nullopt);
}

bool Dictation::cancel_writing() {
    auto& f = *flags_;
    if (!f.words_pending.load() || f.recording.load()) return false;
    f.cancel_requested = true;
    log_line("dictation", "writing cancelled: the words are kept, not typed");
    emit_dictation_phase("cancelled", std::nullopt, "writing_cancelled");
    send_pill_state(Json{{"state", "cancel"}});
    return true;
}

Json dictation_paste_last(Dictation& pipeline) {
    pipeline.paste_last(false);
    return nullptr;
}

Json dictation_cancel_writing(Dictation& pipeline) { return pipeline.cancel_writing(); }

Json dictation_clear_history(Dictation& pipeline) {
    pipeline.history().clear_history();
    pipeline.clear_kept_target();
    return nullptr;
}

}  // namespace vexo
