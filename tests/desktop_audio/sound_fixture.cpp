/*
 * Helpers for the desktop sound tests. They make a spoken clip once per rate and channel count by
 * running espeak-ng and sox, find where a clip lies in a capture, and provide a fixture that
 * starts a sound server and points the process's client environment at it. best_alignment first
 * correlates the loudness of 48-sample blocks to find a rough lag, then correlates every sample
 * lag within two blocks of it.
 */
#include "desktop_audio/sound_fixture.hpp"

#include <cmath>
#include <map>
#include <mutex>

namespace vexo::desktoptest {
namespace {

// Normalised correlation of the clip against captured starting at lag. The caller must keep lag +
// clip.size() within captured. A silent side gives 0 rather than a division by zero.
double correlation_at(std::span<const float> captured, std::span<const float> clip, std::size_t lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < clip.size(); ++i) {
        const double a = captured[lag + i], b = clip[i];
        ab += a * b;
        aa += a * a;
        bb += b * b;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Mean absolute value of each whole block; a trailing partial block is dropped, so 100 samples in
// blocks of 48 give 2 means.
std::vector<float> block_means(std::span<const float> x, std::size_t block) {
    std::vector<float> out(x.size() / block);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < block; ++j) sum += std::fabs(x[i * block + j]);
        out[i] = float(sum / double(block));
    }
    return out;
}

}  // namespace

const platform::sim::WavClip& spoken_clip(std::uint32_t rate, std::uint16_t channels) {
    static std::mutex lock;
    static std::map<std::pair<std::uint32_t, std::uint16_t>, platform::sim::WavClip> made;
    static testsupport::TempDir folder;
    std::lock_guard guard(lock);
    // The map entry is created empty on first use. A clip whose making failed stays empty and is
    // made again on the next call.
    auto& clip = made[{rate, channels}];
    if (!clip.samples.empty()) return clip;
    const auto spoken = folder.path() / "spoken.wav";
    // The spoken source is shared by every rate and channel count, so espeak-ng runs only while
    // the folder lacks it.
    if (!std::filesystem::exists(spoken)) {
        auto said = run_program({"espeak-ng", "-w", spoken.string(), kSentence});
        if (!said) ADD_FAILURE() << said.error();
    }
    const auto file = folder.path() / ("clip-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
    auto converted = run_program({"sox", spoken.string(), "-r", std::to_string(rate), "-c", std::to_string(channels),
                                  "-b", "16", file.string()});
    if (!converted) ADD_FAILURE() << converted.error();
    auto read = platform::sim::read_wav(file.string());
    if (!read) ADD_FAILURE() << read.error();
    else clip = std::move(*read);
    return clip;
}

std::vector<float> mono_of(const platform::sim::WavClip& clip) {
    return match_channels(clip.samples, clip.channels, 1);
}

Alike best_alignment(std::span<const float> captured, std::span<const float> clip) {
    // An empty clip, or a capture shorter than the clip, gives a default-constructed Alike.
    if (clip.empty() || captured.size() < clip.size()) return {};
    // First where the loudness contours match, in 1 ms steps at 48 kHz (fewer at lower rates),
    // then every lag around it.
    const std::size_t block = 48;
    const auto coarse_captured = block_means(captured, block);
    const auto coarse_clip = block_means(clip, block);
    std::size_t coarse_lag = 0;
    // Starts below -1, the lowest correlation, so the first lag is always taken.
    double coarse_best = -2;
    for (std::size_t lag = 0; lag + coarse_clip.size() <= coarse_captured.size(); ++lag) {
        const double c = correlation_at(coarse_captured, coarse_clip, lag);
        if (c > coarse_best) coarse_best = c, coarse_lag = lag;
    }
    Alike best{-2, 0};
    const std::size_t centre = coarse_lag * block;
    // A coarse lag of 10 gives centre 480, so lags 384 to 576 are tried, clipped at 0 and where
    // the clip would run past the capture.
    const std::size_t from = centre > 2 * block ? centre - 2 * block : 0;
    for (std::size_t lag = from; lag <= centre + 2 * block && lag + clip.size() <= captured.size(); ++lag) {
        const double c = correlation_at(captured, clip, lag);
        if (c > best.correlation) best = {c, lag};
    }
    return best;
}

ClientEnv::ClientEnv(const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [name, value] : env) scoped_.push_back(std::make_unique<testsupport::ScopedEnv>(name.c_str(), value));
}

void SoundServerTest::start_server(ServerOptions options) {
    // The old client environment and server are dropped first, so a second start replaces both in
    // the same folder.
    client.reset();
    server.reset();
    auto started = SoundServer::start(dir.path(), options);
    // On failure the test is skipped and returns here, leaving server and client empty.
    if (!started) GTEST_SKIP() << "the test's sound server could not start: " << started.error();
    server = std::move(*started);
    client = std::make_unique<ClientEnv>(server->client_env());
}

std::shared_ptr<VirtualMicrophone> SoundServerTest::add_microphone(const MicrophoneSpec& spec) {
    auto mic = server->add_microphone(spec);
    EXPECT_TRUE(mic) << (mic ? "" : mic.error());
    return mic ? *mic : nullptr;
}

}  // namespace vexo::desktoptest
