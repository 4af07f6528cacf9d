#include "finish_fixture.hpp"

#include "base/unicode.hpp"
#include "dictation/live_protocol.hpp"

namespace vexo::testing {
namespace {

std::string reason_of(const LiveWait& wait) { return wait ? "words: " + *wait : wait.error(); }

TEST(LiveWait, AnswerTable) {
    struct Case {
        bool failed;
        std::string error, text;
        bool done, ready;
        std::string expected;
    } cases[] = {
        {true, "reset by peer", "some words", true, true, "the stream broke: reset by peer"},
        {false, "", "", true, true, "no words came live"},
        {false, "", "Hello there.", true, false, "words: Hello there."},
        {false, "", "Hello there", false, true, "words: Hello there"},  // not final, typed as they stand
        {false, "", "Hello", false, false, "the model was not ready 400 ms after release"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reason_of(live_wait_answer(c.failed, c.error, c.text, c.done, c.ready, 400)), c.expected) << c.expected;

    EXPECT_EQ(unusable_reason(nullptr), "no live session");
    LiveSession never(kDesktopDictation);
    EXPECT_EQ(unusable_reason(&never), "the live socket never opened");
    set_live_error(never, "handshake refused");
    EXPECT_EQ(unusable_reason(&never), "the stream broke: handshake refused");
}

TEST(Polish, AnswerTable) {
    EXPECT_EQ(polish_answer(false, "Hello, there.", "hello there"), std::nullopt);
    EXPECT_EQ(polish_answer(true, "Hello, there.", "hello there"), (PolishAnswer{"Hello, there.", "changed"}));
    EXPECT_EQ(polish_answer(true, "hello there", "hello there"), (PolishAnswer{"hello there", "nothing to change"}));
    EXPECT_EQ(polish_answer(true, "  ", "hello there"), (PolishAnswer{"hello there", "nothing to change"}));
}

TEST(UploadWatch, StepTable) {
    FinishTimings t;
    struct Case {
        int waited_ms;
        bool latest, note_sent;
        UploadWatchStep expected;
    } cases[] = {
        {50, true, false, UploadWatchStep::Wait},      {2999, true, false, UploadWatchStep::Wait},
        {3000, true, false, UploadWatchStep::Note},    {3000, true, true, UploadWatchStep::Wait},
        {7999, true, true, UploadWatchStep::Wait},     {7999, true, false, UploadWatchStep::Note},
        {8000, true, true, UploadWatchStep::GiveUp},   {50, false, false, UploadWatchStep::GiveUp},
        {4000, false, true, UploadWatchStep::GiveUp},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upload_watch_step(milliseconds(c.waited_ms), c.latest, c.note_sent, t), c.expected) << c.waited_ms;
}

class Finish : public FinishTest {};

// The words fly from the pill to the caret only when none were shown there during the hold; words
// already shown are typed without asking whether the layer draws (a question to a display server
// then busy drawing those words).
TEST_F(Finish, TheWordsFlyToTheCaretOnlyWhenNoneWereShownThere) {
    struct Case {
        bool ghost_shown;
        std::size_t questions, flights;
    } cases[] = {{true, 0, 0}, {false, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ghost_shown ? "words shown" : "none shown");
        std::atomic<std::size_t> questions{0};
        std::vector<Json> sent;
        std::mutex lock;
        pipeline_ports.surfaces.fx_enabled = [&] { return ++questions, true; };
        pipeline_ports.surfaces.send_fx = [&](const Json& fx) {
            std::lock_guard guard(lock);
            sent.push_back(fx);
        };
        pipeline_ports.surfaces.caret_anchor = [] { return std::optional<ScreenPoint>(ScreenPoint{10, 20}); };
        pipeline_ports.surfaces.flight_origin = [] { return std::optional<ScreenPoint>(ScreenPoint{960, 1004}); };
        remake_pipeline();
        flags().ghost_shown = c.ghost_shown;
        auto window = desk.app("notepad.exe");
        finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Live words here.", true), desk.target(window)));
        EXPECT_EQ(desk.desk.text_of(window), "Live words here.");
        EXPECT_EQ(questions.load(), c.questions);
        std::lock_guard guard(lock);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Json& fx) { return fx["type"] == "fly"; }),
                  std::ptrdiff_t(c.flights));
    }
    pipeline_ports.surfaces = {};
    remake_pipeline();
}

// Which road each hold takes, and what it types.
TEST_F(Finish, RoadTable) {
    struct Case {
        const char* name;
        std::function<LiveSessionPtr()> live;
        std::string path_line;  // the start of the "path" log line
        std::string typed;
    } cases[] = {
        {"no session", [] { return nullptr; }, "[dictation] path upload because no live session (", "Uploaded words."},
        {"never connected", [] { return live_session(false, false, "", false); },
         "[dictation] path upload because the live socket never opened (", "Uploaded words."},
        {"failed",
         [] {
             auto live = live_session(true, true, "half", false);
             live->failed = true;
             set_live_error(*live, "reset by peer");
             return live;
         },
         "[dictation] path upload because the stream broke: reset by peer (", "Uploaded words."},
        {"never ready", [] { return live_session(true, false, "early words", false); },
         "[dictation] path upload because the model was not ready ", "Uploaded words."},
        {"words", [] { return live_session(true, true, "Live words here.", true); }, "[dictation] path live (0 reconnects, ",
         "Live words here."},
        {"words not final", [] { return live_session(true, true, "Live words so far", false); },
         "[dictation] path live (0 reconnects, ", "Live words so far"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = desk.app("notepad.exe");
        auto live = c.live();
        const std::size_t uploads = upload->calls();
        finish(make_hold({0.2, 0.8, 0.2}, live, desk.target(window)));
        EXPECT_EQ(desk.desk.text_of(window), c.typed);
        EXPECT_EQ(upload->calls() - uploads, c.typed == "Uploaded words." ? 1u : 0u);
        EXPECT_TRUE(desk.log.mentions(c.path_line));
        if (live) {
            EXPECT_TRUE(live->hold_ended.load());
        }
        EXPECT_FALSE(flags().words_pending.load());
        EXPECT_EQ(last_pill_state(), (Json{{"state", "done"}, {"how", "typed"}, {"words", count_words(c.typed)}}));
    }
    EXPECT_TRUE(desk.log.mentions("[dictation] live words not final "));
    EXPECT_TRUE(desk.log.mentions("ms after release (waited up to 200 ms: begun at release)"));
}

TEST_F(Finish, TheModelNotReadyIsWaitedForOnlyBriefly) {
    change_timings([](FinishTimings& t) {
        t.live_bound_unready = 100ms;
        t.live_bound_ready = 10s;
    });
    auto window = desk.app("notepad.exe");
    finish(make_hold({0.2, 0.8, 0.2}, live_session(true, false, "early words", false), desk.target(window)));
    // The unready bound, not the ready one, ended the wait.
    bool found = false;
    for (auto& line : desk.log.lines()) {
        auto at = line.find("the model was not ready ");
        if (at == std::string::npos) continue;
        found = true;
        EXPECT_LT(std::stoul(line.substr(at + 24)), 5000u) << line;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(desk.desk.text_of(window), "Uploaded words.");
}

TEST_F(Finish, PolishWaitTable) {
    struct Case {
        const char* name;
        bool coming, done, closed;
        std::optional<std::string> polished;
        PolishAnswer expected;
    } cases[] = {
        {"not asked", false, true, false, "Raw words, here.", {"raw words here", "not asked"}},
        {"changed", true, true, false, "Raw words, here.", {"Raw words, here.", "changed"}},
        {"nothing to change", true, true, false, "raw words here", {"raw words here", "nothing to change"}},
        {"blank polish", true, true, false, "  ", {"raw words here", "nothing to change"}},
        {"not in time", true, false, false, std::nullopt, {"raw words here", "not in time"}},
        {"socket closed", true, false, true, std::nullopt, {"raw words here", "not in time"}},
    };
    for (auto& c : cases) {
        auto live = live_session(true, true, "raw words here", true);
        live->closed = c.closed;
        {
            std::lock_guard guard(live->words_lock);
            live->words.polish_coming = c.coming;
            live->words.polish_done = c.done;
            live->words.polished = c.polished;
        }
        const auto started = FinishClock::now();
        const milliseconds bound = c.closed ? milliseconds(10s) : milliseconds(100ms);
        auto answer = finish_runtime().block_on(await_polish("raw words here", bound, live, dictation->finish->finish_timings().polish_poll));
        EXPECT_EQ(answer, c.expected) << c.name;
        if (c.closed) {
            EXPECT_LT(FinishClock::now() - started, 5s) << "a closed socket is not waited for";
        }
    }
}

// The polish decision of the live road: what it waits for, and how long.
TEST_F(Finish, PolishDecisionTable) {
    struct Case {
        const char* name;
        bool polish_pref, early, names;
        std::string label, typed, bound;
    } cases[] = {
        {"begun at release", true, false, false, "not in time", "raw words here", "200 ms: begun at release"},
        {"begun at the last pause", true, true, false, "not in time", "raw words here", "80 ms: begun at the last pause"},
        {"off", false, false, false, "off", "kept raw words here", "200 ms: begun at release"},
        {"off but names", false, false, true, "not in time", "kept raw words here", "200 ms: begun at release"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto prefs = lock_prefs();
            Prefs p = default_prefs();
            p.polish = c.polish_pref;
            prefs.value = p;
        }
        recording_pill().clear();
        auto window = desk.app("notepad.exe");
        auto live = live_session(true, true, "raw words here", true);
        {
            std::lock_guard guard(live->words_lock);
            live->words.committed = c.polish_pref ? "" : "kept";
            live->words.polish_coming = true;
            live->words.polish_early = c.early;
            live->words.names = c.names;
        }
        finish(make_hold({0.2, 0.8, 0.2}, live, desk.target(window)));
        EXPECT_EQ(desk.desk.text_of(window), c.typed);
        EXPECT_TRUE(desk.log.mentions("[dictation] polish before typing: " + c.label + ", ")) << c.label;
        EXPECT_TRUE(desk.log.mentions("(waited up to " + c.bound + ")"));
        EXPECT_EQ(count_states(Json{{"state", "typing"}, {"polishing", true}}), c.polish_pref ? 1u : 0u);
    }
}

TEST_F(Finish, SlowUploadSaysStillWorkingOnceThenKeepsTheClip) {
    change_timings([](FinishTimings& t) {
        t.note_after = 30ms;
        t.give_up_after = 150ms;
    });
    upload->answer.reset();  // never answers
    auto window = desk.app("notepad.exe");
    finish(make_hold({0.2, 0.8, 0.2}, nullptr, desk.target(window)));
    EXPECT_EQ(count_states(Json{{"state", "note"}, {"text", "Still working\u2026"}, {"hold", true}}), 1u);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], upload->wavs[0]);  // the same WAV, not rebuilt
    EXPECT_TRUE(desk.log.mentions("ms (too slow): the clip is kept and sent again behind"));
    EXPECT_TRUE(desk.log.has("[dictation] failed: saved_slow\n"));
    EXPECT_EQ(last_pill_state(), notice_state(NoticeKind::SavedSlow, 0, ""));
    EXPECT_FALSE(flags().upload_in_flight.load());
    EXPECT_EQ(desk.desk.text_of(window), "");

    // Not kept: the answer is waited for until the delivery's deadline, then the Offline notice.
    change_timings([](FinishTimings& t) { t.delivery_deadline = 400ms; });
    saving_works = false;
    finish(make_hold({0.2, 0.8, 0.2}, nullptr, desk.target(window)));
    EXPECT_TRUE(desk.log.mentions("the answer is waited for"));
    EXPECT_TRUE(desk.log.has("[dictation] failed: offline\n"));
    EXPECT_EQ(phases().back(), "error");
}

TEST_F(Finish, ANewerHoldTakesOverAWaitingUpload) {
    upload->answer.reset();
    auto running = finish_async(make_hold({0.2, 0.8, 0.2}));
    upload->wait_calls(1);
    ++flags().hold_number;  // a new hold began
    running.get();
    EXPECT_TRUE(desk.log.mentions("ms (a new hold started): the clip is kept and sent again behind"));
    EXPECT_TRUE(desk.log.mentions("[dictation] the earlier hold's words are kept and follow (1500 ms held)"));
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(count_states(Json{{"state", "note"}}), 0u);  // the newer hold owns the pill
    EXPECT_TRUE(flags().words_pending.load());  // the finish of an older hold leaves the flag to the newer one
}

TEST_F(Finish, AnUploadAnsweredDuringANewerHoldIsNotTyped) {
    // The answer comes within the watch's tick, before it notices the newer hold.
    change_timings([](FinishTimings& t) { t.watch_tick = std::chrono::hours(1); });
    upload->gate = std::make_shared<WakeUp>();
    auto window = desk.app("notepad.exe");
    auto running = finish_async(make_hold({0.2, 0.8, 0.2}, nullptr, desk.target(window)));
    upload->wait_calls(1);
    ++flags().hold_number;
    flags().recording = true;  // the person holds the keys again
    upload->gate->wake();
    running.get();
    flags().recording = false;
    EXPECT_EQ(desk.desk.text_of(window), "");
    EXPECT_EQ(wait_history(1), std::vector<std::string>{"Uploaded words."});
    auto chips = events("dictation:not-typed");
    ASSERT_EQ(chips.size(), 1u);
    EXPECT_EQ(chips[0]["reason"], "newer_hold");
}

TEST_F(Finish, UploadAnswersTable) {
    const std::string kept_note = "The service is busy \u00b7 your words are kept and will be sent";
    const char* const waiting_note =
        "The service asks for a wait \u00b7 your words are kept, sent and copied after it, or sent from the tray";
    const auto refused_with_wait = [](const char* code, std::uint16_t status, std::uint32_t seconds) {
        auto refusal = NoticeKind::server(code, status);
        refusal.retry_after_s = seconds;
        return refusal;
    };
    struct Case {
        UploadOutcome answer;
        bool saving;
        std::string failed_line;  // empty: a quiet hold
        bool offline_after;
        bool kept;  // the clip is in the offline queue afterwards
        const char* note = nullptr;  // the pill's note, when not the one of a refusal for now
    } cases[] = {
        {NoticeKind(NoticeKind::Offline), true, "[dictation] failed: saved_offline\n", true, true},
        {NoticeKind(NoticeKind::Offline), false, "[dictation] failed: offline\n", false, false},
        {NoticeKind(NoticeKind::SignedOut), true, "[dictation] failed: signed_out\n", false, false},
        // Refusals that pass by themselves, whatever the body says: the clip goes out later and
        // the pill says the words will come, so nobody dictates them twice.
        {NoticeKind::server("rate_limited", 429), true, "[dictation] failed: saved_refused\n", false, true},
        {NoticeKind::server("", 500), true, "[dictation] failed: saved_refused\n", false, true},
        {NoticeKind::server("", 503), true, "[dictation] failed: saved_refused\n", false, true},
        {NoticeKind::server("unavailable", 503), true, "[dictation] failed: saved_refused\n", false, true},
        // A wait the service asks for that outlasts the time the words can be typed in: the
        // note says they come later, and how.
        {refused_with_wait("unavailable", 503, 3600), true, "[dictation] failed: saved_waiting\n", false, true,
         waiting_note},
        {refused_with_wait("rate_limited", 429, 3600), true, "[dictation] failed: saved_waiting\n", false, true,
         waiting_note},
        {refused_with_wait("rate_limited", 429, 60), true, "[dictation] failed: saved_refused\n", false, true},
        // One that cannot be kept is said as the service said it.
        {NoticeKind::server("", 503), false, "[dictation] failed: " + notice_code(NoticeKind::server("", 503)) + "\n",
         false, false},
        // A refusal that will not pass is not sent again.
        {NoticeKind::server("quota_exceeded", 403), true,
         "[dictation] failed: " + notice_code(NoticeKind::server("quota_exceeded", 403)) + "\n", false, false},
        {UploadText{"   ", "m"}, true, "", false, false},
    };
    for (auto& c : cases) {
        online = true;
        saving_works = c.saving;
        saved.clear();
        upload->answer = c.answer;
        forget_tracked();
        finish(make_hold({0.2, 0.8, 0.2}));
        if (c.failed_line.empty()) {
            EXPECT_EQ(last_pill_state(), (Json{{"state", "cancel"}, {"kind", "quiet"}}));
        } else {
            EXPECT_TRUE(desk.log.has(c.failed_line)) << c.failed_line;
            EXPECT_EQ(tracked().back().first, "dictation.failed");
        }
        EXPECT_EQ(online.load(), !c.offline_after);
        EXPECT_EQ(saved.size(), c.kept ? 1u : 0u) << c.failed_line;
        const bool refused_for_now = std::holds_alternative<NoticeKind>(c.answer) &&
                                     std::get<NoticeKind>(c.answer).kind == NoticeKind::Server && c.kept;
        const auto shown = last_pill_state();
        if (c.note)
            EXPECT_EQ(shown.value_or(Json()).value("text", ""), c.note) << c.failed_line;
        else
            EXPECT_EQ(shown && shown->value("text", "") == kept_note, refused_for_now) << c.failed_line << " " << *shown;
        if (c.kept) {
            EXPECT_EQ(saved[0], upload->wavs.back()) << c.failed_line;
        }
    }
}

// A full disk: a clip that cannot be saved for later says so (not "offline"), what was heard live
// goes on the clipboard with the chip's Paste, and a slow upload whose clip cannot be saved is
// waited for instead of dropped.
TEST_F(Finish, AFullDiskIsSaidAndLosesNoWords) {
    const std::string full = "write: the disk is full (os error 28)";
    saving_works = false;
    saving_error = full;

    // Offline, with some words heard live before the live road failed.
    upload->answer = NoticeKind(NoticeKind::Offline);
    auto live = live_session(true, false, "Heard before the fall", false);
    live->failed = true;
    finish(make_hold({0.2, 0.8, 0.2}, live));
    EXPECT_TRUE(desk.log.has("[dictation] failed: disk_full_copied\n"));
    EXPECT_EQ(last_pill_state(), notice_state(NoticeKind::DiskFullCopied, 0, ""));
    EXPECT_EQ((*last_pill_state())["title"], "Your disk is full");
    EXPECT_EQ((*last_pill_state())["code"], "disk_full_copied");
    // The notice says where the words are, and they are there.
    EXPECT_NE((*last_pill_state())["body"].get<std::string>().find("on the clipboard"), std::string::npos);
    EXPECT_EQ(desk.clipboard_text(), "Heard before the fall");
    ASSERT_FALSE(recording_pill().events("dictation:not-typed").empty());
    EXPECT_EQ(recording_pill().events("dictation:not-typed").back()["reason"], "disk_full");
    EXPECT_TRUE(online.load()) << "a full disk is not a lost connection";
    EXPECT_EQ(wait_history(1), std::vector<std::string>{"Heard before the fall"});

    // Only interim words came, and the live socket was replaced before the service went: what
    // the person saw is kept all the same, on the clipboard and in the history.
    history->clear();
    auto interim = live_session(true, false, "", false);
    {
        std::lock_guard guard(interim->words_lock);
        interim->words.text = "Only interim words";
        interim->words.segments = {LiveSegment{"Only interim words", false}};
        LiveAudio audio;
        (void)after_reconnect(interim->words, audio);
    }
    interim->failed = true;
    finish(make_hold({0.2, 0.8, 0.2}, interim));
    EXPECT_TRUE(desk.log.has("[dictation] failed: disk_full_copied\n"));
    EXPECT_EQ(desk.clipboard_text(), "Only interim words");
    EXPECT_EQ(wait_history(1), std::vector<std::string>{"Only interim words"});

    // Nothing was heard before the service went: nothing is on the clipboard, and the notice
    // says only to try again.
    ASSERT_TRUE(desk.priv->copy_words("the person's own words"));
    finish(make_hold({0.2, 0.8, 0.2}));
    EXPECT_TRUE(desk.log.has("[dictation] failed: disk_full\n"));
    EXPECT_EQ(last_pill_state(), notice_state(NoticeKind::DiskFull, 0, ""));
    EXPECT_EQ((*last_pill_state())["body"].get<std::string>().find("clipboard"), std::string::npos);
    EXPECT_EQ(desk.clipboard_text(), "the person's own words");

    // Another reason the clip cannot be kept is still the offline notice.
    saving_error = "the offline store cannot be opened";
    finish(make_hold({0.2, 0.8, 0.2}));
    EXPECT_TRUE(desk.log.has("[dictation] failed: offline\n"));

    // A slow upload: kept waiting for, and its words are typed when they come.
    change_timings([](FinishTimings& t) {
        t.note_after = 30ms;
        t.give_up_after = 150ms;
    });
    saving_error = full;
    upload->gate = std::make_shared<WakeUp>();
    upload->answer = UploadText{"Slow words.", "m"};
    auto window = desk.app("notepad.exe");
    auto running = finish_async(make_hold({0.2, 0.8, 0.2}, nullptr, desk.target(window)));
    EXPECT_TRUE(testsupport::eventually([&] { return desk.log.mentions("the answer is waited for"); }));
    upload->gate->wake();
    running.get();
    EXPECT_EQ(desk.desk.text_of(window), "Slow words.");

    // The words were typed, but the history has no room: the person is told.
    history->refuse(full);
    finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Typed words.", true), desk.target(window)));
    EXPECT_TRUE(recording_pill().wait_for_state([](const Json& s) {
        return s.value("state", "") == "note" && s.value("text", "").starts_with("Your disk is full");
    }));
}

// The microphone went away mid-hold and the keys are still down: nothing is typed, the person's
// clipboard stays theirs, the words are kept for paste-last, and the notice says what happened.
TEST_F(Finish, AMicrophoneLostMidHoldKeepsTheWordsAndSaysSo) {
    for (bool live_road : {true, false}) {
        auto window = desk.app("notepad.exe");
        ASSERT_TRUE(desk.clip.copy_as_program(desk.persons_clipboard()));
        upload->answer = UploadText{"Heard before the loss.", "m"};
        auto hold = make_hold({0.2, 0.8, 0.2}, live_road ? live_session(true, true, "Heard before the loss.", true) : nullptr,
                              desk.target(window));
        hold.mic_lost = true;
        finish(std::move(hold));
        EXPECT_EQ(desk.desk.text_of(window), "") << live_road;
        EXPECT_EQ(desk.clipboard_text(), "the person's own text") << live_road;
        EXPECT_EQ(wait_history(1).back(), "Heard before the loss.") << live_road;
        EXPECT_EQ(last_pill_state(), notice_state(NoticeKind::MicLost, 0, "")) << live_road;
        EXPECT_EQ((*last_pill_state())["title"], "The microphone went away");
        EXPECT_TRUE(desk.log.has("[dictation] failed: mic_lost\n"));
        history->clear();
    }
}

TEST_F(Finish, CancelDuringTheUploadKeepsTheWordsUntyped) {
    upload->gate = std::make_shared<WakeUp>();
    auto window = desk.app("notepad.exe");
    auto running = finish_async(make_hold({0.2, 0.8, 0.2}, nullptr, desk.target(window)));
    upload->wait_calls(1);
    EXPECT_TRUE(dictation->finish->cancel_writing());
    EXPECT_EQ(last_pill_state(), (Json{{"state", "cancel"}}));
    upload->gate->wake();
    running.get();
    EXPECT_EQ(desk.desk.text_of(window), "");
    EXPECT_EQ(wait_history(1), std::vector<std::string>{"Uploaded words."});
    EXPECT_EQ(last_pill_state(), (Json{{"state", "cancel"}}));  // no notice
    auto t = tracked();
    ASSERT_FALSE(t.empty());
    // The stage the finish gives is not among the members an event carries.
    EXPECT_EQ(t.back().second, (Json{{"durationMs", 1500}, {"event", "dictation.failed"}, {"reason", "cancelled"}}));
    EXPECT_FALSE(flags().cancel_requested.load());
    EXPECT_FALSE(dictation->finish->cancel_writing());  // nothing on its way any more
}

TEST_F(Finish, RefusedDeliveriesOfferTheChip) {
    struct Case {
        const char* name;
        std::function<TargetWindow()> setup;  // answers the hold's target
        std::string reason, phase;
        bool copied;
    } cases[] = {
        {"focus moved",
         [&] {
             auto first = desk.app("notepad.exe");
             (void)desk.app("mail.exe");
             return desk.target(first);
         },
         "focus_moved", "copied", true},
        {"own window",
         [&] {
             auto pill = desk.own_window();
             desk.desk.bring_to_front(pill);
             return desk.target(pill);
         },
         "vexo_focused", "copied", true},
        {"password field",
         [&] { return desk.target(desk.app("bank.exe", {}, SimControl{"Edit", 0, UiaAnswer::password})); },
         "secure_field", "shown", false},
        // Busy at the release, it says what its field is only when asked again.
        {"a busy application's password field",
         [&] { return desk.target(desk.app("bank.exe", {}, SimControl{"WebView", 0, UiaAnswer::password, 2})); },
         "secure_field", "shown", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        history->clear();
        dictation->finish->clear_kept_target();
        auto target = c.setup();
        const auto chips_before = events("dictation:not-typed").size();
        const std::string words = std::string("Words for the ") + c.name + ".";
        finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, words, true), target));
        EXPECT_EQ(phases().back(), c.phase);
        EXPECT_EQ(desk.clipboard_text() == words, c.copied);
        auto chips = events("dictation:not-typed");
        EXPECT_EQ(chips.size() - chips_before, c.copied ? 1u : 0u);
        if (c.copied) {
            EXPECT_EQ(chips.back()["reason"], c.reason);
            EXPECT_EQ(dictation->finish->take_kept_target().target, target);
        }
        // Every word heard stays in the history, a password field's too: whatever met them, Paste
        // last dictation or the history brings them back.
        EXPECT_EQ(wait_history(1), std::vector<std::string>{words});
        EXPECT_TRUE(desk.log.has("[dictation] failed: " + c.reason + "\n"));
    }
}

TEST_F(Finish, ALostTypingJobCopiesTheWordsOrSaysTheyWereNotDelivered) {
    change_ports([](FinishPorts& d) {
        d.deliver = [](std::optional<TargetWindow>, std::string_view, FocusField, UnheldWords) -> DeliveryAnswer {
            throw std::runtime_error("the desktop went away");
        };
    });
    finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Lost words.", true)));
    EXPECT_EQ(desk.clipboard_text(), "Lost words.");
    EXPECT_TRUE(desk.log.has("[dictation] failed: typing_failed\n"));
    EXPECT_EQ(phases().back(), "copied");

    change_ports([](FinishPorts& d) {
        d.copy_words = [](std::string_view) -> Result<void> { return fail("the clipboard is busy"); };
    });
    finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Other words.", true)));
    EXPECT_TRUE(desk.log.has("[dictation] failed: not_delivered\n"));
    EXPECT_EQ(phases().back(), "error");
}

TEST_F(Finish, TheDeadlineDropsADeliveryThatHangs) {
    change_timings([](FinishTimings& t) {
        t.delivery_deadline = 100ms;
    });
    auto release = std::make_shared<std::promise<void>>();
    change_ports([gate = release->get_future().share()](FinishPorts& d) {
        d.deliver = [gate](std::optional<TargetWindow>, std::string_view, FocusField, UnheldWords) -> DeliveryAnswer {
            gate.wait();
            return 5u;
        };
    });
    finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Stuck words.", true)));
    release->set_value();
    EXPECT_TRUE(desk.log.mentions("[dictation] delivery gave up after "));
    EXPECT_EQ(desk.clipboard_text(), "Stuck words.");
    EXPECT_TRUE(desk.log.has("[dictation] failed: typing_failed\n"));
}

// The words are in the history before they go to the application: a delivery that hangs (an
// application too busy to read them, the program ended meanwhile) loses none of them.
TEST_F(Finish, TheWordsAreKeptBeforeTheyAreDelivered) {
    auto release = std::make_shared<std::promise<void>>();
    change_ports([gate = release->get_future().share()](FinishPorts& d) {
        d.deliver = [gate](std::optional<TargetWindow>, std::string_view text, FocusField, UnheldWords) -> DeliveryAnswer {
            gate.wait();
            return count_chars(text);
        };
    });
    auto running = finish_async(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Kept first.", true)));
    EXPECT_EQ(wait_history(1), std::vector<std::string>{"Kept first."}) << "not kept while the delivery hangs";
    release->set_value();
    running.get();
    EXPECT_TRUE(desk.log.mentions("[dictation] typed 11 characters"));
    EXPECT_EQ(kept_history(), std::vector<std::string>{"Kept first."}) << "kept once";
}

TEST_F(Finish, QuietEnds) {
    auto live = live_session(true, true, "words", true);
    finish(make_hold({0.2, 0.8, 0.2}, live), false);
    EXPECT_TRUE(live->hold_ended.load());
    EXPECT_TRUE(live->failed.load());
    EXPECT_EQ(last_pill_state(), (Json{{"state", "cancel"}, {"kind", "quiet"}}));
    EXPECT_TRUE(desk.log.has("[dictation] quiet hold (1500 ms, nothing came back): ignored\n"));

    // A clip under 250 ms and no live words: nothing is uploaded.
    finish(make_hold({0.1}));
    EXPECT_EQ(upload->calls(), 0u);
    EXPECT_EQ(phases().back(), "cancelled");
    EXPECT_TRUE(tracked().empty());
}

// The finish asks whether the focus is a password field and hands the answer to the delivery,
// which asks again only when it had to give the focus back to the hold's window.
TEST_F(Finish, TheDesktopIsAskedAboutAPasswordFieldOncePerDelivery) {
    struct Case {
        const char* name;
        std::function<TargetWindow()> setup;
        std::string phase;
        std::size_t questions;
    } cases[] = {
        {"a plain field", [&] { return desk.target(desk.app("notepad.exe")); }, "typed", 1},
        {"a password field",
         [&] { return desk.target(desk.app("bank.exe", {}, SimControl{"WebView", 0, UiaAnswer::password})); },
         "shown", 1},
        {"the pill clicked during the hold",
         [&] {
             auto window = desk.app("notepad.exe");
             desk.desk.bring_to_front(desk.own_window());
             return desk.target(window);
         },
         "typed", 2},
        // Asked again until it answers; the words go in once it says its field is a plain one.
        {"a busy application's field",
         [&] { return desk.target(desk.app("notepad.exe", {}, SimControl{"WebView", 0, UiaAnswer::not_password, 2})); },
         "typed", 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = c.setup();
        const auto before = desk.desk.password_questions();
        finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Asked once.", true), target));
        EXPECT_EQ(phases().back(), c.phase);
        EXPECT_EQ(desk.desk.password_questions() - before, c.questions);
    }
}

// The desktop is asked about the focused field from the release on, while the words are still
// coming; an answer older than the words' hand-over allows is asked for again, so the words go to
// the field the person is in then.
TEST_F(Finish, AnOldLookAtAPasswordFieldIsTakenAgainAtTheHandOver) {
    change_timings([](FinishTimings& t) { t.focus_look_age = 0ms; });
    struct Case {
        const char* name;
        std::function<TargetWindow()> setup;
        std::string phase;
    } cases[] = {
        {"a plain field", [&] { return desk.target(desk.app("notepad.exe")); }, "typed"},
        {"a password field",
         [&] { return desk.target(desk.app("bank.exe", {}, SimControl{"WebView", 0, UiaAnswer::password})); }, "shown"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = c.setup();
        const auto before = desk.desk.password_questions();
        finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Asked twice.", true), target));
        EXPECT_EQ(phases().back(), c.phase);
        EXPECT_EQ(desk.desk.password_questions() - before, 2u);
    }
}

TEST_F(Finish, TypedWordsAreCountedEverywhere) {
    testsupport::TempDir dir;
    dictation->records.stats->load_stats(dir.path() / "stats.json");
    auto window = desk.app("notepad.exe");
    finish(make_hold({0.2, 0.8, 0.2}, live_session(true, true, "Three little words.", true), desk.target(window)));
    EXPECT_EQ(desk.desk.text_of(window), "Three little words.");
    EXPECT_EQ(flags().last_word_count.load(), 3u);
    auto t = tracked();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].first, "dictation.finished");
    EXPECT_EQ(t[0].second["chars"], 19);
    EXPECT_EQ(t[0].second.dump().find("little"), std::string::npos);  // never the dictated text
    auto stats = events("stats:changed");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["total"], 3);
    EXPECT_NE(read_whole(dir.path() / "stats.json").value_or("").find("\"total\": 3"), std::string::npos);
    EXPECT_EQ(phases().back(), "typed");
    EXPECT_EQ(wait_history(1), std::vector<std::string>{"Three little words."});
}

}  // namespace
}  // namespace vexo::testing
