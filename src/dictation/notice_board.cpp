/*
 * Shows pill notices and runs their dismiss timers on detached threads that hold the board only
 * through a weak pointer. `show_notice` builds a row's state, sends it and, unless it is a note,
 * marks the row shown and not held in the shared flags, takes a new row number and starts
 * `run_timer`. Each timer step asks `notice_timer_step` whether to keep counting, stop, clear the
 * shown flag or hide the pill. `show_note` hides its note after 36 steps unless the pill moved on.
 */
#include "dictation/notice_board.hpp"

#include <thread>

#include "dictation/ports.hpp"

namespace vexo {

void NoticeBoard::run_timer(std::weak_ptr<NoticeBoard> board, std::uint64_t n, std::uint64_t h, int r) {
    for (;;) {
        std::chrono::milliseconds step_length{};
        // The board is locked only to read the step and is released before sleeping, so a sleeping
        // timer never keeps it alive.
        if (auto self = board.lock()) step_length = self->ports_.step;
        else return;
        std::this_thread::sleep_for(step_length);
        auto self = board.lock();
        if (!self) return;
        auto& f = *self->ports_.flags;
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

void NoticeBoard::show_notice(const NoticeKind& kind, std::uint64_t hold) {
    auto& f = *ports_.flags;
    std::string secure;
    if (kind.kind == NoticeKind::SecureField) secure = ports_.take_secure_field_words().value_or("");
    Json state = notice_state(kind, f.last_word_count.load(), secure);
    send_pill_state(state);
    // A note carries its own time, so it leaves the row flags alone and starts no timer.
    if (state["state"] == "note") return;
    f.notice_shown = true;
    f.notice_held = false;
    // `fetch_add` returns the old value, so adding one gives this row's own number. An older row's
    // timer then sees a different current number and ends.
    std::uint64_t n = f.notice_number.fetch_add(1) + 1;
    int ms = 4000;
    if (auto it = state.find("dismissMs"); it != state.end()) {
        // A missing, negative or oversized value keeps 4000 ms. A value of 0 hides the row at the
        // first unheld step.
        if (auto v = json_i64(*it); v && *v >= 0 && *v <= INT32_MAX) ms = int(*v);
    }
    std::thread([board = weak_from_this(), n, hold, ms] { run_timer(board, n, hold, ms); }).detach();
}

void NoticeBoard::replace_with_notice(const NoticeKind& kind, std::uint64_t hold) {
    ports_.show_pill_for_hold(Json{{"state", "hide"}}, ports_.foreground(), hold);
    show_notice(kind, hold);
}

void NoticeBoard::show_note(const std::string& text, bool ok) {
    std::uint64_t h = ports_.flags->hold_number.load();
    Json note{{"state", "note"}, {"text", text}, {"hold", false}, {"ms", 3200}, {"ok", ok}};
    ports_.show_pill_for_hold(note, ports_.foreground(), h);
    // With the default 100 ms step this waits 3.6 s.
    std::thread([board = weak_from_this(), wait = ports_.step * 36, h] {
        std::this_thread::sleep_for(wait);
        auto self = board.lock();
        if (!self) return;
        auto& f = *self->ports_.flags;
        if (f.hold_number.load() == h && !f.recording.load() && !f.words_pending.load()) hide_pill();
    }).detach();
}

}  // namespace vexo
