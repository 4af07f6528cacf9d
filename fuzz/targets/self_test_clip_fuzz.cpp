// The self-test's WAV reader: any file reads or is refused, a clip stays within its bound, and a
// clip written again as plain 16 kHz mono reads back unchanged.
#include "app/self_test_clip.hpp"
#include "fuzz_check.hpp"
#include "platform/sim/sim_audio.hpp"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto clip = read_wav_clip(std::span(data, size));
    if (!clip) return 0;
    fuzz::check(clip->size() <= kMaxClipSamples, "a clip stays within its bound");
    auto again = read_wav_clip(platform::sim::wav_bytes_i16(*clip, 16000));
    fuzz::check(again.has_value(), "a written clip reads again");
    fuzz::check(*again == *clip, "a written clip keeps its samples");
    return 0;
}
