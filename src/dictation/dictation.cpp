// The pipeline object's own members: its notices and notes on the pill, the open hold's live
// words, and paste-last's keys and ports. The hold's start and end are hold.cpp's, the finish's
// ports finish.cpp's.
#include "dictation/dictation.hpp"

#include <thread>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "dictation/paste_last.hpp"
#include "dictation/ports.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/service.hpp"

namespace vexo {
namespace {

bool settings_records_keys(const hotkeys::Hotkeys* engine) { return engine && engine->chord_recording(); }

}  // namespace

// The timer holds the pipeline only while it looks at it: a pipeline that is gone hides nothing.
void Dictation::notice_timer(std::weak_ptr<Dictation> pipeline, std::uint64_t n, std::uint64_t h, int r) {
    for (;;) {
        std::chrono::milliseconds step_length{};
        if (auto self = pipeline.lock()) step_length = self->ports_.notice_step;
        else return;
        std::this_thread::sleep_for(step_length);
        auto self = pipeline.lock();
        if (!self) return;
        auto& f = *self->flags_;
        auto step = notice_timer_step(n, h, r, f.notice_number.load(), f.notice_shown.load(), f.notice_held.load(),
                                      f.hold_number.load(), f.recording.load());
        switch (step.action) {
            case NoticeTimerStep::Action::Continue:
                r = step.remaining;
                continue;
            case NoticeTimerStep::Action::End:
                return;
            case NoticeTimerStep::Action::EndClear:
                f.notice_shown = false;
                return;
            case NoticeTimerStep::Action::Hide:
                f.notice_shown = false;
                hide_pill();
                return;
        }
    }
}

void Dictation::show_notice(const NoticeKind& kind, std::uint64_t hold) {
    auto& f = *flags_;
    std::string secure;
    if (kind.kind == NoticeKind::SecureField) secure = finish_ports().take_secure_field_words().value_or("");
    Json state = notice_state(kind, f.last_word_count.load(), secure);
    send_pill_state(state);
    if (state["state"] == "note") return;
    f.notice_shown = true;
    f.notice_held = false;
    std::uint64_t n = f.notice_number.fetch_add(1) + 1;
    int ms = 4000;
    if (auto it = state.find("dismissMs"); it != state.end()) {
        if (auto v = json_i64(*it); v && *v >= 0 && *v <= INT32_MAX) ms = int(*v);
    }
    std::thread([pipeline = weak_from_this(), n, hold, ms] { notice_timer(pipeline, n, hold, ms); }).detach();
}

void Dictation::show_note(const std::string& text, bool ok) {
    std::uint64_t h = flags_->hold_number.load();
    Json note{{"state", "note"}, {"text", text}, {"hold", false}, {"ms", 3200}, {"ok", ok}};
    show_pill_for_hold(note, foreground_target(), h);
    std::thread([pipeline = weak_from_this(), wait = ports_.notice_step * 36, h] {
        std::this_thread::sleep_for(wait);
        auto self = pipeline.lock();
        if (!self) return;
        auto& f = self->flags();
        if (f.hold_number.load() == h && !f.recording.load() && !f.words_pending.load()) hide_pill();
    }).detach();
}

void Dictation::show_partial_words(const std::string& text, bool polished) {
    // A polish that lands after the release goes to the caret only: the pill shows "typing" then.
    if (!(polished && !flags_->recording.load())) send_pill_state(Json{{"state", "partial"}, {"text", text}});
    if (trim(text).empty()) return;
    if (!flags_->words_came_back.exchange(true)) {
        auto down = flags_->key_down_at();
        auto ms = down ? std::chrono::duration_cast<std::chrono::milliseconds>(PillClock::now() - *down).count() : 0;
        log_line("dictation", "first words " + std::to_string(ms) + " ms after the key");
    }
    show_ghost_words(text, polished);
}

TextSink Dictation::hold_text_sink(std::uint64_t hold) {
    // The live session may outlive the pipeline that attached the hold (it is parked, or its
    // keeper is still closing it).
    return [pipeline = weak_from_this(), hold](const std::string& text, bool polished) {
        auto self = pipeline.lock();
        // Words that arrive once a newer hold has begun belong to nobody.
        if (!self || self->flags().hold_number.load() != hold) return;
        self->show_partial_words(text, polished);
    };
}

void Dictation::on_paste_last_key(hotkeys::KeyChange change) {
    const bool released = change == hotkeys::KeyChange::Released;
    const bool recording_keys = settings_records_keys(hotkeys());
    log_line("hotkeys", std::string("paste last ") + (released ? "let go" : "pressed") +
                            (recording_keys ? " (ignored: Settings is recording keys)" : ""));
    if (recording_keys || released) return;
    paste_last(PasteFrom::Keys);
}

void Dictation::paste_last(PasteFrom from) {
    const bool from_tray = from == PasteFrom::Tray;
    log_line("dictation", std::string("paste last: asked (") + (from_tray ? "from the tray" : "by its keys") + ")");
    finish_runtime().spawn(paste_last_task(paste_last_ports(), from));
}

PasteLastPorts Dictation::paste_last_ports() {
    PasteLastPorts p;
    p.finish = finish_ports();
    p.timings = finish_timings_;
    // The paste keeps the pipeline while it runs.
    auto self = shared_from_this();
    p.recording = [self] { return self->flags().recording.load(); };
    p.show_note = [self](const std::string& text, bool ok) { self->show_note(text, ok); };
    p.take_kept_target = [self] { return self->take_kept_target(); };
    p.offer_paste_chip = [self](const std::string& reason, std::optional<TargetWindow> target) {
        self->offer_paste_chip(reason, target);
    };
    return p;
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

}  // namespace vexo
