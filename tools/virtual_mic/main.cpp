// vexo-virtual-mic --folder DIR [--clip FILE.wav] [--loop] [--name TEXT]
//
// Starts a sound server of its own in DIR with one microphone (the server's default input) and
// prints, one per line, the environment a program needs to use it (NAME=VALUE). The clip, if any,
// plays into the microphone while something records from it (once, or again and again with
// --loop); a room's faint noise fills the rest. Runs until SIGINT or SIGTERM, then ends the server.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "desktop_support/sound_server.hpp"
#include "platform/sim/sim_audio.hpp"

using namespace vexo;

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "vexo-virtual-mic: %s\nusage: vexo-virtual-mic --folder DIR [--clip FILE.wav] [--loop] [--name TEXT]\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder, clip_path, name = "Virtual microphone";
    bool loop = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--folder" && has_value) folder = argv[++i];
        else if (arg == "--clip" && has_value) clip_path = argv[++i];
        else if (arg == "--name" && has_value) name = argv[++i];
        else if (arg == "--loop") loop = true;
        else return usage(("unknown argument: " + arg).c_str());
    }
    if (folder.empty()) return usage("--folder is required");

    platform::sim::WavClip clip;
    if (!clip_path.empty()) {
        auto read = platform::sim::read_wav(clip_path);
        if (!read) return usage((clip_path + ": " + read.error()).c_str());
        clip = std::move(*read);
    }

    // SIGINT and SIGTERM are waited for below, not delivered to a thread.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto server = desktoptest::SoundServer::start(std::filesystem::absolute(folder));
    if (!server) {
        std::fprintf(stderr, "vexo-virtual-mic: %s\n", server.error().c_str());
        return 1;
    }
    const std::uint32_t rate = clip.samples.empty() ? 16000 : clip.rate;
    auto mic = (*server)->add_microphone({"virtual_mic", name, rate, 1});
    if (!mic) {
        std::fprintf(stderr, "vexo-virtual-mic: %s\n", mic.error().c_str());
        return 1;
    }
    if (auto set = (*server)->set_default_source("virtual_mic"); !set) {
        std::fprintf(stderr, "vexo-virtual-mic: %s\n", set.error().c_str());
        return 1;
    }
    for (const auto& [key, value] : (*server)->client_env()) std::printf("%s=%s\n", key.c_str(), value.c_str());
    std::fflush(stdout);

    const auto mono = desktoptest::match_channels(clip.samples, clip.channels, 1);
    std::jthread player;
    if (!mono.empty()) {
        player = std::jthread([&, mic = *mic](std::stop_token stop) {
            do {
                mic->play(mono);
                while (!stop.stop_requested() && !mic->wait_played(std::chrono::milliseconds(200))) {
                }
            } while (loop && !stop.stop_requested());
        });
    }
    int signal_number = 0;
    sigwait(&ending, &signal_number);
    return 0;
}
