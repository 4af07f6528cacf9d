/*
 * Tests how each notice kind becomes the pill's state, which words the pill adds to error rows,
 * how the dismiss timer decides each step, and how a running Dictation drives a recording pill.
 * The table tests fix the mapping from a NoticeKind to its notice code, row code, title, dismiss
 * time and body, and which row codes add_pill_words fills with line, act and button. The timer
 * table drives notice_timer_step on its own. The last test shows notices through the pill seam and
 * checks which rows get hidden, and how the shared flags hold_number, recording and notice_shown
 * steer that.
 */
#include <gtest/gtest.h>

#include <thread>

#include "dictation/dictation.hpp"
#include "dictation/notices.hpp"
#include "dictation/ports.hpp"
#include "support/wait.hpp"

using namespace vexo;
using namespace std::chrono_literals;

// The row code can differ from the notice code: Cancelled is notice "cancelled" but row "server",
// and a server kind with an empty name takes "http_" plus its status, as ("", 503) gives
// "http_503". The same name lands on different rows by status: "dictation_plan_unchecked" is row
// "server" at 500 but "signed_out" at 403. The dismiss time follows the row, 7000 for signed_out
// and 4000 for server.
TEST(Notices, CodesRowsAndDismissTimes) {
    struct Case {
        NoticeKind kind;
        const char* notice_code;
        const char* row_code;
        const char* title;
        int dismiss;
    } cases[] = {
        {NoticeKind::NoMic, "no_mic", "no_mic", "No microphone", 4000},
        {NoticeKind::DiskFull, "disk_full", "disk_full", "Your disk is full", 7000},
        {NoticeKind::DiskFullCopied, "disk_full_copied", "disk_full_copied", "Your disk is full", 7000},
        {NoticeKind::MicBlocked, "mic_blocked", "mic_blocked", "The microphone is blocked", 7000},
        {NoticeKind::NothingHeard, "nothing_heard", "nothing_heard", "Nothing heard", 4000},
        {NoticeKind::MicDead, "mic_dead", "mic_dead", "Vorlo can't hear your microphone", 7000},
        {NoticeKind::Offline, "offline", "offline", "Vorlo could not be reached", 4000},
        {NoticeKind::SignedOut, "signed_out", "signed_out", "Sign in to dictate", 7000},
        {NoticeKind::ClipboardTaken, "clipboard_taken", "clipboard_taken", "Your words were not pasted", 4000},
        {NoticeKind::AppBusy, "app_busy", "app_busy", "The app did not answer", 7000},
        {NoticeKind::Cancelled, "cancelled", "server", "Stopped", 4000},
        {NoticeKind::server("", 503), "http_503", "server", "Could not turn speech into text", 4000},
        {NoticeKind::server("dictation_words_used", 402), "dictation_words_used", "out_of_words", "Out of words", 7000},
        {NoticeKind::server("dictation_plan_unchecked", 500), "dictation_plan_unchecked", "server",
         "Could not check your plan", 4000},
        {NoticeKind::server("dictation_plan_unchecked", 403), "dictation_plan_unchecked", "signed_out",
         "Could not check your plan", 7000},
        {NoticeKind::server("rate_limited", 402), "rate_limited", "budget_exceeded", "Dictation is paused", 4000},
        {NoticeKind::server("x", 409), "x", "no_model", "Dictation is not set up yet", 4000},
        {NoticeKind::server("", 429), "http_429", "rate_limited", "Dictation is resting for a minute", 4000},
        {NoticeKind::server("too_long", 500), "too_long", "too_long", "That was too long", 4000},
        {NoticeKind::server("", 401), "http_401", "signed_out", "Sign in to dictate", 7000},
        {NoticeKind::server("", 413), "http_413", "too_long", "That was too long", 4000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notice_code(c.kind), c.notice_code);
        // The word count 0 and the empty text do not show in any error row checked here.
        auto s = notice_state(c.kind, 0, "");
        EXPECT_EQ(s["state"], "error") << c.notice_code;
        EXPECT_EQ(s["code"], c.row_code) << c.notice_code;
        EXPECT_EQ(s["title"], c.title) << c.notice_code;
        EXPECT_EQ(s["dismissMs"], c.dismiss) << c.notice_code;
        // Every error row must carry some body text, whatever its code.
        EXPECT_FALSE(s["body"].get<std::string>().empty());
    }
    EXPECT_EQ(notice_state(NoticeKind::server("", 401), 0, "")["body"],
              "Your Vorlo session could not be used for dictation, so your words were not sent. Sign in again from the "
              "Vorlo tray icon, then try again.");
    // SavedOffline is a note rather than an error: a fixed 3200 ms, with no code or title.
    EXPECT_EQ(notice_state(NoticeKind::SavedOffline, 0, ""),
              (Json{{"state", "note"}, {"text", "Offline · saving your words"}, {"hold", false}, {"ms", 3200}}));
    // FocusMoved reports a finished dictation: the second argument shows up as its word count.
    EXPECT_EQ(notice_state(NoticeKind::FocusMoved, 5, ""),
              (Json{{"state", "done"}, {"how", "copied"}, {"words", 5}, {"dismissMs", 4000}}));
    // SecureField carries the third argument back as the row's text, for the user to see.
    auto secure = notice_state(NoticeKind::SecureField, 2, "my secret");
    EXPECT_EQ(secure["how"], "shown");
    EXPECT_EQ(secure["text"], "my secret");
    EXPECT_EQ(secure["dismissMs"], 7000);
    // notice_dismiss_ms takes a row code, not a NoticeKind.
    EXPECT_EQ(notice_dismiss_ms("out_of_words"), 7000);
    EXPECT_EQ(notice_dismiss_ms("secure_field"), 7000);
    EXPECT_EQ(notice_dismiss_ms("rate_limited"), 4000);
    // Server kinds compare equal only when both the name and the status match.
    EXPECT_TRUE(NoticeKind::server("a", 500) == NoticeKind::server("a", 500));
    EXPECT_FALSE(NoticeKind::server("a", 500) == NoticeKind::server("a", 502));
    EXPECT_TRUE(NoticeKind(NoticeKind::Offline) == NoticeKind(NoticeKind::Offline));
}

// The pill's short line and button for each error code, as the pill page draws them; the state a
// notice leaves with carries them (a code with none says its title).
TEST(Notices, PillWordsByCodeGoOutWithTheState) {
    // A null line means add_pill_words must leave the state exactly as notice_state built it.
    struct Case {
        NoticeKind kind;
        const char* line;  // none: no words of its own
        const char* act;
        const char* button;
    } cases[] = {
        {NoticeKind::NoMic, "No microphone found", "retry", "Try again"},
        {NoticeKind::MicBlocked, "The microphone is blocked for Vorlo", "mic_settings", "Open settings"},
        {NoticeKind::NothingHeard, "Didn't catch that", "retry", "Try again"},
        {NoticeKind::MicDead, "Vorlo can't hear your microphone", "mic_check", "Check microphone"},
        {NoticeKind::Offline, "Vorlo could not be reached just now", "retry", "Try again"},
        {NoticeKind::SignedOut, "Sign in to dictate", "signin", "Sign in"},
        {NoticeKind::ClipboardTaken, "Not pasted. Paste last dictation puts it in", "dismiss", "OK"},
        {NoticeKind::AppBusy, "App busy: on the clipboard, paste it yourself", "dismiss", "OK"},
        {NoticeKind::MicLost, nullptr, nullptr, nullptr},
        // Never "Try again" on a full disk: the next dictation would be lost the same way.
        {NoticeKind::DiskFull, "Your disk is full. Free some space, then try again", "dismiss", "OK"},
        {NoticeKind::DiskFullCopied,
         "Disk full: your words are on the clipboard. Free some space first", "dismiss", "OK"},
        {NoticeKind::Cancelled, nullptr, nullptr, nullptr},
        {NoticeKind::server("", 503), nullptr, nullptr, nullptr},
        {NoticeKind::server("dictation_words_used", 402), "Out of words", "upgrade", "Upgrade"},
        {NoticeKind::server("x", 409), "Dictation is not set up. Ask your admin", "dismiss", "OK"},
        {NoticeKind::server("", 402), "Dictation is paused. Ask your admin", "dismiss", "OK"},
        {NoticeKind::server("", 429), "Dictation is resting for a minute", "dismiss", "OK"},
        {NoticeKind::server("", 413), "Too long. Say it in shorter parts", "retry", "Try again"},
        // A notice that shows as another's row says that row's words.
        {NoticeKind::server("", 401), "Sign in to dictate", "signin", "Sign in"},
        {NoticeKind::server("dictation_plan_unchecked", 403), "Sign in to dictate", "signin", "Sign in"},
        {NoticeKind::server("dictation_plan_unchecked", 402), "Dictation is paused. Ask your admin", "dismiss", "OK"},
        {NoticeKind::server("dictation_plan_unchecked", 500), nullptr, nullptr, nullptr},
    };
    // Each state is compared with a copy taken before add_pill_words, so the only change allowed
    // is the three keys line, act and button.
    for (const auto& c : cases) {
        const std::string name = notice_code(c.kind);
        Json state = notice_state(c.kind, 0, "");
        const Json bare = state;
        add_pill_words(state);
        // The kinds with no words all show as row "server" (Cancelled, 503, plan_unchecked at 500)
        // or as MicLost. Words are looked up by row code, which is why 401 and plan_unchecked at
        // 403 both get the signed_out words.
        if (!c.line) {
            EXPECT_EQ(state, bare) << name;
            continue;
        }
        Json expected = bare;
        expected["line"] = c.line;
        expected["act"] = c.act;
        expected["button"] = c.button;
        EXPECT_EQ(state, expected) << name;
    }
    // Only error rows are given words; anything else leaves as it is.
    for (Json other : {notice_state(NoticeKind::SecureField, 1, "x"), notice_state(NoticeKind::SavedSlow, 0, ""),
                       Json{{"state", "error"}, {"code", 7}}, Json{{"state", 1}, {"code", "no_mic"}}, Json::array()}) {
        // Left untouched here: non-error states, an error whose code is a number, a state whose
        // "state" is not a string, and a JSON array.
        const Json before = other;
        add_pill_words(other);
        EXPECT_EQ(other, before);
    }
    // The codes with words of their own, each once (the page tests draw them).
    std::vector<std::string> codes;
    // The order is checked exactly, so a new pill row means changing this list too.
    for (const auto& row : notice_pill_rows()) codes.emplace_back(row.first);
    EXPECT_EQ(codes, (std::vector<std::string>{"no_mic", "mic_blocked", "nothing_heard", "mic_dead", "offline",
                                               "disk_full", "disk_full_copied", "signed_out", "secure_field",
                                               "app_busy", "clipboard_taken", "no_model", "out_of_words",
                                               "budget_exceeded", "rate_limited", "too_long"}));
}

// The timer was started for row 1 and hold 5. Each step not held takes 100 ms off, so 4000 becomes
// 3900, and at 100 left the step is Hide with 0. A newer row or a dismissed one ends the timer
// quietly. A new hold or recording ends it with EndClear.
TEST(Notices, TimerStepTable) {
    using A = NoticeTimerStep::Action;
    struct Case {
        std::uint64_t current_row;
        bool shown, held;
        std::uint64_t current_hold;
        bool rec;
        int remaining;
        A action;
        int after;
    } cases[] = {
        {1, true, false, 5, false, 4000, A::Continue, 3900},
        {1, true, true, 5, false, 4000, A::Continue, 4000},  // the pointer rests on the row
        {1, true, false, 5, false, 100, A::Hide, 0},
        {2, true, false, 5, false, 4000, A::End, 4000},      // a newer row
        {1, false, false, 5, false, 4000, A::End, 4000},     // dismissed
        {1, true, false, 6, false, 4000, A::EndClear, 4000}, // a new hold took the pill
        {1, true, false, 5, true, 4000, A::EndClear, 4000},
    };
    // The remaining time is checked only for Continue and Hide, the actions that keep or use it.
    for (const auto& c : cases) {
        auto s = notice_timer_step(1, 5, c.remaining, c.current_row, c.shown, c.held, c.current_hold, c.rec);
        EXPECT_EQ(s.action, c.action);
        if (c.action == A::Continue || c.action == A::Hide) {
            EXPECT_EQ(s.remaining, c.after);
        }
    }
}

namespace {
void wait_for_states(RecordingPill& pill, std::size_t n) {
    // At least n, not exactly n: extra states show up later as a size mismatch.
    EXPECT_TRUE(testsupport::eventually([&] { return pill.states().size() >= n; }));
}
}  // namespace

TEST(Notices, ANewerRowWinsAndOnlyItHides) {
    // A 1 ms notice step lets a 4000 ms row run out within the test.
    HoldPorts ports;
    ports.notice_step = 1ms;
    auto dictation = Dictation::create(ports);
    auto& flags = *dictation->flags;
    auto& pill = recording_pill();
    pill.clear();
    install_pill_seam(pill.seam());
    // The hold matches the one the notices are shown for, and recording is off, so the timer does
    // not end with EndClear.
    flags.hold_number = 40;
    flags.recording = false;
    dictation->notices->show_notice(NoticeKind::Offline, 40);
    // The offline row's timer sees the newer row and ends without hiding. Only the 503 row's timer
    // sends a hide, which gives exactly three states.
    dictation->notices->show_notice(NoticeKind::server("", 503), 40);
    wait_for_states(pill, 3);
    // The pause gives the superseded timer time to send a stray hide, which the size check would
    // then catch.
    std::this_thread::sleep_for(50ms);
    auto states = pill.states();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0]["code"], "offline");
    EXPECT_EQ(states[1]["code"], "server");
    EXPECT_EQ(states[2], (Json{{"state", "hide"}}));
    // Sending the hide also clears notice_shown.
    EXPECT_FALSE(flags.notice_shown.load());

    // A new hold takes the pill: the row's timer ends without hiding.
    pill.clear();
    dictation->notices->show_notice(NoticeKind::MicDead, 40);
    // Changing hold_number after the notice is shown makes its timer end with EndClear. That
    // clears notice_shown but sends no hide, so only the row's own state is recorded.
    flags.hold_number = 41;
    ASSERT_TRUE(testsupport::eventually([&] { return !flags.notice_shown.load(); }));
    EXPECT_EQ(pill.states().size(), 1u);
    EXPECT_FALSE(flags.notice_shown.load());

    // Notes have no timer; show_note hides later only while nothing else took the pill.
    pill.clear();
    // states[0] is SavedSlow's note; the later hide must come from show_note, since notes run no
    // timer.
    dictation->notices->show_notice(NoticeKind::SavedSlow, 41);
    dictation->notices->show_note("Signed in", true);
    wait_for_states(pill, 3);
    states = pill.states();
    ASSERT_EQ(states.size(), 3u);
    // The second argument of show_note shows up as "ok": true, next to the same 3200 ms as the
    // other notes.
    EXPECT_EQ(states[1], (Json{{"state", "note"}, {"text", "Signed in"}, {"hold", false}, {"ms", 3200}, {"ok", true}}));
    EXPECT_EQ(states[2], (Json{{"state", "hide"}}));
}
