// The Windows program's microphone under Wine: this Linux test owns a sound server with virtual
// microphones (tests/desktop_support), and runs the probe (audio_probe.cpp, a hold's capture on
// the WASAPI facility) under Wine, whose audio driver records from that server. Each case sets the
// server up, runs the probe, and reads what it printed.
//   test_wine_audio PROBE.exe WINE-RUN-SCRIPT PREFIX
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "desktop_support/sound_server.hpp"
#include "desktop_support/spawn.hpp"

using namespace vexo::desktoptest;
using namespace std::chrono_literals;

namespace {

std::string g_probe, g_wine_run, g_prefix;

// A sine at `hz` and peak `amplitude`, `seconds` long, in the microphone's rate and channels.
std::vector<float> tone(const MicrophoneSpec& spec, double hz, double amplitude, double seconds) {
    const std::size_t frames = std::size_t(spec.rate * seconds);
    std::vector<float> out;
    out.reserve(frames * spec.channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const float x = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / spec.rate));
        for (std::uint16_t c = 0; c < spec.channels; ++c) out.push_back(x);
    }
    return out;
}

// Runs the probe under Wine against `env`'s sound server; `on_line` sees each line as it comes.
std::vector<std::string> run_probe(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env,
                                   const std::function<void(const std::string&)>& on_line = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed"};
    std::vector<std::string> argv{"bash", g_wine_run, g_prefix, g_probe};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn_child(argv, {.env = env, .out_fd = fds[1]});
    close(fds[1]);
    std::vector<std::string> lines;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, std::size_t(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, end + 1);
            if (on_line) on_line(line);
            lines.push_back(std::move(line));
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return lines;
}

std::string line_of(const std::vector<std::string>& lines, const std::string& head) {
    for (const auto& l : lines)
        if (l.rfind(head, 0) == 0) return l.substr(head.size());
    return "(no \"" + head + "\" line)";
}

class WineMicrophone : public ::testing::Test {
protected:
    // A server of the case's own, in a folder of its own.
    std::unique_ptr<SoundServer> start_server(ServerOptions options = {}) {
        const auto folder = root / ("server-" + std::to_string(++servers));
        std::filesystem::create_directories(folder);
        auto started = SoundServer::start(folder, options);
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return started ? std::move(*started) : nullptr;
    }

    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 ("vexo-wine-audio-" + std::to_string(getpid()));
    int servers = 0;

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// What arrives is the microphone's own sound: its pitch and level, after the capture's mixing
// down and resampling to 16 kHz, whatever the microphone's rate and channels; and the microphone
// the preference names is the one recorded.
TEST_F(WineMicrophone, AToneArrivesAtItsPitchAndLevel) {
    struct Case {
        const char* name;
        std::vector<MicrophoneSpec> microphones;  // the first is the server's default
        std::optional<std::string> preference;
        std::size_t recorded;  // which of them
    } cases[] = {
        {"16 kHz mono, the default", {{"desk_mic", "Desk microphone", 16000, 1}}, std::nullopt, 0},
        {"48 kHz stereo, the default", {{"headset_mic", "Headset microphone", 48000, 2}}, std::nullopt, 0},
        {"the chosen microphone",
         {{"desk_mic", "Desk microphone", 16000, 1}, {"headset_mic", "Headset microphone", 48000, 2}},
         "Headset microphone",
         1},
        {"a chosen microphone that is not plugged in: the default",
         {{"desk_mic", "Desk microphone", 16000, 1}, {"headset_mic", "Headset microphone", 48000, 2}},
         "USB microphone",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = start_server();
        ASSERT_TRUE(server);
        std::vector<std::shared_ptr<VirtualMicrophone>> mics;
        for (std::size_t i = 0; i < c.microphones.size(); ++i) {
            auto mic = server->add_microphone(c.microphones[i]);
            ASSERT_TRUE(mic) << mic.error();
            // Each microphone its own pitch; a minute of it, long enough for any start.
            const double hz = 440.0 * double(i + 1);
            (*mic)->play(tone(c.microphones[i], hz, 0.5, 60));
            mics.push_back(*mic);
        }
        ASSERT_TRUE(server->set_default_source(c.microphones[0].source));
        std::vector<std::string> args{"tone"};
        if (c.preference) args.push_back(*c.preference);
        const auto lines = run_probe(args, server->client_env());
        ASSERT_EQ(line_of(lines, "report: "), "opened");
        const std::string heard = line_of(lines, "tone: ");
        double rms = 0, hz = 0;
        ASSERT_EQ(std::sscanf(heard.c_str(), "rms=%lf hz=%lf", &rms, &hz), 2) << heard;
        const double expected_hz = 440.0 * double(c.recorded + 1);
        EXPECT_NEAR(hz, expected_hz, expected_hz * 0.03) << heard;
        // A sine of peak 0.5 has a level of 0.5 / sqrt(2).
        EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.03) << heard;
        std::printf("[ %s ] rate %s, %s\n", c.name, line_of(lines, "rate: ").c_str(), heard.c_str());
    }
}

TEST_F(WineMicrophone, TheDevicesAreTheServersMicrophones) {
    auto server = start_server();
    ASSERT_TRUE(server);
    auto desk = server->add_microphone({"desk_mic", "Desk microphone", 16000, 1});
    auto headset = server->add_microphone({"headset_mic", "Headset microphone", 48000, 2});
    ASSERT_TRUE(desk && headset);
    ASSERT_TRUE(server->set_default_source("headset_mic"));
    const auto lines = run_probe({"devices"}, server->client_env());
    std::vector<std::string> devices;
    for (const auto& l : lines)
        if (l.rfind("device: ", 0) == 0) devices.push_back(l.substr(8));
    auto has = [&](const std::string& d) { return std::find(devices.begin(), devices.end(), d) != devices.end(); };
    EXPECT_TRUE(has("Desk microphone (1 ch, 16000 Hz, f32)")) << testing::PrintToString(lines);
    EXPECT_TRUE(has("Headset microphone (2 ch, 48000 Hz, f32)")) << testing::PrintToString(lines);
    EXPECT_NE(line_of(lines, "default: "), "none");
}

// Without a microphone the hold's start gets the defined error; and a microphone lost while it
// records ends the stream (no more audio, the hold is told) instead of hanging it. (Wine's driver
// tells nothing when a single source is unloaded: its stream just stays empty, so an unplugged
// microphone is left to Windows itself, which fails the capture with AUDCLNT_E_DEVICE_INVALIDATED.)
TEST_F(WineMicrophone, NoMicrophoneOrALostOneGivesItsError) {
    {
        SCOPED_TRACE("no sound server at all");
        const std::vector<std::pair<std::string, std::string>> nowhere{
            {"PULSE_SERVER", "unix:" + (root / "no-server").string()}, {"PULSE_CLIENTCONFIG", "/dev/null"}};
        const auto lines = run_probe({"tone"}, nowhere);
        EXPECT_EQ(line_of(lines, "report: "), "error: there is no input device") << testing::PrintToString(lines);
    }
    {
        SCOPED_TRACE("a server without any source");
        auto server = start_server({.null_sink = false});
        ASSERT_TRUE(server);
        const auto lines = run_probe({"tone"}, server->client_env());
        // Wine still offers its default device, whose start then fails: the failure is the start's.
        EXPECT_EQ(line_of(lines, "report: ").rfind("error: the microphone could not be started: ", 0), 0u)
            << testing::PrintToString(lines);
    }
    {
        SCOPED_TRACE("the sound server gone while recording");
        auto server = start_server();
        ASSERT_TRUE(server);
        auto mic = server->add_microphone({"desk_mic", "Desk microphone", 16000, 1});
        ASSERT_TRUE(mic);
        ASSERT_TRUE(server->set_default_source("desk_mic"));
        const auto lines = run_probe({"until-ended"}, server->client_env(), [&](const std::string& line) {
            if (line == "report: opened") server->crash();
        });
        ASSERT_EQ(line_of(lines, "report: "), "opened");
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "ended") != lines.end()) << testing::PrintToString(lines);
        // Told as Windows tells a microphone that went away.
        EXPECT_NE(line_of(lines, "[dictation] microphone error: ").find("(0x88890004)"), std::string::npos)
            << testing::PrintToString(lines);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PROBE.exe WINE-RUN-SCRIPT PREFIX\n", argv[0]);
        return 2;
    }
    g_probe = argv[1];
    g_wine_run = argv[2];
    g_prefix = argv[3];
    // Wine's PulseAudio driver alone: with no server reachable, Wine would go on to ALSA, and the
    // machine's own sound cards would answer in place of the test's server.
    if (const pid_t pid = spawn_child({"bash", g_wine_run, g_prefix, "reg", "add", "HKCU\\Software\\Wine\\Drivers",
                                       "/v", "Audio", "/d", "pulse", "/f"});
        pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "the Wine prefix %s could not be set to PulseAudio\n", g_prefix.c_str());
            return 1;
        }
    }
    const int status = RUN_ALL_TESTS();
    // The prefix's Wine server outlives the last probe for a while: it ends with the tests.
    const pid_t pid = spawn_child({"wineserver", "-k"}, {.env = {{"WINEPREFIX", g_prefix}}});
    if (pid > 0) waitpid(pid, nullptr, 0);
    return status;
}
