#pragma once
// The microphone of the tests that run the program: a sound server of the test's own with a
// spoken sentence to play.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop_support/sound_server.hpp"

namespace vexo::desktoptest {

// What a person says into the microphone in the tests that run the program.
inline constexpr const char* kSpokenSentence = "Hold the keys, say a few words, and let go.";

// A sound server of the test's own in `folder`/sound with one microphone, the default source
// ("desk_mic", 16 kHz mono), and `sentence` spoken for it (espeak-ng, then sox to 16 kHz mono;
// both files in `folder`).
struct SpeakingMicrophone {
    std::unique_ptr<SoundServer> server;
    std::shared_ptr<VirtualMicrophone> mic;
    std::vector<float> clip;
};
Result<SpeakingMicrophone> start_speaking_microphone(const std::filesystem::path& folder,
                                                     const std::string& sentence = kSpokenSentence);

}  // namespace vexo::desktoptest
