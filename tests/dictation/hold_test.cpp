/*
 * Tests the hold stage of dictation in two layers. Table tests call the pure decisions directly:
 * the stuck-key guard, the quiet verdict and silence count, microphone error and consent checks,
 * the first-sound wait and the choice of a parked live session. The HoldTest cases run whole holds
 * through the fixture's scripted microphone and fake clock, then read the pill's states, the
 * phases, the analytics queue, the log and the finish hand-off. Held times are exact because the
 * fake clock moves only by `advance`. Gated microphone plans keep the start blocked, so keys that
 * arrive while the microphone opens can be tested.
 */
#include "dictation/hold_fixture.hpp"

#include <cmath>
#include <thread>

#include "dictation/desk_fixture.hpp"
#include "dictation/pipeline.hpp"
#include "hotkeys/fake_shell.hpp"
#include "hotkeys/service.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_system.hpp"

namespace vexo::testing {
namespace {

namespace sim = vexo::platform::sim;

// The buffer holds 16 kHz samples from the simulator's speech generator, with `voice_s` seconds of
// voice; a 0.1 s call is the "brief" case the verdict table calls quiet.
std::vector<float> speech_like(double voice_s) { return sim::generate_speech_like(16000, {voice_s, 0.3}); }

// `quiet_test` and `peak_of` take 16-bit samples, so the float generators' output is converted
// first.
std::vector<std::int16_t> i16(const std::vector<float>& x) { return f32_to_i16(x); }

// `admit_start` drops start times at least 10 s older than `now`, refuses while five remain, and
// otherwise appends `now`. Trace of the first two rows: at 9999 the oldest entry, 0, is 9999 ms
// old and stays, so five remain and the start is refused without being recorded; at 10000 it ages
// out, four remain, and the new start is appended back to five.
TEST(HoldGuard, StuckKeyTable) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> earlier;
        std::uint64_t now;
        bool admitted;
        std::size_t left;  // entries after the call
    } cases[] = {
        {"five in 10 s refuse the sixth", {0, 1000, 2000, 3000, 4000}, 9999, false, 5},
        {"the oldest ages out at 10 s", {0, 1000, 2000, 3000, 4000}, 10000, true, 5},
        {"four in 10 s admit a fifth", {0, 1000, 2000, 3000}, 5000, true, 5},
        {"all old: the queue empties", {0, 1, 2, 3, 4}, 60000, true, 1},
        {"a time in the future counts as age 0", {20000, 20001, 20002, 20003, 20004}, 100, false, 5},
    };
    for (const auto& c : cases) {
        // `admit_start` edits the deque in place, so each row starts from its own copy, and the
        // size after the call is checked as well as the answer.
        std::deque<std::uint64_t> times(c.earlier.begin(), c.earlier.end());
        EXPECT_EQ(admit_start(times, c.now), c.admitted) << c.name;
        EXPECT_EQ(times.size(), c.left) << c.name;
    }
}

// `quiet_test` judges a hold from its samples, the held milliseconds and whether words came back.
// The rows fix the order of the checks: a near-flat signal is Silent even when words came back; a
// 350 ms hold is Quiet however loud; words coming back makes a 400 ms room-noise hold Voiced;
// otherwise only enough voice is Voiced.
TEST(HoldQuiet, VerdictTable) {
    auto loud = i16(speech_like(1.0));
    std::vector<std::int16_t> zeros(32000, 0);
    std::vector<std::int16_t> flat(32000);
    // The values cycle 0, 1, 2 over 32000 samples, so the signal's range stays just under the
    // silent limit the row names.
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = std::int16_t(i % 3);  // max - min = 2
    auto room = i16(sim::generate_silence(16000, 2.0));
    auto brief = i16(speech_like(0.1));  // 100 ms of voice: under 150 ms
    struct Case {
        const char* name;
        const std::vector<std::int16_t>* samples;
        std::uint64_t held;
        bool came_back;
        HoldVerdict verdict;
    } cases[] = {
        {"350 ms, however loud, is quiet", &loud, 350, false, HoldVerdict::Quiet},
        {"2 s of digital silence is silent", &zeros, 2000, false, HoldVerdict::Silent},
        {"no samples is silent", nullptr, 2000, false, HoldVerdict::Silent},
        {"max - min under 3 is silent", &flat, 2000, true, HoldVerdict::Silent},
        {"a room's noise is quiet", &room, 2000, false, HoldVerdict::Quiet},
        {"words came back: voiced without the voice test", &room, 400, true, HoldVerdict::Voiced},
        {"a second of voice is voiced", &loud, 1300, false, HoldVerdict::Voiced},
        {"100 ms of voice is quiet", &brief, 2000, false, HoldVerdict::Quiet},
    };
    for (const auto& c : cases) {
        // A null pointer stands for a hold that captured nothing, passed as an empty span.
        std::span<const std::int16_t> s = c.samples ? std::span<const std::int16_t>(*c.samples) : std::span<const std::int16_t>();
        EXPECT_EQ(quiet_test(s, c.held, c.came_back), c.verdict) << c.name;
    }
    // -32768 has no positive 16-bit twin, so the peak comes back unsigned as 32768; an empty span
    // gives 0.
    std::vector<std::int16_t> p = {3, -32768, 100};
    EXPECT_EQ(peak_of(p), 32768u);
    EXPECT_EQ(peak_of({}), 0u);
}

// `count_silence` carries a running count of silent holds. In this sequence the third silent hold
// says the microphone is dead. The fourth does not say it again, the Quiet hold resets the count,
// and three more silent holds say it once more, on the last entry.
TEST(HoldQuiet, ThreeSilentHoldsRunningSayMicDeadOnceAndStartAgain) {
    using V = HoldVerdict;
    std::uint32_t n = 0;
    std::vector<bool> said;
    for (V v : {V::Silent, V::Silent, V::Silent, V::Silent, V::Quiet, V::Silent, V::Silent, V::Silent}) {
        auto c = count_silence(v, n);
        n = c.next;
        said.push_back(c.mic_dead);
    }
    EXPECT_EQ(said, (std::vector<bool>{false, false, true, false, false, false, false, true}));
}

// `classify_mic_error` names some errors from the text alone. "no input device" gives NoMic, and
// "access is denied" in any letter case, or the code 0x80070005 anywhere in the text, gives
// MicBlocked. Only other errors, such as "the device is busy", consult the consent reader, and it
// picks MicBlocked when that reader says denied.
TEST(HoldMicrophone, ErrorClassificationTable) {
    struct Case {
        const char* error;
        bool deny;
        bool kind_blocked;
        bool registry_read;
    } cases[] = {
        {"there is no input device", true, false, false},
        {"ACCESS IS DENIED.", false, true, false},
        {"Access is denied. (0x80070005)", false, true, false},
        {"the stream failed with 0x80070005", false, true, false},
        {"the device is busy", true, true, true},
        {"the device is busy", false, false, true},
    };
    for (const auto& c : cases) {
        int reads = 0;
        // The reader counts its calls, so each row can check whether the consent store was read at
        // all.
        auto kind = classify_mic_error(c.error, [&] {
            ++reads;
            return c.deny;
        });
        EXPECT_EQ(kind, c.kind_blocked ? NoticeKind(NoticeKind::MicBlocked) : NoticeKind(NoticeKind::NoMic)) << c.error;
        EXPECT_EQ(reads > 0, c.registry_read) << c.error;
    }
}

// `microphone_consent_denied` reads "Value" under the microphone consent key and its NonPackaged
// subkey in the current user's hive. "Deny" in either one refuses, and the match is
// case-sensitive, so "deny" does not refuse.
TEST(HoldMicrophone, ConsentDenyInEitherKeyBlocks) {
    const std::string key =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
    using platform::RegistryHive;
    struct Case {
        const char* name;
        std::optional<std::string> main, non_packaged;
        bool denied;
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, false},
        {"allowed", "Allow", "Allow", false},
        {"denied for all apps", "Deny", std::nullopt, true},
        {"denied for desktop apps", "Allow", "Deny", true},
        {"another spelling is not a refusal", "deny", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Each row gets its own simulated system, so registry values from one row never reach the
        // next.
        sim::SimSystem system;
        if (c.main) system.set_registry(RegistryHive::CurrentUser, key, "Value", *c.main);
        if (c.non_packaged) system.set_registry(RegistryHive::CurrentUser, key + "\\NonPackaged", "Value", *c.non_packaged);
        EXPECT_EQ(microphone_consent_denied(system), c.denied) << c.name;
    }
}

// `wait_for_first_sound` sleeps in 5 ms steps until a non-zero sample is in the buffer, the 1.5 s
// limit is used up, or the sleep callback returns false. Only zeros means 300 steps and the full
// 1500 ms. A NaN already counts as sound, so there is no wait.
TEST(HoldMicrophone, OnlyZerosDelayTheStartByTheFullWait) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::optional<std::size_t> sound_after_sleeps;  // a non-zero sample arrives after this many sleeps
        std::chrono::milliseconds waited;
        std::optional<std::size_t> given_up_after_sleeps = std::nullopt;  // the hold ended meanwhile
    } cases[] = {
        {"only zeros: the whole 1.5 s", std::vector<float>(800, 0.0f), std::nullopt, 1500ms},
        {"sound at once: no wait", {0.0f, 0.0f, 0.01f}, std::nullopt, 0ms},
        {"a NaN is not silence", {0.0f, NAN}, std::nullopt, 0ms},
        {"sound after three checks", {0.0f}, 3, 15ms},
        {"given up after two checks", {0.0f}, std::nullopt, 10ms, 2},
    };
    for (const auto& c : cases) {
        CaptureBuffer buffer;
        buffer.samples.append(c.samples);
        std::chrono::milliseconds slept{0};
        std::size_t sleeps = 0;
        // The callback both records time and changes the buffer: the third sleep appends 0.2, so
        // the "three checks" row has waited 3 × 5 = 15 ms.
        wait_for_first_sound(buffer, 1500ms, 5ms, [&](std::chrono::milliseconds ms) {
            slept += ms;
            ++sleeps;
            if (c.sound_after_sleeps && sleeps == *c.sound_after_sleeps) buffer.samples.append(std::vector<float>{0.2f});
            // Returning false means the hold ended. A nullopt `given_up_after_sleeps` never equals
            // a count, so those rows never give up this way.
            return sleeps != c.given_up_after_sleeps;
        });
        EXPECT_EQ(slept, c.waited) << c.name;
    }
}

// `parked_session_usable` keeps a usable, ready session at any age, and a usable session that is
// not ready only while its age in whole seconds is under 12. So 11900 ms counts as 11 s and is
// kept, while 12 s is thrown away; a session that is not usable is always thrown away.
TEST(HoldLive, ParkedSessionChoiceTable) {
    struct Case {
        const char* name;
        bool usable, ready;
        std::chrono::milliseconds parked_for;
        bool taken;
    } cases[] = {
        {"ready: used whatever its age", true, true, 600s, true},
        {"not ready, parked 11 s ago: used", true, false, 11s, true},
        {"not ready, parked 11.9 s ago: still 11 whole seconds", true, false, 11900ms, true},
        {"not ready, parked 12 s ago: thrown away", true, false, 12s, false},
        {"closed or failed: thrown away", false, true, 1s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(parked_session_usable(c.usable, c.ready, c.parked_for), c.taken) << c.name;
}

// Held 2000 ms over 1.2 s of voice, the hold is voiced. The finish gets the exact fake-clock time,
// the hold's number and the foreground window from the fixture's ports.
TEST_F(HoldTest, AVoicedHoldGoesToTheFinishWithTypingShown) {
    set_mic(MicPlan::with(speech_like(1.2)));
    hold_for(2000ms);
    ASSERT_EQ(finished().size(), 1u);
    auto* f = finished()[0];
    EXPECT_TRUE(f->typing_shown);
    EXPECT_EQ(f->held_ms, 2000u);
    EXPECT_EQ(f->hold.number, flags().hold_number.load());
    EXPECT_EQ(f->hold.target, (TargetWindow{0x1234, 77}));
    EXPECT_TRUE(flags().words_pending.load());
    EXPECT_FALSE(flags().recording.load());
    // `words_pending` is still set after the hand-off, and that is what keeps the pipeline busy.
    EXPECT_TRUE(dictation_busy());  // its words are on their way
    // The watch port saw this hold once, and only this hold.
    EXPECT_EQ(watched, std::vector<std::uint64_t>{f->hold.number});
    auto states = recording_pill().states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], (Json{{"state", "press"}, {"locked", false}, {"sounds", true}, {"volume", 70}, {"offline", false}}));
    EXPECT_EQ(states[1], (Json{{"state", "typing"}}));
    EXPECT_EQ(phases(), (std::vector<std::string>{"listening", "writing"}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"dictation.started"}));
    EXPECT_TRUE(log.has("[dictation] start\n"));
    EXPECT_TRUE(log.has("[dictation] microphone open\n"));
    EXPECT_TRUE(log.has("[dictation] live: opening a session for desktop_dictation\n"));
    EXPECT_TRUE(log.has("[dictation] stop after 2000 ms\n"));
    // The live session got the hold's audio source and a fresh one waits parked.
    EXPECT_TRUE(f->hold.live->hold_attached());
    // Taking the parked session for this hold leaves a newly opened one parked for the next.
    EXPECT_TRUE(live->lock_parked_session()->session);
}

// Each row clears the pill and the analytics queue first, so the checks inside the loop read only
// that row's hold on the one shared pipeline.
TEST_F(HoldTest, QuietSilentAndCancelledHoldsEndWithoutTheFinish) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::chrono::milliseconds held;
        bool cancel;
        std::string line;
        Json last_state;
    } cases[] = {
        {"loud but short", speech_like(1.0), 350ms, false, "[dictation] quiet hold (350 ms, peak ",
         Json{{"state", "cancel"}, {"kind", "quiet"}}},
        {"a quiet room", sim::generate_silence(16000, 2.0), 2000ms, false, "[dictation] quiet hold (2000 ms, peak ",
         Json{{"state", "cancel"}, {"kind", "quiet"}}},
        {"cancelled", speech_like(1.0), 1500ms, true, "[dictation] cancelled after 1500 ms", Json{{"state", "cancel"}}},
    };
    for (const auto& c : cases) {
        recording_pill().clear();
        forget_tracked();
        set_mic(MicPlan::with(c.samples));
        hold_for(c.held, c.cancel);
        // Only the line's start is matched, because the peak value that follows depends on the
        // generated samples.
        EXPECT_TRUE(log.mentions(c.line)) << c.name;
        EXPECT_EQ(recording_pill().states().back(), c.last_state) << c.name;
        EXPECT_EQ(phases().back(), "cancelled") << c.name;
        EXPECT_FALSE(flags().words_pending.load()) << c.name;
        EXPECT_FALSE(flags().recording.load()) << c.name;
    }
    // The queue was emptied before each row, so only the cancelled hold's two events remain; the
    // second carries its 1500 ms duration.
    auto events = tracked();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].dump(), R"({"durationMs":1500,"event":"dictation.failed","reason":"cancelled"})");
    EXPECT_TRUE(finished().empty());
}

// The notice steps every millisecond, so the third hold's mic-dead notice runs its dismiss timer
// quickly rather than holding up the holds after it.
TEST_F(HoldTest, TheThirdSilentHoldRunningShowsMicDeadOnce) {
    use_ports(fast_notices());
    auto zeros = sim::generate_zeros(16000, 2.0);
    std::vector<std::string> outcomes;
    auto hold_with = [&](std::vector<float> samples) {
        recording_pill().clear();
        set_mic(MicPlan::with(std::move(samples)));
        hold_for(2000ms);
        // State 1 is the one after the "press" state; it carries a `code` for a notice or a `kind`
        // for a plain cancel, and whichever is present is kept.
        outcomes.push_back(recording_pill().states().at(1).value("code", recording_pill().states().at(1).value("kind", "")));
    };
    for (int i = 0; i < 4; ++i) hold_with(zeros);
    hold_with(sim::generate_silence(16000, 2.0));  // quiet, not silent: the count restarts
    hold_with(zeros);
    hold_with(zeros);
    // Trace: zero holds 1 and 2 count up and show quiet, hold 3 reaches three and shows mic_dead,
    // and hold 4 is silent but not told again. The room-noise hold is quiet and resets the count,
    // so the last two zero holds only reach two.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"quiet", "quiet", "mic_dead", "quiet", "quiet", "quiet", "quiet"}));
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[dictation] the microphone gave only silence 3 holds running: said once\n"),
              1);
}

// With `ended` set, the stream stops for good after its samples. The rows check that the pill
// first lets go of the page's sounds, then either shows the no-microphone notice or goes on to
// typing.
TEST_F(HoldTest, AMicrophoneThatWentAwayMidHoldKeepsWhatWasSaidOrSaysItIsGone) {
    struct Case {
        const char* name;
        std::vector<float> samples;  // what came before the stream ended
        bool finished;
        Json last_state;
        std::string last_event;
    } cases[] = {
        {"before anything was said: no microphone", sim::generate_silence(16000, 1.0), false,
         Json{{"state", "error"}, {"code", "no_mic"}, {"title", "No microphone"},
              {"body", "Vorlo could not hear you because no microphone was found. Plug one in, then try again."},
              {"dismissMs", 4000}},
         R"({"event":"dictation.failed","reason":"no_mic"})"},
        {"after speech: the words go on to the finish", speech_like(1.2), true, Json{{"state", "typing"}},
         R"({"event":"dictation.started"})"},
    };
    // A starting count of 1 lets the row without a finish check that a lost microphone leaves the
    // silence count unchanged.
    flags().silent_holds = 1;
    for (const auto& c : cases) {
        recording_pill().clear();
        forget_tracked();
        auto p = MicPlan::with(c.samples);
        // The copy is edited before `set_mic` stores it, so the capture thread sees `ended` along
        // with the samples.
        p.ended = true;
        set_mic(p);
        hold_for(2000ms);
        EXPECT_EQ(finished().size(), c.finished ? 1u : 0u) << c.name;
        const auto states = recording_pill().states();
        ASSERT_GE(states.size(), 2u) << c.name;
        EXPECT_EQ(states.back(), c.last_state) << c.name;
        EXPECT_EQ(states[states.size() - 2], (Json{{"state", "sound_lost"}})) << c.name << ": the page's sounds are let go first";
        EXPECT_EQ(tracked().back().dump(), c.last_event) << c.name;
        EXPECT_FALSE(flags().recording.load()) << c.name;
        // A microphone that went away says nothing about one that gives only silence.
        if (!c.finished) {
            EXPECT_EQ(flags().silent_holds.load(), 1u) << c.name;
        }
    }
}

// Without the flag, 400 ms of room noise would be judged quiet, as in the verdict table's room
// rows.
TEST_F(HoldTest, WordsThatCameBackSkipTheVoiceTest) {
    set_mic(MicPlan::with(sim::generate_silence(16000, 1.0)));
    start_dictation(true);
    flags().words_came_back = true;  // the live session's sink saw words
    clock.advance(400ms);
    stop_dictation(false);
    ASSERT_EQ(finished().size(), 1u);
    EXPECT_TRUE(finished()[0]->typing_shown);
}

// Each row sets up a state, asks for hands-free and tries a start. A start proceeded only if the
// hold number moved. The request is used up either way, and `hold_hands_free` follows whether the
// start proceeded.
TEST_F(HoldTest, GuardTable) {
    struct Case {
        const char* name;
        std::function<void()> before;
        std::string line;
        bool proceeds;
    } cases[] = {
        {"a hold is open", [&] {
             set_mic(MicPlan::with(speech_like(1.0)));
             start_dictation(true);
         },
         "[dictation] start ignored: a session is already open\n", false},
        {"still typing the last words", [&] { flags().words_pending = true; },
         "[dictation] start ignored: still typing the last words\n", false},
        {"the last clip still uploading", [&] {
             flags().words_pending = true;
             flags().upload_in_flight = true;
         },
         "[dictation] start: the earlier hold is still waiting on the server; its words are kept and follow\n", true},
    };
    for (const auto& c : cases) {
        // A new pipeline for each row means the earlier row's flags and start times cannot decide
        // this row's outcome.
        use_ports(deps());
        c.before();
        const auto number = flags().hold_number.load();
        // This is set after `before()`, so only the start under test can consume it; the first
        // row's own start ran before it.
        flags().hands_free_requested = true;
        start_dictation(true);
        EXPECT_TRUE(log.has(c.line)) << c.name;
        EXPECT_EQ(flags().hold_number.load() != number, c.proceeds) << c.name;
        // A refused start leaves no hands-free request for the next plain hold.
        EXPECT_EQ(flags().hands_free_requested.load(), false) << c.name;
        EXPECT_EQ(flags().hold_hands_free.load(), c.proceeds) << c.name;
        // A start that proceeds while an upload is in flight clears `words_pending` for the new
        // hold, while the earlier hold's words are kept.
        if (c.proceeds) {
            EXPECT_FALSE(flags().words_pending.load()) << c.name;
        }
        stop_dictation(true);
    }
}

// Five quiet 100 ms holds start at 0, 1100, 2200, 3300 and 4400 ms on the fake clock. The sixth,
// at 5500, finds five starts inside 10 s and is refused before a number, pill state or recording.
TEST_F(HoldTest, SixStartsInTenSecondsWithNothingSaidStopTheSixth) {
    set_mic(MicPlan::with(speech_like(1.0)));
    for (int i = 0; i < 5; ++i) {
        hold_for(100ms);  // quiet: nothing said
        clock.advance(1000ms);
    }
    const auto number = flags().hold_number.load();
    recording_pill().clear();
    start_dictation(true);
    EXPECT_TRUE(log.has("[dictation] stopped: 5 starts in 10 s with nothing said; the key may be stuck\n"));
    EXPECT_EQ(flags().hold_number.load(), number);
    EXPECT_TRUE(recording_pill().states().empty());
    EXPECT_FALSE(flags().recording.load());
    // At 10500 the start at 0 is 10500 ms old and ages out, four remain, and the start is
    // admitted.
    clock.advance(5000ms);  // the first start is now 10 s old
    start_dictation(true);
    EXPECT_EQ(flags().hold_number.load(), number + 1);
    // Words came back: the guard forgets the recent starts.
    stop_dictation(true);
    // Emptying the deque does what the guard does when words come back. With it empty, five more
    // 100 ms holds at nearly the same time all pass, giving number + 6 in all.
    dictation->start_times->clear();
    for (int i = 0; i < 5; ++i) hold_for(100ms);
    EXPECT_EQ(flags().hold_number.load(), number + 6);
}

// Each row gets a new pipeline with its own microphone wait. A failed open must leave the pipeline
// idle, no recording, exactly one failed event whose reason matches the notice code, and nothing
// passed to the watch port.
TEST_F(HoldTest, MicrophoneFailuresShowOneNoticeAndLeaveTheSessionIdle) {
    use_ports(fast_notices());
    // A microphone that reports ends the wait whenever its report comes, however late its thread
    // runs; only the one that never reports waits the wait out, made short here.
    struct Case {
        const char* name;
        MicPlan plan;
        std::chrono::milliseconds mic_wait;
        std::string line;
        std::string code;
    } cases[] = {
        {"no device", MicPlan::failing("there is no input device"), 60s,
         "[dictation] the microphone did not open: there is no input device\n", "no_mic"},
        {"blocked", MicPlan::failing("Access is denied. (0x80070005)"), 60s,
         "[dictation] the microphone did not open: Access is denied. (0x80070005)\n", "mic_blocked"},
        {"never reports", MicPlan::never(), 30ms, "[dictation] the microphone did not open within 3 s\n",
         "no_mic"},
    };
    for (auto& c : cases) {
        auto d = fast_notices();
        d.mic_wait = c.mic_wait;
        use_ports(d);
        recording_pill().clear();
        forget_tracked();
        set_mic(c.plan);
        start_dictation(true);
        EXPECT_TRUE(log.has(c.line)) << c.name;
        EXPECT_FALSE(flags().recording.load()) << c.name;
        EXPECT_FALSE(dictation_busy()) << c.name;
        auto events = tracked();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].dump(), R"({"event":"dictation.failed","reason":")" + c.code + R"("})") << c.name;
        // The notice state is awaited rather than read at once from the pill's states.
        EXPECT_TRUE(recording_pill().wait_for_state([&](const Json& s) { return s.value("code", "") == c.code; }))
            << c.name;
        // Once the failure is handled no hold is open, so a later stop finds nothing to end.
        stop_dictation(false);
        EXPECT_TRUE(log.has("[dictation] stop: no session open\n")) << c.name;
    }
    EXPECT_TRUE(watched.empty());
}

// The gate keeps the capture thread from reporting, so the starter thread stays inside the start
// while the test acts.
TEST_F(HoldTest, KeysLetGoWhileTheMicrophoneOpensMakeAQuietHold) {
    std::promise<void> open;
    auto plan = MicPlan::with(speech_like(1.0));
    plan.gate = open.get_future().share();
    set_mic(plan);
    within_deadline(20, [&] {
        std::thread starter([this] { start_dictation(true); });
        ASSERT_TRUE(recording_pill().wait_for_state([](const Json& s) { return s["state"] == "press"; }));
        // The start waits for the microphone; the stop does not wait for the start.
        EXPECT_TRUE(dictation_busy());
        // The stopper raises `stopping` just before it calls stop, and the loop below waits for
        // that. This puts the stop call in motion while the start is still waiting on the gated
        // microphone.
        std::atomic<bool> stopping{false};
        std::thread stopper([&] {
            stopping = true;
            stop_dictation(false);
        });
        while (!stopping.load()) std::this_thread::yield();
        // The 900 ms passes before the microphone reports, and the hold is still judged at 0 ms.
        clock.advance(900ms);  // time spent opening the microphone is not held time
        open.set_value();
        starter.join();
        stopper.join();
    });
    // The stop found the hold that was still opening, ended it with 0 held ms, and the quiet
    // verdict kept it from the finish.
    EXPECT_FALSE(log.has("[dictation] stop: no session open\n"));
    EXPECT_TRUE(log.has("[dictation] stop after 0 ms\n"));
    EXPECT_TRUE(log.mentions("[dictation] quiet hold (0 ms"));
    EXPECT_TRUE(finished().empty());
}

// The key dispatcher over the pipeline, with a microphone slow to open: each fired action returns
// without waiting for it, and the ones after the start act on the hold that is still opening.
TEST_F(HoldTest, TheKeyDispatcherActsOnTheKeysWhileTheMicrophoneOpens) {
    using A = hotkeys::FiredAction;
    // Each row lists the fired actions, the lines logged before the gate opens, the pill's last
    // state and the queued events. `records` tells whether the hold goes on to record once the
    // microphone answers.
    struct Case {
        const char* name;
        std::vector<A> actions;
        std::vector<std::string> lines;  // logged before the microphone answered
        Json last_state;
        std::vector<std::string> events;
        bool records;  // the hold records once the microphone opened
    } cases[] = {
        {"held, then let go", {A::start(), A::stop()},
         {"[dictation] stop while the microphone opens: the hold ends before it recorded\n",
          "[dictation] stop after 0 ms\n", "[dictation] quiet hold (0 ms, peak 0): ignored\n"},
         Json{{"state", "cancel"}, {"kind", "quiet"}}, {}, false},
        {"held, then Esc", {A::start(), A::cancel()},
         {"[dictation] cancel while the microphone opens: the hold ends before it recorded\n",
          "[dictation] cancelled after 0 ms\n"},
         Json{{"state", "cancel"}}, {R"({"durationMs":0,"event":"dictation.failed","reason":"cancelled"})"}, false},
        {"two taps, then a tap", {A::lock(), A::stop()},
         {"[dictation] stop while the microphone opens: the hold ends before it recorded\n"},
         Json{{"state", "cancel"}, {"kind", "quiet"}}, {}, false},
        {"a second press let go at once: hands-free", {A::start(), A::lock()}, {}, Json{{"state", "locked"}},
         {R"({"event":"dictation.started"})"}, true},
    };
    for (const auto& c : cases) {
        auto d = deps();
        // The counter is shared with the watch callback, so a watch that comes after the row has
        // moved on touches only that row's counter.
        auto watching = std::make_shared<std::atomic<std::uint64_t>>(0);
        d.watch = [watching](std::uint64_t number, std::shared_ptr<CaptureBuffer>) { *watching = number; };
        use_ports(d);
        platform::sim::SimInput input;
        hotkeys::testing::FakeShell shell{input};
        // The port joins the dispatcher's fired actions to this row's hold and finish.
        PipelineDictationPort port(dictation->hold, dictation->finish);
        hotkeys::HotkeysPorts keys;
        keys.input = &input;
        keys.shell = &shell;
        keys.dictation = &port;
        hotkeys::Hotkeys dispatcher(keys);
        recording_pill().clear();
        forget_tracked();
        std::promise<void> open;
        auto plan = MicPlan::with(speech_like(1.0));
        plan.gate = open.get_future().share();
        set_mic(plan);
        within_deadline(20, [&] {
            for (const A& action : c.actions) {
                dispatcher.dispatch_one(action);
                // Between actions the clock moves 300 ms, yet the logged times stay 0 ms, because
                // the microphone has not opened.
                clock.advance(300ms);  // time spent opening the microphone is not held time
            }
            for (const auto& line : c.lines) EXPECT_TRUE(log.has(line)) << c.name << ": " << line;
            EXPECT_EQ(recording_pill().states().back(), c.last_state) << c.name;
            EXPECT_EQ(flags().recording.load(), c.records) << c.name;
            // The gate opens only after the checks, so they read what happened before the
            // microphone answered.
            open.set_value();
            if (c.records) {
                // Watched once it records: the start's last step.
                ASSERT_TRUE(testsupport::eventually([&] { return watching->load() == flags().hold_number.load(); }))
                    << c.name;
                EXPECT_TRUE(flags().hold_open.load()) << c.name;
                EXPECT_TRUE(flags().hold_hands_free.load()) << c.name;
            }
        });
        // No row may log that keys were held back until after the start's wait.
        EXPECT_FALSE(log.mentions("keys after it waited")) << c.name;
        std::vector<std::string> events;
        for (auto& e : tracked()) events.push_back(e.dump());
        EXPECT_EQ(events, c.events) << c.name;
        if (!c.records) {
            EXPECT_FALSE(dictation_busy()) << c.name;
            EXPECT_EQ(watching->load(), 0u) << c.name;
        }
        stop_dictation(true);
    }
    EXPECT_TRUE(finished().empty());
    auto lines = log.lines();
    // Only the hands-free row lets its hold reach an open microphone, so exactly one "microphone
    // open" is logged across all the rows.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[dictation] microphone open\n"), 1);
}

// After one 100 ms hold, the next start gets the number `older + 1`. `stop_dictation_for` acts
// only on the open hold with the given number, and `open_hold_started` has a value only for that
// open hold.
TEST_F(HoldTest, AStopMeantForAnOlderHoldLeavesTheNewerOneOpen) {
    set_mic(MicPlan::with(speech_like(1.0)));
    hold_for(100ms);
    const auto older = flags().hold_number.load();
    start_dictation(true);
    dictation->hold->stop_dictation_for(older, hotkeys::StopHow::Keep);
    EXPECT_TRUE(log.has("[dictation] stop: hold " + std::to_string(older) + " is no longer open\n"));
    EXPECT_TRUE(dictation->hold->open_hold_started(older + 1).has_value());
    EXPECT_TRUE(flags().recording.load());
    dictation->hold->stop_dictation_for(older + 1, hotkeys::StopHow::Cancel);
    EXPECT_FALSE(dictation->hold->open_hold_started(older + 1).has_value());
}

// The first toggle starts a locked hold. The flags are polled through `wait_for_state` until it
// records with the hold open. After 2 s the second toggle ends it, and the finish is awaited
// because it may come after the call returns.
TEST_F(HoldTest, TheToggleStartsAHandsFreeHoldAndStopsIt) {
    set_mic(MicPlan::with(speech_like(1.0)));
    dictation->hold->toggle_hands_free();
    ASSERT_TRUE(recording_pill().wait_for_state([](const Json& s) { return s["state"] == "press" && s["locked"] == true; }));
    EXPECT_TRUE(log.has("[dictation] toggle: start (hands-free)\n"));
    ASSERT_TRUE(recording_pill().wait_for_state(
        [this](const Json&) { return flags().recording.load() && flags().hold_open.load(); }));
    EXPECT_TRUE(flags().hold_hands_free.load());
    clock.advance(2000ms);
    dictation->hold->toggle_hands_free();
    EXPECT_TRUE(log.has("[dictation] toggle: stop\n"));
    ASSERT_TRUE(wait_finished(1));
    // With no hold open, a release of the backup key logs nothing about it.
    dictation->hold->on_backup_key(hotkeys::KeyChange::Released);
    EXPECT_FALSE(log.mentions("backup key"));
}

// While recording, neither showing nor hiding the ready dot posts a state. Once recording stops,
// hiding it posts a plain retract.
TEST_F(HoldTest, TheReadyDotStaysOffWhileRecordingAndRetractsPlainly) {
    flags().recording = true;
    dictation->hold->show_ready_pill(true);
    dictation->hold->show_ready_pill(false);
    EXPECT_TRUE(recording_pill().states().empty());
    flags().recording = false;
    dictation->hold->show_ready_pill(false);
    EXPECT_EQ(recording_pill().states(), (std::vector<Json>{Json{{"state", "retract"}}}));
}

// The pill's first entry is a Show that carries the hold's number and window, and the pill's key
// time equals the key-down time the hold took.
TEST_F(HoldTest, ThePillIsShownWithTheKeyDownTimeForAHold) {
    set_mic(MicPlan::with(speech_like(1.0)));
    start_dictation(true);
    auto entries = recording_pill().entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].kind, RecordingPill::Entry::Kind::Show);
    EXPECT_EQ(entries[0].hold, flags().hold_number.load());
    EXPECT_EQ(entries[0].target, (TargetWindow{0x1234, 77}));
    EXPECT_EQ(flags().pill_key_time(), flags().key_down_at());
    stop_dictation(true);
}

}  // namespace
}  // namespace vexo::testing
