/*
 * Drives live dictation sessions against an in-process speech socket server whose scripts decide
 * how each socket answers, drops, refuses or closes. The tests then check the session's flags,
 * words, error text and logs together with what the server recorded for each connection. Audio
 * comes from a simulated microphone through the capture pipeline, or from a scripted source that
 * hands out fixed-size chunks. The fixture builds a fresh server and a fresh LiveSessions for
 * every test, and table-driven tests call SetUp and TearDown again for each case so that no case
 * sees another's parked socket or refusal minute.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "support/latency_relay.hpp"
#include "support/log_capture.hpp"
#include "base/log.hpp"
#include "devservice/devservice.hpp"
#include "devservice/speech_socket.hpp"
#include "dictation/capture.hpp"
#include "dictation/dictation.hpp"
#include "dictation/live_session.hpp"
#include "dictation/ports.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/live_ports.hpp"
#include "support/wait.hpp"

using namespace vexo;
using vexo::testsupport::LogCapture;
using namespace std::chrono_literals;
namespace sim = vexo::platform::sim;
using devservice::SpeechScript;

namespace {


// Voice and quiet in turns, handed out `per_call` samples at a time.
struct ScriptedSource {
    // The whole clip, built once by `scripted` and shared by every copy of this source.
    std::shared_ptr<std::vector<std::int16_t>> all;
    // Read by the test while the socket's thread takes samples.
    std::shared_ptr<std::atomic<std::size_t>> pos = std::make_shared<std::atomic<std::size_t>>(0);
    // Samples handed out per call; at 16000 samples a second, 640 is 40 ms and 1280 is 80 ms.
    std::size_t per_call;
    // Called with the buffer to fill: it replaces its contents with the next chunk and moves the
    // shared position on, so a copy handed to a session advances the same counter that `done`
    // reads here.
    void operator()(std::vector<std::int16_t>& fresh) {
        const std::size_t at = pos->load();
        // `at` never passes the clip's size, so the subtraction cannot wrap; once the clip is used
        // up `n` is 0 and `fresh` comes back empty.
        std::size_t n = std::min(per_call, all->size() - at);
        fresh.assign(all->begin() + std::ptrdiff_t(at), all->begin() + std::ptrdiff_t(at + n));
        *pos += n;
    }
    // Every sample was handed to the socket.
    bool done() const { return *pos == all->size(); }
};
// Builds the clip from durations in seconds at 16000 samples a second; even entries are a sine of
// amplitude 6000 and odd entries a flat value of 10. For {0.4, 0.8} that is 6400 voiced samples
// followed by 12800 quiet ones.
ScriptedSource scripted(std::vector<double> pattern, std::size_t per_call) {
    auto all = std::make_shared<std::vector<std::int16_t>>();
    for (std::size_t k = 0; k < pattern.size(); ++k)
        for (std::size_t i = 0; i < std::size_t(pattern[k] * 16000); ++i)
            all->push_back(k % 2 == 0 ? std::int16_t(6000 * std::sin(double(i) * 0.07)) : std::int16_t(10));
    // A fresh position of 0, so every clip starts from its first sample.
    return {all, std::make_shared<std::atomic<std::size_t>>(0), per_call};
}

class LiveSessionTest : public testing::Test {
protected:
    // Also called by hand inside the table tests, which swaps in a new server and new sessions for
    // every case.
    void SetUp() override {
        server = std::make_unique<devservice::SpeechSocketServer>();
        // A server that fails to start ends the test here.
        ASSERT_TRUE(server->start().has_value());
        use_timings({});
    }
    void TearDown() override {
        // The sessions are released before the server is stopped.
        live.reset();
        server->stop();
    }
    // Fresh live sessions with these timings: nothing parked, no refusal minute running.
    void use_timings(LiveTimings timings) {
        // The token shows up as the "Bearer tok-123" header, and the language as `language=pt-BR`
        // in the socket's URL.
        LivePorts ports = testsupport::live_ports("tok-123");
        ports.language = [] { return std::optional<std::string>("pt-BR"); };
        live = LiveSessions::create(std::move(ports), timings);
    }
    std::unique_ptr<devservice::SpeechSocketServer> server;
    std::shared_ptr<LiveSessions> live;
};

}  // namespace

// The first socket finalises "one" and then drops after 30 frames; the second finalises "two
// three" and polishes it, so the finished text joins "one" with "Two, three.".
TEST_F(LiveSessionTest, HoldFromTheSimulatedMicrophoneSurvivesADropAndEndsWithPolishedWords) {
    LogCapture logs;
    SpeechScript first;
    first.words = {"one"};
    first.drop_after_frames = 30;
    SpeechScript second;
    second.words = {"two", "three"};
    second.polish = SpeechScript::Polish::Changed;
    second.polished_text = "Two, three.";
    server->set_scripts({first, second});

    sim::SimAudio audio;
    // Two channels of 32-bit float at 48 kHz, so the capture side must convert the audio before it
    // reaches the socket.
    auto mic = std::make_shared<sim::SimMicrophone>("Mic", platform::AudioConfig{2, 48000, platform::SampleFormat::f32});
    // Voice and quiet in turns, in seconds, in the same pattern as `scripted`.
    auto signal = sim::generate_speech_like(48000, {0.6, 0.8, 0.6, 0.8, 0.6, 0.3});
    mic->set_signal(sim::interleave(signal, 2));
    mic->set_speed(2);
    audio.add_device(mic);

    auto session = live->open_live_session(server->origin(), kDesktopDictation);
    auto buffer = std::make_shared<CaptureBuffer>();
    auto [stop_tx, stop_rx] = capture_stop_channel();
    auto [report_tx, report_rx] = capture_report_channel();
    // Capture runs on its own thread until `stop_tx` is sent; the buffer is shared with the
    // session's audio source.
    std::jthread capture([&audio, buffer, rx = std::move(stop_rx), tx = std::move(report_tx)]() mutable {
        run_capture(audio, buffer, std::move(rx), std::move(tx), std::nullopt);
    });
    // The first report must arrive within 3 s and hold a value; a missing report or an error
    // report fails the test.
    ASSERT_TRUE(report_rx.wait_for(3s).value_or(fail("none")).has_value());

    std::mutex sink_lock;
    std::vector<std::pair<std::string, bool>> sunk;
    // The sink is called from the session's thread, so every write to `sunk` happens under the
    // lock.
    session->attach(CaptureAudioSource{buffer}, [&](const std::string& text, bool polished) {
        std::lock_guard g(sink_lock);
        sunk.emplace_back(text, polished);
    });
    // The keys stay down (the microphone goes on with silence) until the whole signal is in and
    // the first socket has dropped: how many ticks that takes depends on the machine's load.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return capture_snapshot(*buffer).samples.size() >= signal.size() && session->reconnects.load() >= 1; },
        20000ms));
    // Ending the hold makes the session send its end and wait for the last words and the polish
    // before it reports closed.
    session->hold_ended = true;
    ASSERT_TRUE(testsupport::eventually([&] { return session->closed.load(); }, 20000ms));
    // Capture is stopped only once the session has closed, so the microphone feeds the buffer for
    // as long as the session reads it.
    stop_tx.send();

    EXPECT_FALSE(session->failed.load()) << session->error_text();
    EXPECT_EQ(session->reconnects.load(), 1u);
    EXPECT_TRUE(session->connected.load());
    EXPECT_EQ(session->model_name(), "dev-model");
    auto words = session->words_now();
    // Only the first socket's words count as committed; the second socket's words are covered by
    // the polished text.
    EXPECT_EQ(words.committed, "one");
    EXPECT_TRUE(words.done);
    EXPECT_TRUE(words.polish_done);
    EXPECT_EQ(words.polished, "Two, three.");
    EXPECT_EQ(compose_live_text(words), "one Two, three.");
    {
        std::lock_guard g(sink_lock);
        ASSERT_FALSE(sunk.empty());
        // The last call to the sink carries the composed text and marks it as polished.
        EXPECT_EQ(sunk.back(), std::make_pair(std::string("one Two, three."), true));
    }
    EXPECT_TRUE(logs.mentions("[dictation] live reconnect 1: ended without a close; resending "));

    // One connection for the original socket and one for the reconnect.
    auto conns = server->connections();
    ASSERT_EQ(conns.size(), 2u);
    for (const auto& c : conns) {
        EXPECT_EQ(c.target, "/api/v1/speech/listen?feature=desktop_dictation&language=pt-BR");
        std::vector<std::string> names;
        for (const auto& [name, value] : c.headers) {
            std::string lower = name;
            // Header names are lowercased before they are compared, so their case does not matter.
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
            names.push_back(lower);
            if (lower == "authorization") {
                EXPECT_EQ(value, "Bearer tok-123");
            }
        }
        std::sort(names.begin(), names.end());
        // Exactly these six headers, sorted, on both sockets: the WebSocket upgrade set plus the
        // token.
        EXPECT_EQ(names, (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                                   "sec-websocket-version", "upgrade"}));
    }
    // The second socket starts where the first one's final words ended. How many pauses came
    // before the drop depends on how much audio each tick carried; each was committed once.
    ASSERT_GE(conns[0].commits.size(), 1u);
    // `greater_equal` finds the first pair that does not rise, so reaching the end means the
    // commit positions strictly increase and none of them repeats.
    EXPECT_TRUE(std::adjacent_find(conns[0].commits.begin(), conns[0].commits.end(), std::greater_equal<>()) ==
                conns[0].commits.end());
    EXPECT_TRUE(conns[1].end_received);
    // The second socket's audio begins with what followed the first socket's first commit.
    EXPECT_EQ(conns[0].audio().substr(conns[0].commits[0]).substr(0, 3200), conns[1].audio().substr(0, 3200));
}

// The first socket finalises no words and then drops, so nothing is settled and the whole clip
// must be sent again.
TEST_F(LiveSessionTest, AReconnectResendsTheSameCommitsAtTheSamePositions) {
    SpeechScript first;
    first.words = {};
    first.interim = false;
    first.drop_after_frames = 31;
    SpeechScript second;
    second.words = {"a", "b", "c"};
    server->set_scripts({first, second});

    auto session = live->open_live_session(server->origin(), kDesktopDictation);
    // Seven turns of voice and quiet give the first socket at least two pauses to commit before it
    // drops.
    auto source = scripted({0.4, 0.8, 0.4, 0.8, 0.4, 0.8, 0.3}, 1280);
    session->attach(source, [](const std::string&, bool) {});
    ASSERT_TRUE(server->wait_for_connections(2, 5s));
    // The hold ends once the whole clip was taken and the second socket has had what the first lost.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            auto conns = server->connections();
            // The hold stays open until the second socket has received at least as many bytes as
            // the first did.
            return source.done() && conns.size() == 2 && conns[1].audio_bytes >= conns[0].audio_bytes;
        },
        5000ms));
    session->hold_ended = true;
    ASSERT_TRUE(testsupport::eventually([&] { return session->closed.load(); }, 5000ms));
    EXPECT_FALSE(session->failed.load()) << session->error_text();

    auto conns = server->connections();
    ASSERT_EQ(conns.size(), 2u);
    ASSERT_GE(conns[0].commits.size(), 2u);
    // The second socket can commit more, but it must first repeat every commit of the first.
    ASSERT_GE(conns[1].commits.size(), conns[0].commits.size());
    for (std::size_t i = 0; i < conns[0].commits.size(); ++i) EXPECT_EQ(conns[1].commits[i], conns[0].commits[i]) << i;
    // Resending starts at the very beginning: the second socket's audio opens with all of the
    // first's audio, byte for byte.
    EXPECT_EQ(conns[1].audio().substr(0, conns[0].audio().size()), conns[0].audio());
    // Resent frames are at most 8000 samples.
    for (const auto& f : conns[1].frames) EXPECT_LE(f.data.size(), 16000u);
}

// Each case gives a script and timings, then the expected failed flag, error text, reconnect count
// and connection count; in every case the connection count is the reconnect count plus one.
TEST_F(LiveSessionTest, HowSocketsFailDecidesReconnectsAndTheError) {
    struct Case {
        const char* what;
        SpeechScript script;
        LiveTimings timings;
        bool failed;
        std::string error;
        std::uint32_t reconnects;
        std::size_t connections;
    };
    // Only the connect deadline is shortened, so the unanswered handshake fails quickly.
    LiveTimings quick;
    quick.connect_deadline = 300ms;
    SpeechScript silent;
    silent.answer_handshake = false;
    SpeechScript unauthorized;
    unauthorized.http_status = 401;
    // The refusal must come after the hold is attached, or there is nothing to reconnect for.
    unauthorized.handshake_delay = 200ms;
    SpeechScript closes;
    closes.close_after_frames = 2;
    closes.close_code = 4401;
    closes.close_reason = "bad token";
    SpeechScript retry_refusal;
    retry_refusal.refuse_after_frames = 2;
    retry_refusal.refusal = {"vexo.error", "4502", "busy"};
    SpeechScript text_code;
    text_code.refuse_after_frames = 2;
    // The same code sent as a quoted string rather than as a number; its case expects no
    // reconnect.
    text_code.refusal = {"vexo.error", "\"4502\"", "busy"};
    std::vector<Case> cases = {
        {"no handshake", silent, quick, true, "no answer within 8 s", 3, 4},
        {"401", unauthorized, {}, true, "", 3, 4},
        {"close 4401", closes, {}, true, "closed 4401 bad token", 0, 1},
        {"4502", retry_refusal, {}, true, "busy", 3, 4},
        {"\"4502\"", text_code, {}, true, "busy", 0, 1},
    };
    // The fixture has already run SetUp once; each case starts over with a new server and new
    // sessions and tears them down at the end.
    for (auto& c : cases) {
        SetUp();
        server->set_scripts({c.script});
        // Set after the scripts so that the new sessions carry this case's timings.
        use_timings(c.timings);
        auto session = live->open_live_session(server->origin(), kDesktopDictation);
        // Two seconds of voice in 40 ms chunks keep the hold alive while the socket fails.
        session->attach(scripted({2.0}, 640), [](const std::string&, bool) {});
        ASSERT_TRUE(testsupport::eventually([&] { return session->closed.load(); }, 8000ms)) << c.what;
        EXPECT_EQ(session->failed.load(), c.failed) << c.what;
        if (c.error.empty()) {
            EXPECT_TRUE(session->error_text().starts_with("could not open: ")) << session->error_text();
        } else {
            EXPECT_EQ(session->error_text(), c.error) << c.what;
        }
        EXPECT_EQ(session->reconnects.load(), c.reconnects) << c.what;
        EXPECT_EQ(server->connections().size(), c.connections) << c.what;
        TearDown();
    }
}

// Both cases lose an unanswered socket; ending the hold still allows three reconnects, while
// throwing the session away allows none.
TEST_F(LiveSessionTest, AThrownAwaySessionOpensNoSocketOnceItsSocketIsLost) {
    // The service holds the first socket without an answer, then goes away: with a hold attached
    // that is a socket to replace, unless the session was thrown away meanwhile.
    SpeechScript unanswered;
    unanswered.answer_handshake = false;
    struct Case {
        const char* what;
        bool thrown_away;
        std::uint32_t reconnects;
    } cases[] = {
        {"the hold ended", false, 3},
        {"the session was thrown away", true, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        server->set_scripts({unanswered});
        auto session = live->open_live_session(server->origin(), kDesktopDictation);
        session->attach(scripted({0.3}, 640), [](const std::string&, bool) {});
        ASSERT_TRUE(server->wait_for_connections(1, 8s)) << c.what;
        if (c.thrown_away) {
            // The call is handed a copy, so `session` stays usable below whatever the call does to
            // its argument.
            auto share = session;
            throw_away_live_session(share);
        } else {
            session->hold_ended = true;
        }
        // The new server listens somewhere else, so every reconnect fails as well, and the session
        // ends failed in both cases.
        server = std::make_unique<devservice::SpeechSocketServer>();  // the old one's connections end with it
        ASSERT_TRUE(testsupport::eventually([&] { return session->closed.load(); }, 8000ms)) << c.what;
        EXPECT_EQ(session->reconnects.load(), c.reconnects) << c.what;
        EXPECT_TRUE(session->failed.load()) << c.what;
        TearDown();
    }
}

// A 4401 close must fail the session with its code and reason, a 1000 close must not fail it, and
// neither may open a second socket.
TEST_F(LiveSessionTest, AServerCloseDuringAHoldIsReadThroughNetworkDelay) {
    // With delay on the line, the tick's next frame goes out while the library answers the
    // server's close; that failed send must not hide the close behind a reconnect.
    struct Case {
        std::uint16_t code;
        const char* reason;
        bool failed;
        std::string error;
    } cases[] = {
        {4401, "bad token", true, "closed 4401 bad token"},
        {1000, "", false, ""},
    };
    for (const auto& c : cases) {
        SetUp();
        // The relay sits between the session and the server and adds delay in both directions.
        testsupport::LatencyRelay relay(server->port());
        SpeechScript closes;
        closes.close_after_frames = 3;
        closes.close_code = c.code;
        closes.close_reason = c.reason;
        server->set_scripts({closes});
        // The session dials the relay rather than the server.
        auto session = live->open_live_session(relay.origin(), kDesktopDictation);
        session->attach(scripted({3.0}, 640), [](const std::string&, bool) {});
        ASSERT_TRUE(testsupport::eventually([&] { return session->closed.load(); }, 8000ms)) << c.code;
        EXPECT_EQ(session->failed.load(), c.failed) << c.code;
        // The error text is checked only for the close that fails.
        if (c.failed) {
            EXPECT_EQ(session->error_text(), c.error) << c.code;
        }
        EXPECT_EQ(session->reconnects.load(), 0u) << c.code;
        EXPECT_EQ(server->connections().size(), 1u) << c.code;
        TearDown();
    }
}

// Runs once with a server that ignores the end and once with a server that keeps sending after it;
// in both runs the client closes the socket itself.
TEST_F(LiveSessionTest, AServerThatIgnoresTheEndOrKeepsTalkingIsClosedFromHere) {
    for (bool chatter : {false, true}) {
        SetUp();
        LogCapture logs;
        SpeechScript s;
        s.ignore_end = !chatter;
        s.chatter_after_end = chatter;
        server->set_scripts({s});
        LiveTimings t;
        // How long after the hold ends the session waits for the server before it closes the
        // socket itself.
        t.end_limit = 1000ms;
        use_timings(t);
        auto session = live->open_live_session(server->origin(), kDesktopDictation);
        auto source = scripted({0.3}, 640);
        session->attach(source, [](const std::string&, bool) {});
        ASSERT_TRUE(server->wait_for_connections(1, 3s));
        // The hold ends only after the whole clip was handed over.
        ASSERT_TRUE(testsupport::eventually([&] { return source.done(); }, 3000ms)) << chatter;
        session->hold_ended = true;
        ASSERT_TRUE(testsupport::eventually([&] { return session->closed.load(); }, 4000ms)) << chatter;
        // Closing from this side after the limit ends the session without failing it.
        EXPECT_FALSE(session->failed.load());
        EXPECT_TRUE(logs.mentions("live socket closed from here 15 s after the hold ended: the server had not")) << chatter;
        // The server records that the client closed this connection.
        EXPECT_TRUE(testsupport::eventually([&] { return server->connections()[0].closed_by_client; }, 3000ms)) << chatter;
        TearDown();
    }
}

// Parking a second time while a warm session is parked keeps that same session.
TEST_F(LiveSessionTest, ParkingKeepsOneWarmSessionAndThePerMinuteRefusalStopsIt) {
    server->set_scripts({SpeechScript{}});
    live->park_live_session(server->origin());
    LiveSessionPtr parked;
    {
        // The slot holds the lock while it exists; the braces release it before the wait below.
        auto slot = live->lock_parked_session();
        parked = slot->session;
    }
    ASSERT_TRUE(parked);
    ASSERT_TRUE(testsupport::eventually([&] { return parked->ready.load(); }, 5000ms));
    live->park_live_session(server->origin());
    // The temporary slot lives until the end of the full expression, so the lock is released right
    // after the comparison.
    EXPECT_EQ(live->lock_parked_session()->session, parked);

    // A hold takes the warm one and a fresh one is parked at once.
    auto taken = live->take_live_session_for_hold(server->origin());
    EXPECT_EQ(taken, parked);
    EXPECT_NE(live->lock_parked_session()->session, parked);
    ASSERT_TRUE(live->lock_parked_session()->session);

    // Sign-out or a language change: the parked one goes, whatever its state.
    auto before = live->lock_parked_session()->session;
    // The session it replaces is marked failed with its hold ended, and a new one takes its place.
    live->replace_parked_session(server->origin());
    EXPECT_TRUE(before->failed.load() && before->hold_ended.load());
    EXPECT_NE(live->lock_parked_session()->session, before);
    before.reset();
    throw_away_live_session(taken);

    SpeechScript refusing;
    // A per-minute refusal sent while the socket opens.
    refusing.refuse_at_open = devservice::SpeechRefusal{"vexo.error", "4429", "slow down"};
    server->set_scripts({refusing});
    // The warm session from the step above is dropped first, so the next park opens a socket under
    // the refusing script.
    live->discard_parked_session();
    live->park_live_session(server->origin());
    {
        // The minute starts as the refusal is read, a moment before its socket has ended.
        auto refusing_parked = live->lock_parked_session()->session;
        ASSERT_TRUE(refusing_parked);
        // Both the minute and the socket's end are awaited before a hold may ask for a session.
        ASSERT_TRUE(testsupport::eventually([&] { return live->server_minute_running() && refusing_parked->closed.load(); }, 5000ms));
    }
    // While the minute runs, a hold gets a session that is already failed and closed, carrying the
    // minute's refusal text, and nothing new is parked.
    auto refused = live->take_live_session_for_hold(server->origin());
    EXPECT_TRUE(refused->failed.load() && refused->closed.load());
    EXPECT_EQ(refused->error_text(), kMinuteRefusal);
    EXPECT_FALSE(live->lock_parked_session()->session);
}

// Every open of the parked socket is refused with 4502; the waits double from 2 s to 4 s to 8 s,
// and after the fourth loss parking stops.
TEST_F(LiveSessionTest, ALostParkedSocketIsReopenedThreeTimes) {
    LogCapture logs;
    SpeechScript s;
    s.refuse_at_open = devservice::SpeechRefusal{"vexo.error", "4502", "busy"};
    server->set_scripts({s});
    LiveTimings t;
    // A smaller unit shortens the waits between reopenings, so all three happen within the 5 s
    // wait.
    t.parked_retry_unit = 10ms;
    use_timings(t);
    live->park_live_session(server->origin());
    ASSERT_TRUE(testsupport::eventually([&] { return logs.mentions("lost 4 times in a row; the next hold opens one"); }, 5000ms));
    EXPECT_TRUE(logs.mentions("[dictation] live: the parked socket was lost; another opens in 2 s"));
    EXPECT_TRUE(logs.mentions("another opens in 4 s"));
    EXPECT_TRUE(logs.mentions("another opens in 8 s"));
    // Four connections: the first open and its three reopenings.
    EXPECT_EQ(server->connections().size(), 4u);
}

// A sink made for hold 7 passes text on only while hold 7 is current.
TEST(LiveSink, WordsOfAnEarlierHoldReachNobody) {
    auto& rec = recording_pill();
    install_pill_seam(rec.seam());
    rec.clear();
    // Collects the text and the polished flag of every ghost entry recorded so far.
    auto ghost = [&] {
        std::vector<std::pair<std::string, bool>> out;
        for (auto& e : rec.entries())
            if (e.kind == RecordingPill::Entry::Kind::Ghost) out.emplace_back(e.text, e.json["polished"].get<bool>());
        return out;
    };
    auto pill = [&] { return rec.states(); };
    auto dictation = Dictation::create(HoldPorts{});
    auto& flags = *dictation->flags;
    flags.hold_number = 7;
    flags.recording = true;
    flags.words_came_back = false;
    auto sink = dictation->hold->hold_text_sink(7);
    // Text made only of blanks changes no pill state, records no ghost and does not mark that
    // words came back.
    sink("  ", false);
    EXPECT_EQ(pill().size(), 1u);
    EXPECT_TRUE(ghost().empty());
    EXPECT_FALSE(flags.words_came_back.load());
    sink("hello", false);
    EXPECT_TRUE(flags.words_came_back.load());
    // The first real words show as a partial pill state and set `words_came_back`.
    EXPECT_EQ(pill().back(), (Json{{"state", "partial"}, {"text", "hello"}}));
    flags.recording = false;
    // Once recording has stopped, polished words add a ghost entry but no new pill state.
    sink("Hello.", true);  // polish after release: the caret only
    EXPECT_EQ(pill().size(), 2u);
    EXPECT_EQ(ghost().back(), std::make_pair(std::string("Hello."), true));
    flags.hold_number = 8;
    // After the hold number moves to 8, the sink of hold 7 adds neither a pill state nor a ghost.
    sink("late", false);
    EXPECT_EQ(pill().size(), 2u);
    EXPECT_EQ(ghost().size(), 2u);
    rec.clear();
}

// The dev service's own socket answers with its scripted transcript after one commit.
TEST_F(LiveSessionTest, TheDevServiceAnswersItsScriptedTranscript) {
    devservice::DevService service;
    ASSERT_TRUE(service.start().has_value());
    auto session = live->open_live_session(service.base_url(), kDesktopDictation);
    // A single pause in the clip gives exactly one commit.
    auto source = scripted({0.4, 0.8, 0.4, 0.3}, 1280);
    session->attach(source, [](const std::string&, bool) {});
    ASSERT_TRUE(devservice::speech_socket(service).wait_for_connections(1, 3s));
    ASSERT_TRUE(testsupport::eventually([&] { return source.done(); }, 5000ms));
    session->hold_ended = true;
    ASSERT_TRUE(testsupport::eventually([&] { return session->closed.load(); }, 5000ms));
    EXPECT_FALSE(session->failed.load()) << session->error_text();
    EXPECT_EQ(session->live_text(), "Hello from the dev service. This is a scripted transcript.");
    auto conns = devservice::speech_socket(service).connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].commits.size(), 1u);
    service.stop();
}

// While the computer has been untouched for 700 s, warming is put off and nothing is parked; once
// idle time drops to 3 s, the next warm parks a session.
TEST_F(LiveSessionTest, AnIdleComputerGetsNoParkedSessionUntilSomeoneIsBack) {
    LogCapture logs;
    // Shared with the hook: the socket's thread may still ask for it after this test.
    auto idle = std::make_shared<std::atomic<std::uint64_t>>(700);
    LivePorts ports = testsupport::live_ports_without_language("tok-123");
    ports.idle_seconds = [idle] { return std::optional<std::uint64_t>(idle->load()); };
    // The default timings apply here, not those chosen in SetUp.
    live = LiveSessions::create(std::move(ports));
    live->warm_live_if_active(server->origin());
    EXPECT_TRUE(live->deferred_warm.load());
    EXPECT_FALSE(live->lock_parked_session()->session);
    EXPECT_TRUE(logs.mentions("[dictation] live: started with the computer untouched for 700 s; a session opens at the first input"));
    *idle = 3;
    live->warm_live_if_active(server->origin());
    // Warming at 3 s of idle time clears the deferral and opens a socket at once.
    EXPECT_FALSE(live->deferred_warm.load());
    EXPECT_TRUE(live->lock_parked_session()->session);
    ASSERT_TRUE(server->wait_for_connections(1, 3s));
    // No language: the URL carries none.
    EXPECT_EQ(server->connections()[0].target, "/api/v1/speech/listen?feature=desktop_dictation");
}

// A parked session belongs to the LiveSessions that parked it: a second instance sees none, and
// dropping the owner fails it and closes its socket.
TEST_F(LiveSessionTest, LiveSessionsThatGoCloseTheirParkedSocketAndParkNothingMore) {
    server->set_scripts({SpeechScript{}});
    live->park_live_session(server->origin());
    auto parked = live->lock_parked_session()->session;
    ASSERT_TRUE(parked);
    ASSERT_TRUE(testsupport::eventually([&] { return parked->ready.load(); }, 5000ms));

    // Another pipeline's sessions share nothing with these: no parked session, no refusal minute.
    auto other = LiveSessions::create(testsupport::live_ports("tok-other"));
    EXPECT_FALSE(other->lock_parked_session()->session);
    // Dropping the other instance leaves this parked session untouched.
    other.reset();
    EXPECT_FALSE(parked->failed.load());

    // The keeper of the parked socket holds them only weakly: they go with their owner's share.
    std::weak_ptr<LiveSessions> gone = live;
    live.reset();
    // The last strong share was `live`, so the instance goes at once with its reset.
    EXPECT_TRUE(gone.expired());
    // Going with its owner marks the parked session failed straight away, and its socket is then
    // closed from this side.
    EXPECT_TRUE(parked->failed.load());
    EXPECT_TRUE(testsupport::eventually([&] { return parked->closed.load() && server->connections()[0].closed_by_client; },
                                        5000ms));
    EXPECT_EQ(server->connections().size(), 1u) << "nothing parks another";
}
