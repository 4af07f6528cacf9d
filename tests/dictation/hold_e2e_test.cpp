// The front door of a dictation on the simulated desktop: the dictation keys held on the simulated
// keyboard while the simulated microphone plays spoken words reach the key engine, its dispatcher,
// the pipeline's start, the live socket of the dev service and, at release, the finish hand-off.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "devservice/speech_socket.hpp"
#include "dictation/dictation.hpp"
#include "dictation/hold.hpp"
#include "dictation/pipeline.hpp"
#include "dictation/ports.hpp"
#include "dictation/watcher.hpp"
#include "hotkeys/fake_shell.hpp"
#include "hotkeys/service.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/live_ports.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vexo::testing {
namespace {

using namespace std::chrono_literals;
namespace sim = vexo::platform::sim;

constexpr std::uint16_t kLCtrl = 0xA2, kLWin = 0x5B;

// Spoken words from espeak-ng, as the simulated microphone's signal.
sim::WavClip spoken_clip(const std::filesystem::path& folder) {
    const auto wav = folder / "spoken.wav";
    const std::string command = "espeak-ng -s 150 -w '" + wav.string() +
                                "' 'Hello from the simulated microphone. These words are read aloud for the test.'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto clip = sim::read_wav(wav.string());
    EXPECT_TRUE(clip.has_value()) << (clip ? "" : clip.error());
    return clip ? *clip : sim::WavClip{};
}

TEST(HoldEndToEnd, KeysHeldWithSpeechReachTheFinishWithTheHoldsAudioAndLiveWords) {
    testsupport::LogCapture log;
    testsupport::TempDir dir;
    auto clip = spoken_clip(dir.path());
    ASSERT_GT(clip.samples.size(), std::size_t(clip.rate) * 2);  // more than 2 s of speech

    devservice::SpeechSocketServer speech;
    ASSERT_TRUE(speech.start().has_value());
    install_pill_seam(recording_pill().seam());
    recording_pill().clear();

    sim::SimAudio audio;
    auto mic = std::make_shared<sim::SimMicrophone>("Desk mic", platform::AudioConfig{clip.channels, clip.rate, platform::SampleFormat::f32});
    mic->set_signal(clip.samples);
    audio.add_device(mic, true);

    platform::sim::SimInput input;
    std::mutex lock;
    std::condition_variable handed;
    std::optional<Hold> finished;
    bool typing_shown = false;
    std::uint64_t held_ms = 0;
    HoldPorts d;
    d.audio = &audio;
    d.keys = &input;
    d.foreground = [] { return std::optional<TargetWindow>(); };
    d.api_origin = speech.origin();
    d.finish = [&](Hold hold, bool typing, std::uint64_t held) {
        std::lock_guard guard(lock);
        finished = std::move(hold);
        typing_shown = typing;
        held_ms = held;
        handed.notify_all();
    };
    hotkeys::testing::FakeShell shell{input};
    hotkeys::HotkeysPorts hk_deps;
    hk_deps.input = &input;
    hk_deps.shell = &shell;
    std::shared_ptr<hotkeys::Hotkeys> hk;
    d.watch_keys = std::make_shared<EngineWatchKeys>([&] { return hk; });
    DictationPorts ports;
    ports.hold = d;
    ports.live = LiveSessions::create(testsupport::live_ports_without_language("tok-e2e"));
    auto dictation = Dictation::create(std::move(ports));
    PipelineDictationPort port(dictation->hold, dictation->finish);
    hk_deps.dictation = &port;
    hk = std::make_unique<hotkeys::Hotkeys>(hk_deps);

    hk->start(dir.path() / "hotkeys.json");

    input.press(kLCtrl);
    input.press(kLWin);
    // Held until the service has 2 s of the hold's audio and live words came back.
    ASSERT_TRUE(testsupport::eventually([&] {
        // The hold's socket; a fresh one waits parked for the next hold beside it.
        std::size_t most = 0;
        for (auto& c : speech.connections()) most = std::max(most, c.audio_bytes);
        return dictation->flags->words_came_back.load() && most >= 2 * 32000;
    }, 15s)) << "the live socket did not get 2 s of audio: " << [&] {
        std::string all;
        for (auto& l : log.lines()) all += l;
        return all;
    }();
    input.release(kLWin);
    input.release(kLCtrl);

    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(handed.wait_for(guard, 10s, [&] { return finished.has_value(); }));
    }
    EXPECT_TRUE(typing_shown);
    EXPECT_EQ(finished->number, dictation->flags->hold_number.load());
    EXPECT_GE(finished->buffer->samples.size(), std::size_t(clip.rate) * 2);
    EXPECT_EQ(finished->buffer->rate.load(), clip.rate);
    // The finish takes the final words: the session ends and holds what the service said.
    finished->live->hold_ended = true;
    ASSERT_TRUE(testsupport::eventually([&] { return finished->live->closed.load(); }, 15s));
    EXPECT_FALSE(finished->live->failed.load()) << finished->live->error_text();
    EXPECT_EQ(finished->live->live_text(), "Hello from the dev service. This is a scripted transcript.");
    finished->stop.send();

    EXPECT_TRUE(log.has("[dictation] start\n"));
    EXPECT_TRUE(log.has("[dictation] microphone open\n"));
    EXPECT_TRUE(log.mentions("[dictation] first words "));
    auto states = recording_pill().states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front()["state"], "press");
    EXPECT_TRUE(recording_pill().wait_for_state([](const Json& s) { return s["state"] == "typing"; }, 0ms));
    // The watcher drew the level meter while the keys were held.
    EXPECT_FALSE(recording_pill().events("dictation://level").empty());

    // The watcher reads this test's engine: it must have seen the hold go before they do.
    ASSERT_TRUE(testsupport::eventually([&] { return log.mentions("[dictation] voice: longest pause "); }, 15s));
    hk.reset();
    dictation->live->discard_parked_session();
    speech.stop();
}

}  // namespace
}  // namespace vexo::testing
