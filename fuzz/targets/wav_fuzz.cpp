// WAV clips: an accepted clip, taken to 16-bit mono and written, reads back as the same samples.
#include <cmath>

#include "fuzz_check.hpp"
#include "platform/sim/sim_audio.hpp"

using namespace vexo;
using namespace vexo::platform::sim;

namespace {

std::vector<std::int16_t> to_i16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out;
    out.reserve(samples.size());
    for (float x : samples) {
        double v = std::isnan(x) ? 0.0 : std::round(double(x) * 32768.0);
        out.push_back(std::int16_t(std::clamp(v, -32768.0, 32767.0)));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto clip = parse_wav(std::span(data, size));
    if (!clip) return 0;
    auto samples = to_i16(clip->samples);
    // The clip is written at its own rate from the converted samples.
    auto again = parse_wav(wav_bytes_i16(samples, clip->rate));
    fuzz::check(again.has_value(), "a written clip reads again");
    fuzz::check(again->rate == clip->rate && again->channels == 1, "a written clip keeps its rate");
    // Compares after converting both sides to 16 bits, so floats finer than 16 bits in the first
    // clip do not fail the check.
    fuzz::check(to_i16(again->samples) == samples, "a written clip keeps its samples");
    return 0;
}
