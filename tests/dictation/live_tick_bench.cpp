// The live socket's per-tick work for one second of audio (25 ticks of 40 ms): taking the new
// samples from a 48 kHz stereo capture (mix, resample, convert), the voice detector, and the
// frame's bytes. Each second starts with a new buffer, as a hold does.
#include <benchmark/benchmark.h>

#include <cmath>

#include "dictation/capture.hpp"
#include "dictation/live_protocol.hpp"
#include "platform/sim/sim_audio.hpp"

using namespace vexo;

static void BM_LiveTicksPerSecondOfAudio(benchmark::State& state) {
    const std::uint32_t rate = 48000;
    auto speech = platform::sim::interleave(platform::sim::generate_speech_like(rate, {0.5, 0.5}), 2);
    const std::size_t per_tick = rate / 25 * 2;  // 40 ms, two channels
    for (auto _ : state) {
        auto buffer = std::make_shared<CaptureBuffer>();
        buffer->rate = rate;
        CaptureAudioSource source{buffer};
        LiveAudio audio;
        std::size_t bytes = 0;
        std::vector<std::uint8_t> scratch;
        for (std::size_t tick = 0; tick < 25; ++tick) {
            on_samples(*buffer, 2, std::span(speech).subspan(tick * per_tick, per_tick));
            auto fresh = take_new_audio(source);
            detect_voice(audio, fresh, LiveClock::now());
            bytes += pcm_bytes_view(fresh, scratch).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetLabel("one second of 48 kHz stereo audio in 25 ticks");
}
BENCHMARK(BM_LiveTicksPerSecondOfAudio)->Unit(benchmark::kMicrosecond);
