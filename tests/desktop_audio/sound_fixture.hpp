#pragma once
// The desktop audio tests' common ground: a sound server of the test's own that this process's
// clients reach (and no other), a spoken clip at any rate and channel count, and the measure of
// how alike a capture and its clip are.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop_support/sound_server.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/temp_dir.hpp"

namespace vexo::desktoptest {

inline constexpr const char* kSentence = "Hold the keys, say a few words, and let go.";

// The sentence spoken by espeak-ng, as 16-bit PCM at `rate` with `channels` (made once per
// process for each form).
const platform::sim::WavClip& spoken_clip(std::uint32_t rate, std::uint16_t channels);

std::vector<float> mono_of(const platform::sim::WavClip& clip);

// The normalised cross-correlation of `clip` with `captured` at the lag where they are most alike
// (the clip lies wholly inside the capture), and that lag; 0 when the capture is shorter.
struct Alike {
    double correlation = 0;
    std::size_t lag = 0;
};
Alike best_alignment(std::span<const float> captured, std::span<const float> clip);

// Points this process's sound clients at `env` for the length of a scope.
class ClientEnv {
public:
    explicit ClientEnv(const std::vector<std::pair<std::string, std::string>>& env);

private:
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> scoped_;
};

// A fresh server for each test, with this process's clients pointed at it. A machine where the
// server cannot start skips the test and says why.
class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override { start_server({}); }
    void start_server(ServerOptions options);
    std::shared_ptr<VirtualMicrophone> add_microphone(const MicrophoneSpec& spec);

    testsupport::TempDir dir;
    std::unique_ptr<SoundServer> server;
    std::unique_ptr<ClientEnv> client;
};

}  // namespace vexo::desktoptest
