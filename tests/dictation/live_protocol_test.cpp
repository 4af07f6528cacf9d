/*
 * Tests of the live socket's protocol helpers, each called directly with plain values: URL
 * building, header checks, log stamps, voice detection, resend plans, reconnects, deadlines for
 * parked sockets, server messages, how a socket's end is judged, and text joining. Times are
 * LiveTime points built by T from milliseconds, and audio is 16-bit samples at 16 samples per
 * millisecond, so 16000 samples are one second. Several tests pass the same LiveAudio or LiveWords
 * through successive calls, and those calls build on one another, so their order is part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dictation/live_protocol.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using K = SocketOutcome::Kind;

// The table shows the rules: https becomes wss and http becomes ws, any other scheme is kept,
// trailing slashes go, an empty feature falls back to desktop_dictation, and a language is added
// only in a form like "pt-BR" (underscore, space, empty or "&" drop it).
TEST(LiveUrl, Table) {
    struct Case {
        const char* origin;
        const char* feature;
        std::optional<std::string_view> language;
        const char* url;
    } cases[] = {
        {"https://api.vx.test", "desktop_dictation", std::nullopt,
         "wss://api.vx.test/api/v1/speech/listen?feature=desktop_dictation"},
        {"https://api.vx.test///", "desktop_dictation", std::nullopt,
         "wss://api.vx.test/api/v1/speech/listen?feature=desktop_dictation"},
        {"http://127.0.0.1:8123/", "desktop_dictation", "pt-BR",
         "ws://127.0.0.1:8123/api/v1/speech/listen?feature=desktop_dictation&language=pt-BR"},
        {"ftp://x", "desktop_dictation", std::nullopt, "ftp://x/api/v1/speech/listen?feature=desktop_dictation"},
        {"https://a", "", std::nullopt, "wss://a/api/v1/speech/listen?feature=desktop_dictation"},
        {"https://a", "desktop_dictation", "pt_BR", "wss://a/api/v1/speech/listen?feature=desktop_dictation"},
        {"https://a", "desktop_dictation", "zh Hans", "wss://a/api/v1/speech/listen?feature=desktop_dictation"},
        {"https://a", "desktop_dictation", "", "wss://a/api/v1/speech/listen?feature=desktop_dictation"},
        {"https://a", "desktop_dictation", "de&x=1", "wss://a/api/v1/speech/listen?feature=desktop_dictation"},
    };
    for (const auto& c : cases) EXPECT_EQ(live_socket_url(c.origin, c.feature, c.language), c.url) << c.origin;
}

// Printable token characters pass; CR LF, DEL and non-ASCII bytes fail. A log stamp keeps only the
// UTC time of day, so whole days drop out.
TEST(LiveUrl, HeaderValuesAndStamps) {
    EXPECT_TRUE(header_value_ok("Bearer abc.DEF-123_~+/="));
    EXPECT_FALSE(header_value_ok("Bearer abc\r\nX-Evil: 1"));
    EXPECT_FALSE(header_value_ok("Bearer \x7f"));
    EXPECT_FALSE(header_value_ok("Bearer caf\xc3\xa9"));
    EXPECT_EQ(log_stamp_at(0), "00:00:00.000Z");
    // Three whole days plus 13 h 4 min 5 s 67 ms: the days vanish, leaving "13:04:05.067Z".
    EXPECT_EQ(log_stamp_at(86400000ULL * 3 + 13 * 3600000 + 4 * 60000 + 5 * 1000 + 67), "13:04:05.067Z");
    EXPECT_EQ(log_stamp_at(86400000ULL - 1), "23:59:59.999Z");
    EXPECT_EQ(log_stamp_at(10 * 3600000 + 50 * 60000 + 9 * 1000 + 100), "10:50:09.100Z");
    LiveAudio a;
    a.samples.append(std::vector<std::int16_t>(24000));
    // 24000 samples at 16 per millisecond are 1500 ms.
    EXPECT_EQ(socket_span_text(1234ms, a), "1234 ms open, 1500 ms of audio");
}

namespace {
// A LiveTime the given milliseconds after LiveTime's zero.
LiveTime T(int ms) { return LiveTime{} + std::chrono::milliseconds(ms); }
// A sine of amplitude 8000, loud enough to count as voice.
std::vector<std::int16_t> voice(std::size_t n) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::int16_t(8000 * std::sin(double(i) * 0.06));
    return v;
}
// A constant 20, below the floor of 250 shown in the threshold test, so always quiet.
std::vector<std::int16_t> quiet(std::size_t n) { return std::vector<std::int16_t>(n, 20); }
std::vector<std::int16_t> cat(std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace

// Quiet with no voice before it is still kept: 50 ticks of 640 samples leave 32000 samples and no
// pause.
TEST(VoiceDetector, QuietBeforeVoiceNeverPauses) {
    LiveAudio a;
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(detect_voice(a, quiet(640), T(i * 40)).commit_due);
    EXPECT_TRUE(a.pauses.empty());
    EXPECT_FALSE(a.first_voice_at);
    EXPECT_EQ(a.samples.size(), 50u * 640);
}

// A pause needs 0.6 s, that is 9600 samples, of quiet after voice, and only one is recorded per
// quiet run.
TEST(VoiceDetector, QuietAfterVoiceGivesOnePausePerRun) {
    LiveAudio a;
    detect_voice(a, quiet(3200), T(0));
    auto s = detect_voice(a, voice(640), T(40));
    // 3200 quiet samples plus 640 voiced ones are 3840 samples, 240 ms from the start of the audio
    // held.
    EXPECT_EQ(s.first_voice_ms, std::optional<std::size_t>((3200 + 640) / 16));
    EXPECT_EQ(a.first_voice_at, T(40));
    // 14 quiet ticks: 8960 samples, not yet 0.6 s.
    for (int i = 0; i < 14; ++i) EXPECT_FALSE(detect_voice(a, quiet(640), T(80 + i * 40)).commit_due);
    // The fifteenth quiet tick brings the run to 9600 samples, so the commit falls due here.
    auto p = detect_voice(a, quiet(640), T(700));
    EXPECT_TRUE(p.commit_due);
    ASSERT_EQ(a.pauses.size(), 1u);
    // The pause is recorded at the end of the audio held, not where the quiet began.
    EXPECT_EQ(a.pauses[0], a.samples.size());
    // The quiet goes on: no second pause until voice came back.
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(detect_voice(a, quiet(640), T(740 + i * 40)).commit_due);
    EXPECT_EQ(a.pauses.size(), 1u);
    EXPECT_FALSE(a.voiced);
}

// Both 9600-sample quiet runs arrive in one call, and they yield a single pause placed at the end
// of all that tick's samples.
TEST(VoiceDetector, TwoPausesInOneTickGiveOneCommit) {
    LiveAudio a;
    auto big = cat({voice(640), quiet(9600), voice(640), quiet(9600), voice(100)});
    auto s = detect_voice(a, big, T(0));
    EXPECT_TRUE(s.commit_due);
    ASSERT_EQ(a.pauses.size(), 1u);
    EXPECT_EQ(a.pauses[0], big.size());
    EXPECT_TRUE(a.voiced);  // the tick ended on voice
}

// A sample run is voice when its level reaches a threshold that follows the loudest level heard,
// and never lower than 250.
TEST(VoiceDetector, ThresholdFollowsThePeakButNeverFallsBelow250) {
    LiveAudio a;
    detect_voice(a, voice(640), T(0));  // level about 5657
    float peak = a.peak;
    std::vector<std::int16_t> mid(640, std::int16_t(peak * 0.05f));  // under 6 % of the peak: quiet
    detect_voice(a, mid, T(40));
    // 5 % of the peak stays under the threshold, so the 640 samples add to the quiet run.
    EXPECT_EQ(a.quiet_run, 640u);
    std::vector<std::int16_t> above(640, std::int16_t(peak * 0.07f));
    detect_voice(a, above, T(80));
    // 7 % of the peak counts as voice and resets the quiet run.
    EXPECT_EQ(a.quiet_run, 0u);
    LiveAudio b;
    std::vector<std::int16_t> low(640, 249);
    detect_voice(b, low, T(0));
    EXPECT_FALSE(b.first_voice_at);
    std::vector<std::int16_t> at(640, 250);
    // 250 itself counts as voice: the floor is inclusive.
    detect_voice(b, at, T(40));
    EXPECT_TRUE(b.first_voice_at);
}

// From resend_from, frames are cut at 8000 samples and at each later pause, and a frame ending on
// a pause carries a commit.
TEST(LiveResend, FramesOfAtMost8000WithCommitsAtEarlierPauses) {
    LiveAudio a;
    a.samples.append(std::vector<std::int16_t>(30000));
    a.pauses = {5000, 12000, 21000};
    a.resend_from = 6000;
    auto plan = resend_plan(a);
    // Pause 5000 lies before 6000 and is skipped; 12000 and 21000 end committed frames;
    // 12000→20000 and 21000→29000 are 8000-sample caps; the tail to 30000 ends on no pause.
    std::vector<ResendStep> want = {{6000, 12000, true}, {12000, 20000, false}, {20000, 21000, true},
                                    {21000, 29000, false}, {29000, 30000, false}};
    ASSERT_EQ(plan.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(plan[i].from, want[i].from) << i;
        EXPECT_EQ(plan[i].to, want[i].to) << i;
        EXPECT_EQ(plan[i].commit, want[i].commit) << i;
    }
    // With nothing past resend_from the plan is empty.
    a.resend_from = 30000;
    EXPECT_TRUE(resend_plan(a).empty());
}

// The leading run of final segments joins the committed words (with its polish if present),
// resend_from moves on by committed_bytes / 2 samples, capped at the audio held, and the result is
// the milliseconds of audio left to resend.
TEST(LiveResend, AReconnectKeepsTheLeadingFinalWordsAndResendsTheRest) {
    struct Case {
        const char* what;
        std::string committed;
        std::vector<LiveSegment> segments;
        std::map<std::uint64_t, std::string> polish;
        std::uint64_t committed_bytes;
        std::size_t held;  // samples of audio held
        std::size_t resend_from;
        std::string want_committed;
        std::size_t want_resend_from;
        std::size_t want_ms;
    } cases[] = {
        {"nothing final: all the audio since the last move goes again", "before", {{"one", false}}, {}, 64000,
         48000, 8000, "before", 8000, 2500},
        {"finals join the committed words and move past their bytes", "before", {{" one ", true}, {"two", true}, {"three", false}},
         {}, 32000, 48000, 8000, "before one two", 24000, 1500},
        {"a final after an interim one stays behind", "", {{"one", true}, {"two", false}, {"three", true}}, {}, 16000,
         48000, 0, "one", 8000, 2500},
        {"a final's polish is what is kept", "", {{"um one", true}, {"two", false}}, {{0, "One."}, {1, "Two."}}, 16000,
         48000, 0, "One.", 8000, 2500},
        {"an odd byte count moves by whole samples", "", {{"one", true}}, {}, 16001, 48000, 0, "one", 8000, 2500},
        {"never past the audio held", "", {{"one", true}}, {}, 1'000'000, 48000, 40000, "one", 48000, 0},
        {"a blank final moves the audio but adds no words", "kept", {{"  ", true}}, {}, 3200, 16000, 0, "kept", 1600,
         900},
    };
    // Second case: 32000 bytes are 16000 samples, so resend_from 8000 becomes 24000, leaving
    // (48000 − 24000) / 16 = 1500 ms.
    for (const auto& c : cases) {
        LiveWords w;
        w.committed = c.committed;
        w.text = "the socket's whole text";
        w.segments = c.segments;
        w.segment_polish = c.polish;
        w.committed_bytes = c.committed_bytes;
        w.polished = "polished";
        w.draft = Json::object();
        // Every flag is set so that the equality below proves after_reconnect clears them all.
        w.polish_coming = w.polish_early = w.names = w.polish_done = w.done = w.end_sent = true;
        LiveAudio a;
        a.samples.append(std::vector<std::int16_t>(c.held));
        a.pauses = {4000};
        a.resend_from = c.resend_from;
        // Read before the call, as after_reconnect rewrites w and what was shown must survive into
        // heard.
        const std::string shown = compose_live_text(w);

        EXPECT_EQ(after_reconnect(w, a), c.want_ms) << c.what;
        LiveWords want;
        want.committed = c.want_committed;
        want.heard = shown;
        EXPECT_EQ(w, want) << c.what << ": only the committed words, and what was shown, outlive the socket";
        EXPECT_EQ(a.resend_from, c.want_resend_from) << c.what;
        EXPECT_EQ(a.samples.size(), c.held) << c.what;
        // The audio and its pauses are never touched; only resend_from moves.
        EXPECT_EQ(a.pauses, std::vector<std::size_t>{4000}) << c.what;
    }
}

// Interim words shown when a socket broke stay what was heard until a later socket says something:
// a hold that ends before then (the service gone) still has them.
TEST(LiveResend, WhatWasHeardOutlivesABrokenSocketUntilALaterOneSpeaks) {
    LiveWords w;
    w.segments = {{"final words", true}, {"and interim ones", false}};
    w.text = "final words and interim ones";
    LiveAudio a;
    a.samples.append(std::vector<std::int16_t>(16000));
    (void)after_reconnect(w, a);
    // The final segment moved into committed; the interim one is gone from the composed text.
    EXPECT_EQ(compose_live_text(w), "final words") << "only final words are committed";
    EXPECT_EQ(heard_text(w), "final words and interim ones");
    (void)after_reconnect(w, a);
    // heard still holds the first socket's text, since no later words have come.
    EXPECT_EQ(heard_text(w), "final words and interim ones") << "a second break before any new words";
    w.segments = {{"and interim ones again", false}};
    // Once segments come again, heard is the committed words joined with the new ones.
    EXPECT_EQ(heard_text(w), "final words and interim ones again") << "the later socket's words";
    EXPECT_EQ(heard_text(LiveWords{}), "");
}

// The deadline is the latest of the three times plus 4000 ms when the third is set and 12000 ms
// when it is not; for example 1000, 2000 and 1500 give 2000 + 4000 = 6000.
TEST(LiveDeadlines, NoWordsAndParkedAndEnd) {
    EXPECT_EQ(no_words_deadline(T(1000), T(500), std::nullopt), T(13000));
    EXPECT_EQ(no_words_deadline(T(1000), T(500), T(3000)), T(7000));
    EXPECT_EQ(no_words_deadline(T(1000), T(2000), T(1500)), T(6000));
    EXPECT_EQ(no_words_deadline(std::nullopt, T(2000), std::nullopt), T(14000));

    LiveWords w;
    LiveAudio a;
    // Without any voice yet there is no deadline, however late it is.
    EXPECT_FALSE(no_words_check(w, false, a, T(0), T(0), T(60000), "S"));  // no voice yet
    a.first_voice_at = T(1000);
    EXPECT_FALSE(no_words_check(w, false, a, T(0), T(0), T(4999), "S"));
    // Voice at 1000 with the other times at 0: 1000 + 4000 = 5000, so 4999 passes and 5000
    // reports.
    EXPECT_EQ(no_words_check(w, false, a, T(0), T(0), T(5000), "S"),
              "live: no words 4000 ms after the voice (ready: true), another socket (S)");
    // The second argument set suppresses the report.
    EXPECT_FALSE(no_words_check(w, true, a, T(0), T(0), T(5000), "S"));
    w.text = "  hi ";
    EXPECT_FALSE(no_words_check(w, false, a, T(0), T(0), T(5000), "S"));
    // Text of only white space counts as no words.
    w.text = " \t";
    EXPECT_EQ(no_words_check(w, false, a, T(0), std::nullopt, T(13000), "S"),
              "live: no words 12000 ms after the voice (ready: false), another socket (S)");

    using A = ParkedTick::Action;
    // Cases: a ping falls due 20 s after the last one, a socket not ready after 12 s is dropped, a
    // hold's end closes at once and quietly, and 600 s untouched closes a socket at least 60 s
    // old.
    struct Case {
        int started, ping;
        std::optional<int> ready;
        bool ended;
        std::uint64_t idle;
        int now;
        A action;
        const char* log;
    } cases[] = {
        {0, 0, 0, false, 0, 19999, A::Nothing, ""},
        {0, 0, 0, false, 0, 20000, A::Ping, ""},
        {0, 0, std::nullopt, false, 0, 11999, A::Nothing, ""},
        {0, 0, std::nullopt, false, 0, 12000, A::Drop, "live: the parked socket was not ready after 12 s: dropped (S)"},
        {0, 0, 0, true, 0, 40, A::Close, ""},
        {0, 40000, 0, false, 600, 60000, A::Close,
         "live: parked socket closed unused after 60 s, the computer untouched for 600 s (S)"},
        {0, 40000, 0, false, 599, 60000, A::Ping, ""},
        {0, 50000, 0, false, 9999, 59999, A::Nothing, ""},
    };
    // The last case is 59999 ms old with 9999 s idle and a ping due at 70000, so it does nothing.
    for (const auto& c : cases) {
        auto t = parked_tick(T(c.started), T(c.ping), c.ready ? std::optional(T(*c.ready)) : std::nullopt, c.ended, c.idle,
                             T(c.now), "S");
        EXPECT_EQ(t.action, c.action) << c.now;
        EXPECT_EQ(t.log, c.log) << c.now;
        // idle_close is set only by the idle close, not by the close at a hold's end.
        EXPECT_EQ(t.idle_close, c.idle == 600 && c.action == A::Close);
    }
    EXPECT_FALSE(end_limit_passed(T(0), T(14999)));
    EXPECT_TRUE(end_limit_passed(T(0), T(15000)));
}

// A parked socket sleeps from one duty to the next: it wakes exactly when parked_tick first has
// something to do (the computer left untouched meanwhile), never for nothing before it.
TEST(LiveDeadlines, AParkedSocketSleepsUntilItsNextDuty) {
    using A = ParkedTick::Action;
    // Each wake time is the first moment its duty falls due: a ping 20 s after the last, a drop 12
    // s after start, or the idle close once both age and idle time reach their limits.
    struct Case {
        int started, ping;
        std::optional<int> ready;
        std::uint64_t idle;
        int now;
        int wake;
        A then;
    } cases[] = {
        {0, 0, 0, 0, 100, 20000, A::Ping},
        {0, 20000, 0, 0, 20000, 40000, A::Ping},
        {0, 0, std::nullopt, 0, 100, 12000, A::Drop},
        {5000, 5000, std::nullopt, 0, 6000, 17000, A::Drop},
        {0, 45000, 0, 590, 50000, 60000, A::Close},     // untouched 600 s just as it is a minute old
        {0, 100000, 0, 599, 100500, 101500, A::Close},  // a second more of the computer untouched
        {0, 20000, 0, 700, 30000, 40000, A::Ping},      // untouched long, but not a minute old yet
        {0, 0, 0, 0, 25000, 25000, A::Ping},            // overdue: at once
    };
    // The sixth case: 599 s idle at 100500 needs one second more, so 101500, before the ping due
    // at 120000.
    for (const auto& c : cases) {
        const auto ready = c.ready ? std::optional(T(*c.ready)) : std::nullopt;
        const auto wake = parked_wake_at(T(c.started), T(c.ping), ready, c.idle, T(c.now));
        EXPECT_EQ(wake, T(c.wake)) << c.now;
        // Idle seconds grow by one per whole second after now, as the computer is assumed
        // untouched.
        auto idle_at = [&](int ms) { return c.idle + static_cast<std::uint64_t>((ms - c.now) / 1000); };
        // An overdue case wakes at now and has no earlier millisecond to check.
        if (c.wake > c.now) {
            EXPECT_EQ(parked_tick(T(c.started), T(c.ping), ready, false, idle_at(c.wake - 1), T(c.wake - 1), "S").action,
                      A::Nothing)
                << c.now;
        }
        EXPECT_EQ(parked_tick(T(c.started), T(c.ping), ready, false, idle_at(c.wake), T(c.wake), "S").action, c.then)
            << c.now;
    }
    // Touched meanwhile: the idle close is not due, and the next look is as far off as the idle
    // time still needed.
    EXPECT_EQ(parked_tick(T(0), T(45000), T(0), false, 3, T(60000), "S").action, A::Nothing);
    // Idle 3 s would need 597 s more, so the ping due at 45000 + 20000 = 65000 comes first.
    EXPECT_EQ(parked_wake_at(T(0), T(45000), T(0), 3, T(60000)), T(65000));
    // Likewise the ping at 120000 comes before the 597 s still needed.
    EXPECT_EQ(parked_wake_at(T(0), T(100000), T(0), 3, T(110000)), T(120000));
    // Here only 3 s are still needed, so 113000 comes before the ping at 120000.
    EXPECT_EQ(parked_wake_at(T(0), T(100000), T(0), 597, T(110000)), T(113000));
}

namespace {
// The message's effect together with the words it left.
struct Applied {
    MessageEffect fx;
    LiveWords w;
};
// Takes the words by value, so each call in a table starts from the same base.
Applied apply(LiveWords w, std::string_view msg) {
    auto fx = apply_server_message(msg, w, "S");
    return {fx, w};
}
}  // namespace

// Non-final text that only repeats the start of the held text, even padded with spaces, is kept
// out, and so is text that is not a string; other text replaces it, and a final message replaces
// it even when shorter.
TEST(LiveMessages, WordsTable) {
    LiveWords base;
    base.text = "hello world";
    struct Case {
        const char* msg;
        const char* text;
        bool changed;
    } cases[] = {
        {R"({"type":"vexo.words","text":"hello"})", "hello world", false},
        {R"({"type":"vexo.words","text":"  hello "})", "hello world", false},
        {R"({"type":"vexo.words","text":"hello there"})", "hello there", true},
        {R"({"type":"vexo.words","final":true,"text":"hello"})", "hello", true},
        {R"({"type":"vexo.words","text":"hello world"})", "hello world", false},
        {R"({"type":"vexo.words","text":5})", "hello world", false},
        {R"({"type":"vexo.words","text":"hello world again"})", "hello world again", true},
    };
    for (const auto& c : cases) {
        auto r = apply(base, c.msg);
        EXPECT_EQ(r.fx.kind, MessageEffect::Kind::Words) << c.msg;
        EXPECT_EQ(r.w.text, c.text) << c.msg;
        EXPECT_EQ(r.fx.changed, c.changed) << c.msg;
        EXPECT_FALSE(r.fx.polished);
    }
}

// The socket does not apply interim words again when the same bytes come twice in a row: that
// holds only while applying them again changes nothing.
TEST(LiveMessages, InterimWordsAppliedAgainChangeNothing) {
    LiveWords held;
    held.text = "hello world";
    held.segments = {{"hello", true}, {"wor", false}};
    held.committed_bytes = 6400;
    held.end_sent = true;
    for (const char* msg : {
             R"({"type":"vexo.words","text":"hello"})",  // a step back, kept out
             R"({"type":"vexo.words","final":false,"text":"hello there","committedBytes":9600})",
             R"({"type":"vexo.words","text":" hello world ","segments":[{"text":"hello","final":true},{"text":"world"}]})",
             R"({"type":"vexo.words","final":false,"polish":true,"names":true,"draft":{"k":1},"segments":[7]})",
         }) {
        // Each message is applied twice in a row; the second application must report no change and
        // leave the words equal.
        auto once = apply(held, msg);
        EXPECT_TRUE(once.fx.interim) << msg;
        auto twice = apply(once.w, msg);
        EXPECT_EQ(twice.fx.kind, MessageEffect::Kind::Words) << msg;
        EXPECT_FALSE(twice.fx.changed) << msg;
        EXPECT_EQ(twice.w, once.w) << msg;
    }
    // Final words and polish messages are not interim.
    EXPECT_FALSE(apply(held, R"({"type":"vexo.words","final":true,"text":"hello"})").fx.interim);
    EXPECT_FALSE(apply(held, R"({"type":"vexo.polished","index":0,"text":"Hello."})").fx.interim);
}

TEST(LiveMessages, FinalFlagsSegmentsDraftAndDone) {
    LiveWords w;
    // The entry 7 and the object whose "final" is not a boolean both become empty non-final
    // segments.
    auto r = apply(w, R"({"type":"vexo.words","final":false,"polish":true,"names":true,"committedBytes":32000,
        "segments":[{"text":"a","final":true},{"text":"b"},7,{"final":"yes"}]})");
    EXPECT_FALSE(r.w.polish_coming);  // only a final message announces polish
    EXPECT_EQ(r.w.committed_bytes, 32000u);
    ASSERT_EQ(r.w.segments.size(), 4u);
    EXPECT_EQ(r.w.segments[0], (LiveSegment{"a", true}));
    EXPECT_EQ(r.w.segments[1], (LiveSegment{"b", false}));
    EXPECT_EQ(r.w.segments[2], (LiveSegment{"", false}));
    EXPECT_EQ(r.w.segments[3], (LiveSegment{"", false}));

    auto f = apply(r.w, R"({"type":"vexo.words","final":true,"names":true,"polishEarly":true,"draft":{"k":1}})");
    EXPECT_TRUE(f.w.polish_coming && f.w.names && f.w.polish_early);
    // done needs end_sent as well as a final message.
    EXPECT_FALSE(f.w.done);  // no end sent yet
    ASSERT_TRUE(f.w.draft);
    // Identical again: nothing changed, no sink call.
    auto same = apply(f.w, R"({"type":"vexo.words","final":true,"draft":{"k":1}})");
    EXPECT_FALSE(same.fx.changed);
    // Only a new draft: changed.
    auto draft = apply(f.w, R"({"type":"vexo.words","final":true,"draft":{"k":2}})");
    EXPECT_TRUE(draft.fx.changed);
    // A final message without a draft object clears it.
    auto nodraft = apply(f.w, R"({"type":"vexo.words","final":true,"draft":[1]})");
    // A draft that is not an object clears the held one.
    EXPECT_FALSE(nodraft.w.draft);
    EXPECT_TRUE(nodraft.fx.changed);

    f.w.end_sent = true;
    EXPECT_FALSE(apply(f.w, R"({"type":"vexo.words","final":false,"text":"x"})").w.done);
    // With end_sent, only a final words message marks done.
    EXPECT_TRUE(apply(f.w, R"({"type":"vexo.words","final":true})").w.done);
    // committedBytes must be an unsigned integer.
    EXPECT_EQ(apply(f.w, R"({"type":"vexo.words","committedBytes":-5})").w.committed_bytes, 32000u);
}

// An indexed polish fills segment_polish and counts as changed only with text; a whole polish sets
// polish_done and logs how it went.
TEST(LiveMessages, PolishWholeAndSegments) {
    LiveWords w;
    w.segments = {{"three", true}, {"four", false}};
    auto seg = apply(w, R"({"type":"vexo.polished","index":0,"text":"Three."})");
    EXPECT_TRUE(seg.fx.changed);
    EXPECT_TRUE(seg.fx.polished);
    EXPECT_EQ(seg.w.segment_polish.at(0), "Three.");
    EXPECT_FALSE(seg.w.polish_done);
    EXPECT_TRUE(seg.fx.log.empty());
    EXPECT_FALSE(apply(w, R"({"type":"vexo.polished","index":0})").fx.changed);

    auto unchanged = apply(w, R"({"type":"vexo.polished","whole":true,"changed":false,"kept":false,"ms":310,"calls":2})");
    EXPECT_TRUE(unchanged.w.polish_done);
    // "changed": false leaves the whole polish unset.
    EXPECT_FALSE(unchanged.w.polished);
    EXPECT_EQ(unchanged.fx.log, std::vector<std::string>{
                                    "polish of the whole: answer not kept in 310 ms, begun at release, 2 model call(s) (S)"});
    auto changed = apply(w, R"({"type":"vexo.polished","whole":true,"changed":true,"early":true,"text":"Three, four."})");
    EXPECT_EQ(changed.w.polished, "Three, four.");
    // With no ms and no calls given, the log shows 0 ms and 1 call; "early" says it began at the
    // last pause.
    EXPECT_EQ(changed.fx.log[0], "polish of the whole: changed in 0 ms, begun at the last pause, 1 model call(s) (S)");
    auto nothing = apply(w, R"({"type":"vexo.polished","whole":true})");
    EXPECT_EQ(nothing.fx.log[0], "polish of the whole: nothing to change in 0 ms, begun at release, 1 model call(s) (S)");
}

// A ready message takes its model only when it is a string, and keeps its ms object as compact
// JSON.
TEST(LiveMessages, ReadyRefusalsAndIgnoredMessages) {
    LiveWords w;
    auto ready = apply(w, R"({"type":"vexo.ready","model":"m-2","ms":{"a":1}})");
    EXPECT_EQ(ready.fx.kind, MessageEffect::Kind::Ready);
    EXPECT_EQ(ready.fx.model, "m-2");
    EXPECT_EQ(ready.fx.server_ms, R"({"a":1})");
    EXPECT_EQ(apply(w, R"({"type":"vexo.ready","model":3})").fx.model, "");

    // Only an integer code 4502 gives a retry; a string or a float code is fatal, and code 4429 or
    // a message about the minute marks a minute refusal with a second log line.
    struct Case {
        const char* msg;
        SocketOutcome outcome;
        bool minute;
    } cases[] = {
        {R"({"type":"vexo.error","code":4502,"message":"busy"})", SocketOutcome::retry("busy"), false},
        {R"({"type":"vexo.error","code":"4502","message":"busy"})", SocketOutcome::fatal("busy"), false},
        {R"({"type":"vexo.error","code":4502.0,"message":"busy"})", SocketOutcome::fatal("busy"), false},
        {R"({"type":"vexo.stop"})", SocketOutcome::fatal("refused"), false},
        {R"({"type":"vexo.error","code":4429,"message":"slow down"})", SocketOutcome::fatal("slow down"), true},
        {R"({"type":"vexo.error","message":"You have dictated more than this minute allows"})",
         SocketOutcome::fatal("You have dictated more than this minute allows"), true},
    };
    for (const auto& c : cases) {
        auto r = apply(w, c.msg);
        EXPECT_EQ(r.fx.kind, MessageEffect::Kind::Refused) << c.msg;
        EXPECT_EQ(r.fx.outcome, c.outcome) << c.msg;
        EXPECT_EQ(r.fx.minute_refusal, c.minute) << c.msg;
        EXPECT_EQ(r.fx.log.size(), c.minute ? 2u : 1u);
    }
    // A peer's message cannot forge log lines.
    EXPECT_EQ(apply(w, "{\"type\":\"vexo.error\",\"message\":\"a\\nb\"}").fx.log[0],
              "live refused by the server: a\\nb (S)");

    // Anything that is not JSON, not an object, of an unknown type or with a missing or non-string
    // type is ignored and leaves the words alone.
    for (const char* msg : {"not json", "[1]", R"({"type":"vexo.other"})", R"({"text":"x"})", R"({"type":7})"}) {
        auto r = apply(w, msg);
        EXPECT_EQ(r.fx.kind, MessageEffect::Kind::Ignored) << msg;
        EXPECT_EQ(r.w, w);
    }
}

// Before the end is sent, 1000 is clean, 1001 and 1005 retry and 4401 is fatal; after it, every
// close is clean, logged except for 1000 and 1001, and a read error retries unless done.
TEST(LiveEnds, OutcomeTable) {
    struct Case {
        const char* what;
        bool end_flag;
        bool done;
        std::optional<int> close;  // none: EOF or read error
        bool read_error;
        SocketOutcome outcome;
        bool logged;
    } cases[] = {
        {"1000 before end", false, false, 1000, false, SocketOutcome::clean(), true},
        {"1001 before end", false, false, 1001, false, SocketOutcome::retry("closed 1001 "), true},
        {"1005 before end", false, false, 1005, false, SocketOutcome::retry("closed 1005 "), true},
        {"4401 before end", false, false, 4401, false, SocketOutcome::fatal("closed 4401 "), true},
        {"1000 after end", true, false, 1000, false, SocketOutcome::clean(), false},
        {"1001 after end", true, false, 1001, false, SocketOutcome::clean(), false},
        {"1011 after end", true, false, 1011, false, SocketOutcome::clean(), true},
        {"4401 after end", true, false, 4401, false, SocketOutcome::clean(), true},
        {"eof before end", false, false, std::nullopt, false, SocketOutcome::retry("ended without a close"), true},
        {"eof after end", true, false, std::nullopt, false, SocketOutcome::clean(), false},
        {"error before end", false, true, std::nullopt, true, SocketOutcome::retry("boom"), true},
        {"error after end, done", true, true, std::nullopt, true, SocketOutcome::clean(), false},
        {"error after end, not done", true, false, std::nullopt, true, SocketOutcome::retry("boom"), true},
    };
    for (const auto& c : cases) {
        EndDecision d = c.close ? end_on_close(c.end_flag, std::uint16_t(*c.close), "", "SPAN", "S")
                        : c.read_error ? end_on_read_error(c.end_flag, c.done, "boom", "SPAN", "S")
                                       : end_on_eof(c.end_flag, "SPAN", "S");
        EXPECT_EQ(d.outcome, c.outcome) << c.what;
        EXPECT_EQ(!d.log.empty(), c.logged) << c.what;
    }
    // The close reason's CR LF is escaped in the log line; the outcome carries it after "closed
    // 4401 ".
    EXPECT_EQ(end_on_close(false, 4401, "bad\r\ntoken", "SPAN", "S").log,
              "live socket closed by the server: code 4401 \"bad\\r\\ntoken\" after SPAN (S)");
    EXPECT_EQ(end_on_close(false, 4401, "bad token", "SPAN", "S").outcome, SocketOutcome::fatal("closed 4401 bad token"));
    EXPECT_EQ(end_on_eof(false, "SPAN", "S").log, "live socket ended without a close after SPAN (S)");
    EXPECT_EQ(end_on_read_error(false, false, "reset", "SPAN", "S").log, "live socket reset: reset after SPAN (S)");
}

// join_words trims both parts and joins with one space, dropping a blank part.
TEST(LiveText, JoinTidyCompose) {
    EXPECT_EQ(join_words("one two  ", " three"), "one two three");
    EXPECT_EQ(join_words("", " three "), "three");
    EXPECT_EQ(join_words("one", "   "), "one");
    EXPECT_EQ(join_words("  ", "\t"), "");
    // Each line is trimmed and its runs of spaces and tabs collapse to one, blank lines stay, and
    // CR LF becomes LF.
    EXPECT_EQ(tidy_text("  hello   world \n\n  next\tline  \n"), "hello world\n\nnext line");
    EXPECT_EQ(tidy_text("a \r\n b"), "a\nb");

    LiveWords w;
    w.committed = "one two";
    w.segments = {{"three", true}, {"four", false}};
    w.segment_polish[0] = "Three.";
    // A segment's polish replaces its text.
    EXPECT_EQ(compose_live_text(w), "one two Three. four");
    w.segments[0].text = "  ";
    EXPECT_EQ(compose_live_text(w), "one two four");
    w.polished = "One, two, three, four.";
    // A whole polish replaces the segments but keeps the committed words before it.
    EXPECT_EQ(compose_live_text(w), "one two One, two, three, four.");

    LiveWords d;
    d.segments = {{"a b", true}};
    d.text = "a\nb";
    EXPECT_EQ(compose_live_text(d), "a b");
    d.done = true;
    // Before done the segments are used; once done, the message's text wins, newline included.
    EXPECT_EQ(compose_live_text(d), "a\nb");
    // Pieces with white space around them, and empty ones, joined by single spaces.
    LiveWords spaced;
    spaced.committed = " kept ";
    spaced.segments = {{" a ", true}, {"\tb", false}, {"   ", true}, {"", false}, {"c\u3000", true}};
    spaced.segment_polish[4] = "  C. ";
    EXPECT_EQ(compose_live_text(spaced), "kept a b C.");
    LiveWords t;
    t.text = "  just   text ";
    // With no segments, the tidied text is used.
    EXPECT_EQ(compose_live_text(t), "just text");

    LiveWords f;
    f.segments = {{"a", true}, {"b", true}, {"c", false}, {"d", true}};
    f.segment_polish[1] = "B.";
    // Only the leading run of finals, with polish: "d" follows the non-final "c" and is left out.
    EXPECT_EQ(final_segment_texts(f), (std::vector<std::string>{"a", "B."}));
}
