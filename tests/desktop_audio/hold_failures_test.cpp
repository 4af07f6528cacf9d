// A whole hold on the desktop's microphone: what is said reaches the speech service as it was said
// and its words come back; and when the sound server or its device fails, each failure shows its
// notice, and what was captured before it is kept and finished.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop_audio/sound_fixture.hpp"
#include "dictation/hold_fixture.hpp"
#include "platform/linux/rtaudio_audio.hpp"
#include "support/wait.hpp"

using namespace vexo;
using namespace vexo::desktoptest;
using namespace std::chrono_literals;

namespace {

const Json kNoMicRow{{"state", "error"},
                     {"code", "no_mic"},
                     {"title", "No microphone"},
                     {"body", "Vorlo could not hear you because no microphone was found. Plug one in, then try again."},
                     {"dismissMs", 4000}};

// The hold of the running program: the capture thread on the desktop's audio facility, the hold
// watcher that ends a hold whose microphone went away, and the real clock.
class DesktopHold : public vexo::testing::HoldTest {
public:
    void SetUp() override {
        HoldTest::SetUp();
        auto d = deps();
        d.run_capture = [this](std::shared_ptr<CaptureBuffer> buffer, CaptureStopReceiver stop, CaptureReportSender report) {
            last_buffer = buffer;
            run_capture(*audio, std::move(buffer), std::move(stop), std::move(report), std::nullopt);
        };
        d.watch = nullptr;
        d.now = [] { return std::chrono::steady_clock::now(); };
        d.clock_ms = nullptr;
        use_ports(d);
    }

    void TearDown() override {
        // The finished holds' live sessions end with the test, rather than reconnecting to a
        // service that is gone while the process ends.
        for (auto* f : finished())
            if (f->hold.live) throw_away_live_session(f->hold.live);
        {
            auto parked = live->lock_parked_session();
            if (parked->session) throw_away_live_session(parked->session);
        }
        // A hold's session that was thrown away ends its socket; left to the service's stop, it
        // would try again after the test.
        const bool closed = testsupport::eventually([&] {
            for (const auto& c : speech.connections())
                if (c.audio_bytes > 0 && !c.closed_by_client && !c.end_received) return false;
            return true;
        }, 10s);
        if (!closed) std::printf("a hold's live session was still open at the end of the test\n");
        HoldTest::TearDown();
    }

    // A server of this test's own; false (and the test skipped) where none can start.
    bool start_server(ServerOptions options = {}) {
        // A folder of its own for each server: one killed on purpose leaves its socket behind.
        const auto folder = dir.path() / ("server-" + std::to_string(++servers));
        std::filesystem::create_directories(folder);
        auto started = SoundServer::start(folder, options);
        if (!started) {
            skip_reason = started.error();
            return false;
        }
        server = std::move(*started);
        client = std::make_unique<ClientEnv>(server->client_env());
        return true;
    }

    std::shared_ptr<VirtualMicrophone> add_default_microphone() {
        auto mic = server->add_microphone({"desk_mic", "Desk microphone", 16000, 1});
        EXPECT_TRUE(mic) << (mic ? "" : mic.error());
        if (!mic) return nullptr;
        EXPECT_TRUE(server->set_default_source("desk_mic"));
        return *mic;
    }

    // The open hold's buffer once it holds `samples`.
    bool wait_captured(std::size_t samples) {
        return testsupport::eventually([&] { return open_buffer_length() >= samples; }, 30s);
    }

    std::size_t open_buffer_length() {
        std::size_t n = 0;
        if (auto b = last_buffer.lock()) n = capture_snapshot(*b).samples.size();
        return n;
    }

    std::unique_ptr<platform::Audio> audio = platform::linux_desktop::make_rtaudio_audio();
    testsupport::TempDir dir;
    std::unique_ptr<SoundServer> server;
    std::unique_ptr<ClientEnv> client;
    std::string skip_reason;
    int servers = 0;
    std::weak_ptr<CaptureBuffer> last_buffer;
};

TEST_F(DesktopHold, WhatIsSaidReachesTheSpeechServiceAndItsWordsComeBack) {
    if (!start_server()) GTEST_SKIP() << "the test's sound server could not start: " << skip_reason;
    auto mic = add_default_microphone();
    ASSERT_TRUE(mic);
    devservice::SpeechScript answer;
    answer.words = {kSentence};
    speech.set_scripts({answer});
    const auto& clip = spoken_clip(16000, 1);

    start_dictation(true);
    ASSERT_TRUE(flags().recording.load());
    mic->play(clip.samples);
    ASSERT_TRUE(mic->wait_played(60s));
    ASSERT_TRUE(wait_captured(open_buffer_length() + 4000));
    // The live socket sends what was captured about every 40 ms; the words come back meanwhile.
    const std::size_t captured_bytes = 2 * open_buffer_length();
    // The hold's own connection is the first; a warm one for the next hold waits beside it.
    auto hold_connection = [&] { return speech.connections().front(); };
    ASSERT_TRUE(testsupport::eventually([&] { return hold_connection().audio_bytes >= captured_bytes; }, 30s));
    EXPECT_TRUE(testsupport::eventually([&] { return flags().words_came_back.load(); }, 30s));
    stop_dictation(false);
    ASSERT_TRUE(wait_finished(1));
    EXPECT_EQ(recording_pill().states().back(), (Json{{"state", "typing"}}));

    // The service heard the clip itself: 16-bit samples at 16 kHz, as played.
    const auto sent = hold_connection().audio();
    std::vector<float> heard(sent.size() / 2);
    for (std::size_t i = 0; i < heard.size(); ++i)
        heard[i] = float(std::int16_t(std::uint8_t(sent[2 * i]) | std::uint8_t(sent[2 * i + 1]) << 8)) / 32768.0f;
    const auto alike = best_alignment(heard, mono_of(clip));
    EXPECT_GE(alike.correlation, 0.99);
    std::printf("[ live ] the service heard the clip with correlation %.5f\n", alike.correlation);
}

TEST_F(DesktopHold, NoServerOrNoDeviceShowsNoMicrophone) {
    struct Case {
        const char* name;
        std::function<bool(DesktopHold&)> setup;
    } cases[] = {
        {"no sound server", [](DesktopHold& t) {
             // A socket nobody serves, and no server started on demand.
             const auto config = t.dir.path() / "client.conf";
             std::ofstream(config) << "autospawn = no\n";
             t.client = std::make_unique<ClientEnv>(std::vector<std::pair<std::string, std::string>>{
                 {"PULSE_SERVER", "unix:" + (t.dir.path() / "nobody-serves-this").string()},
                 {"PULSE_CLIENTCONFIG", config.string()},
                 {"PULSE_COOKIE", (t.dir.path() / "cookie").string()}});
             return true;
         }},
        {"a server with no input device", [](DesktopHold& t) { return t.start_server({.null_sink = false}); }},
        {"the only microphone pulled: the speakers' monitor is the server's default source", [](DesktopHold& t) {
             if (!t.start_server()) return false;
             auto mic = t.add_default_microphone();
             EXPECT_TRUE(mic && t.server->remove_microphone(*mic));
             return true;
         }},
    };
    for (const auto& c : cases) {
        if (!c.setup(*this)) GTEST_SKIP() << "the test's sound server could not start: " << skip_reason;
        recording_pill().clear();
        forget_tracked();
        start_dictation(true);
        EXPECT_FALSE(flags().recording.load()) << c.name;
        EXPECT_TRUE(log.has("[dictation] the microphone did not open: there is no input device\n")) << c.name;
        EXPECT_EQ(recording_pill().states().back(), kNoMicRow) << c.name;
        EXPECT_EQ(tracked().back().dump(), R"({"event":"dictation.failed","reason":"no_mic"})")
            << c.name;
        stop_dictation(false);
        EXPECT_TRUE(log.has("[dictation] stop: no session open\n")) << c.name;
        server.reset();
        client.reset();
    }
}

TEST_F(DesktopHold, AMicrophoneLostMidHoldEndsItAndKeepsWhatWasSaid) {
    struct Case {
        const char* name;
        bool speak;  // the clip plays before the loss
        std::function<void(DesktopHold&, VirtualMicrophone&)> lose;
    } cases[] = {
        {"the device unplugged (its module unloaded) after speech", true,
         [](DesktopHold& t, VirtualMicrophone& mic) { ASSERT_TRUE(t.server->remove_microphone(mic)); }},
        {"the server gone (a stream error) after speech", true, [](DesktopHold& t, VirtualMicrophone&) { t.server->crash(); }},
        {"the device unplugged before anything was said", false,
         [](DesktopHold& t, VirtualMicrophone& mic) { ASSERT_TRUE(t.server->remove_microphone(mic)); }},
    };
    const auto& clip = spoken_clip(16000, 1);
    const auto clip_mono = mono_of(clip);
    std::size_t finishes = 0;
    for (const auto& c : cases) {
        if (!start_server()) GTEST_SKIP() << "the test's sound server could not start: " << skip_reason;
        auto mic = add_default_microphone();
        ASSERT_TRUE(mic);
        recording_pill().clear();
        flags().words_pending = false;  // the stand-in finish of the case before never delivers

        start_dictation(true);
        ASSERT_TRUE(flags().recording.load()) << c.name;
        std::size_t before_loss = 0;
        if (c.speak) {
            // Two thirds of the clip are heard, then the microphone is lost in mid-sentence.
            const std::size_t at_start = open_buffer_length();
            mic->play(clip.samples);
            ASSERT_TRUE(wait_captured(at_start + clip_mono.size() * 2 / 3)) << c.name;
        } else {
            ASSERT_TRUE(wait_captured(8000)) << c.name;
        }
        c.lose(*this, *mic);
        before_loss = open_buffer_length();

        // The hold ends by itself.
        ASSERT_TRUE(testsupport::eventually([&] { return !flags().recording.load(); }, 30s)) << c.name;
        EXPECT_TRUE(log.mentions("[dictation] microphone error: ")) << c.name;
        EXPECT_TRUE(log.has("[dictation] the microphone stopped: ending the hold as let go\n")) << c.name;
        if (c.speak) {
            ASSERT_TRUE(wait_finished(++finishes)) << c.name;
            auto* f = finished().back();
            EXPECT_EQ(recording_pill().states().back(), (Json{{"state", "typing"}})) << c.name;
            // The finish is told that the keys were never let go: it keeps the words and says so
            // instead of typing or copying them while the keys are down.
            EXPECT_TRUE(f->hold.mic_lost) << c.name;
            // Nothing captured is lost: the buffer handed to the finish holds the clip's first part
            // exactly as it was played.
            const auto kept = capture_snapshot(*f->hold.buffer).samples;
            EXPECT_GE(kept.size(), before_loss) << c.name;
            const std::span<const float> heard(clip_mono.data(), clip_mono.size() / 2);
            EXPECT_GE(best_alignment(kept, heard).correlation, 0.99) << c.name;
        } else {
            // The notice follows the end of recording.
            EXPECT_TRUE(testsupport::eventually([&] { return recording_pill().states().back() == kNoMicRow; }, 30s))
                << c.name;
            EXPECT_EQ(finished().size(), finishes) << c.name;
        }
        mic.reset();
        client.reset();
        server.reset();
    }
}

}  // namespace
