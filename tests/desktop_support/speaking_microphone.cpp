/*
 * Builds a test's talking microphone: a sound server of its own in the folder's sound subfolder,
 * one 16 kHz mono pipe source made the default, and the sentence rendered by espeak-ng, converted
 * by sox to 16 kHz mono 16-bit, read back and kept as mono samples to play. Any failing step
 * returns its error.
 */
#include "desktop_support/speaking_microphone.hpp"

#include "platform/sim/sim_audio.hpp"

namespace vexo::desktoptest {

Result<SpeakingMicrophone> start_speaking_microphone(const std::filesystem::path& folder, const std::string& sentence) {
    std::error_code ec;
    std::filesystem::create_directories(folder / "sound", ec);
    auto server = SoundServer::start(folder / "sound");
    if (!server) return fail(server.error());
    SpeakingMicrophone speaking{std::move(*server), nullptr, {}};
    auto mic = speaking.server->add_microphone({"desk_mic", "Desk microphone", 16000, 1});
    if (!mic) return fail(mic.error());
    speaking.mic = *mic;
    if (auto made = speaking.server->set_default_source("desk_mic"); !made) return fail(made.error());
    const auto spoken = folder / "spoken.wav", clip = folder / "clip.wav";
    // The two commands run in order, the second reading the file the first wrote; the first that
    // fails stops the start.
    for (const auto& argv : {std::vector<std::string>{"espeak-ng", "-w", spoken.string(), sentence},
                             std::vector<std::string>{"sox", spoken.string(), "-r", "16000", "-c", "1", "-b", "16",
                                                      clip.string()}}) {
        if (auto ran = run_program(argv); !ran) return fail("the spoken clip: " + ran.error());
    }
    auto read = platform::sim::read_wav(clip.string());
    if (!read) return fail("the spoken clip: " + read.error());
    speaking.clip = match_channels(read->samples, read->channels, 1);
    return speaking;
}

}  // namespace vexo::desktoptest
