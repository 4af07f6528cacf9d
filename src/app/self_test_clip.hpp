#pragma once
// The self-test's clip: a PCM 16-bit WAV file read into mono 16 kHz samples, the audio source
// that plays it into a live session at the pace of speech, and the sink that drops the words.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vexo {

// Longest clip the reader converts (one hour at 16 kHz): a tiny file with an absurdly low sample
// rate would otherwise ask for gigabytes when it is resampled.
inline constexpr std::uint64_t kMaxClipSamples = 16'000ull * 3600;

// Mono 16 kHz signed 16-bit samples of a plain PCM 16-bit WAV file. The error says what was
// wrong with the file; the self-test reports every such file the same way.
Result<std::vector<std::int16_t>> read_wav_clip(std::span<const std::uint8_t> file);
// The same from a file, reading only the chunk headers, the fmt chunk and then the samples: a file
// that is not such a clip, or one longer than an hour, is refused from its header and its size.
Result<std::vector<std::int16_t>> read_wav_clip_file(const std::filesystem::path& path);

// Whole milliseconds of a 16 kHz clip.
inline std::uint64_t clip_ms(std::size_t samples) { return samples / 16; }

using SelfTestClock = std::function<std::chrono::steady_clock::time_point()>;

// The self-test's audio source: on each call, the samples that became due since the previous one,
// 16 per whole millisecond since `started`, never past the end of the clip. Copies share nothing
// but the clip; the live session keeps the one it was given.
struct PacedClipSource {
    std::shared_ptr<const std::vector<std::int16_t>> clip;
    std::chrono::steady_clock::time_point started;
    SelfTestClock now;
    std::size_t position = 0;

    std::vector<std::int16_t> operator()();
    // The same, into `fresh` (what the live session calls).
    void operator()(std::vector<std::int16_t>& fresh);
};
PacedClipSource paced_clip_source(std::shared_ptr<const std::vector<std::int16_t>> clip,
                                  std::chrono::steady_clock::time_point started,
                                  SelfTestClock now = std::chrono::steady_clock::now);

// The self-test's words sink: nothing is typed, shown or kept.
void discard_text_sink(const std::string& text, bool polished);

}  // namespace vexo
