// The hold's capture on the desktop's sound server: a spoken clip played into a virtual microphone
// comes out of the capture buffer as it went in, and the settings page's list and a hold's choice
// are the server's own devices.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop_audio/sound_fixture.hpp"
#include "dictation/capture.hpp"
#include "platform/linux/rtaudio_audio.hpp"
#include "support/wait.hpp"
#include "surfaces/settings_commands.hpp"

using namespace vexo;
using namespace vexo::desktoptest;
using namespace std::chrono_literals;

namespace {

// One capture thread as a hold runs it, on the desktop's audio facility.
struct Capture {
    std::shared_ptr<CaptureBuffer> buffer = std::make_shared<CaptureBuffer>();
    std::optional<CaptureStopSender> stop;
    std::optional<Result<void>> report;
    std::thread thread;

    Capture(platform::Audio& audio, std::optional<std::string> microphone) {
        auto [stop_sender, stop_receiver] = capture_stop_channel();
        auto [report_sender, report_receiver] = capture_report_channel();
        stop.emplace(std::move(stop_sender));
        thread = std::thread([&audio, buffer = buffer, r = std::move(stop_receiver), s = std::move(report_sender),
                              microphone]() mutable { run_capture(audio, buffer, std::move(r), std::move(s), microphone); });
        report = report_receiver.wait_for(10s);
    }
    ~Capture() {
        stop->send();
        thread.join();
    }
    std::size_t length() const { return capture_snapshot(*buffer).samples.size(); }
};

// How alike a capture must be to the clip it recorded.
constexpr double kAlike = 0.99;

// Plays the clip into `mic` while `capture` records, and answers what was captured once the clip
// has come out of it whole (or, past the limit, what had come by then). Once the feeder is done
// the clip's end can still be on its way: in the server, in the socket and in the stream's
// buffer, as far behind as a busy machine leaves the stream's thread.
std::vector<float> record_clip(Capture& capture, VirtualMicrophone& mic, const platform::sim::WavClip& clip) {
    mic.play(match_channels(clip.samples, clip.channels, mic.spec().channels));
    EXPECT_TRUE(mic.wait_played(60s)) << "the feeder fell behind " << mic.rebases() << " time(s)";
    const auto spoken = mono_of(clip);
    const std::size_t played = capture.length();
    std::size_t looked_at = 0;
    Alike alike;
    testsupport::eventually(
        [&] {
            // Looked at again each tenth of a second of audio that arrived.
            if (capture.length() < looked_at + mic.spec().rate / 10) return false;
            const auto captured = capture_snapshot(*capture.buffer).samples;
            looked_at = captured.size();
            alike = best_alignment(captured, spoken);
            return alike.correlation >= kAlike;
        },
        30s);
    const auto behind = std::int64_t(alike.lag + spoken.size()) - std::int64_t(played);
    std::printf("[ %u Hz ] the clip's end came out %lld ms of audio after the feeder was done with it\n",
                mic.spec().rate, static_cast<long long>(behind * 1000 / std::int64_t(mic.spec().rate)));
    return capture_snapshot(*capture.buffer).samples;
}

class DesktopCapture : public SoundServerTest {};

TEST_F(DesktopCapture, ASpokenClipComesOutAsItWentIn) {
    struct Case {
        const char* name;
        MicrophoneSpec spec;
    } cases[] = {
        {"16 kHz mono", {"desk_mic", "Desk microphone", 16000, 1}},
        {"48 kHz stereo", {"headset_mic", "Headset microphone", 48000, 2}},
    };
    auto audio = platform::linux_desktop::make_rtaudio_audio();
    for (const auto& c : cases) {
        auto mic = add_microphone(c.spec);
        ASSERT_TRUE(mic) << c.name;
        ASSERT_TRUE(server->set_default_source(c.spec.source)) << c.name;
        const auto& clip = spoken_clip(c.spec.rate, c.spec.channels);
        Capture capture(*audio, std::nullopt);
        ASSERT_TRUE(capture.report && capture.report->has_value())
            << c.name << ": " << (capture.report ? capture.report->error() : "no report");
        EXPECT_EQ(capture.buffer->rate.load(), c.spec.rate) << c.name;
        const auto captured = record_clip(capture, *mic, clip);
        const auto alike = best_alignment(captured, mono_of(clip));
        EXPECT_GE(alike.correlation, kAlike) << c.name << " (lag " << alike.lag << " of " << captured.size() << ")";
        std::printf("[ %s ] correlation %.5f at lag %zu; the feeder started its clock again %llu times\n", c.name,
                    alike.correlation, alike.lag, static_cast<unsigned long long>(mic->rebases()));
        ASSERT_TRUE(server->remove_microphone(*mic)) << c.name;
    }
}

TEST_F(DesktopCapture, TheSettingsListIsTheServersDevicesAndTheChosenOneIsRecorded) {
    auto desk = add_microphone({"desk_mic", "Desk microphone", 16000, 1});
    auto headset = add_microphone({"headset_mic", "Headset microphone", 48000, 2});
    ASSERT_TRUE(desk && headset);
    ASSERT_TRUE(server->set_default_source("headset_mic"));
    auto audio = platform::linux_desktop::make_rtaudio_audio();

    // The default first, then the others in the server's order; the speakers' monitor, a source
    // too, hears no one and is not listed.
    const auto names = surfaces::microphone_names(audio.get());
    EXPECT_EQ(names, (std::vector<std::string>{"Headset microphone", "Desk microphone"}));

    struct Case {
        const char* name;
        std::optional<std::string> preference;
        VirtualMicrophone* recorded;
    } cases[] = {
        {"the chosen device", "Desk microphone", desk.get()},
        {"no choice: the default", std::nullopt, headset.get()},
        {"a chosen device that is not plugged in: the default, without a word", "USB microphone", headset.get()},
    };
    for (const auto& c : cases) {
        Capture capture(*audio, c.preference);
        ASSERT_TRUE(capture.report && capture.report->has_value()) << c.name;
        EXPECT_EQ(capture.buffer->rate.load(), c.recorded->spec().rate) << c.name;
        const auto& clip = spoken_clip(c.recorded->spec().rate, c.recorded->spec().channels);
        const auto captured = record_clip(capture, *c.recorded, clip);
        const auto alike = best_alignment(captured, mono_of(clip));
        EXPECT_GE(alike.correlation, kAlike) << c.name << " (lag " << alike.lag << " of " << captured.size()
                                             << " samples; the clip's are " << clip.samples.size() / clip.channels
                                             << "; the feeder started its clock again " << c.recorded->rebases()
                                             << " times)";
    }
}

// The server's default source may be the speakers' monitor while a microphone is plugged in (left
// there when the microphone was pulled, or chosen in the server's own settings): the default a
// hold records without a choice of its own is the microphone, and the monitor is not listed.
TEST_F(DesktopCapture, TheSpeakersMonitorIsNeverTheDefault) {
    auto desk = add_microphone({"desk_mic", "Desk microphone", 16000, 1});
    ASSERT_TRUE(desk && server->set_default_source("speakers.monitor"));
    auto audio = platform::linux_desktop::make_rtaudio_audio();
    auto device = audio->default_input_device();
    ASSERT_TRUE(device);
    auto name = device->name();
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, "Desk microphone");
    EXPECT_EQ(surfaces::microphone_names(audio.get()), std::vector<std::string>{"Desk microphone"});
}

// The settings page lists the devices on one thread while a hold's capture lists them and opens
// its microphone on another: each listing is the server's whole list with its default, on every
// thread, and every one of them ends.
TEST_F(DesktopCapture, ListingsOnSeveralThreadsAtOnceEachGiveTheServersDevices) {
    auto desk = add_microphone({"desk_mic", "Desk microphone", 16000, 1});
    ASSERT_TRUE(desk && server->set_default_source("desk_mic"));
    const std::vector<std::string> expected = {"Desk microphone"};
    struct Shared {
        std::shared_ptr<platform::Audio> audio = platform::linux_desktop::make_rtaudio_audio();
        std::mutex lock;
        std::condition_variable done;
        int running = 0;
        std::vector<std::string> wrong;
    };
    auto shared = std::make_shared<Shared>();
    constexpr int kThreads = 4, kRounds = 25;
    shared->running = kThreads;
    for (int t = 0; t < kThreads; ++t) {
        // Detached: a listing that never ends fails the test below instead of hanging it.
        std::thread([shared, expected, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::string said;
                if (t % 2 == 0) {
                    const auto names = surfaces::microphone_names(shared->audio.get());
                    if (names != expected) said = "the list " + ::testing::PrintToString(names);
                } else {
                    auto device = shared->audio->default_input_device();
                    auto name = device ? device->name() : Result<std::string>(fail("no default device"));
                    if (!name || *name != "Desk microphone")
                        said = "the default " + (name ? *name : name.error());
                }
                if (!said.empty()) {
                    std::lock_guard guard(shared->lock);
                    shared->wrong.push_back("thread " + std::to_string(t) + ", round " + std::to_string(round) + ": " +
                                            said);
                }
            }
            std::lock_guard guard(shared->lock);
            --shared->running;
            shared->done.notify_all();
        }).detach();
    }
    std::unique_lock guard(shared->lock);
    EXPECT_TRUE(shared->done.wait_for(guard, 60s, [&] { return shared->running == 0; }))
        << shared->running << " thread(s) still listing";
    EXPECT_EQ(shared->wrong, std::vector<std::string>{});
    if (shared->running > 0) {
        // Their listings never end and hold the server's client: the process cannot go on.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

}  // namespace
