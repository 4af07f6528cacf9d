// Figures for composing the live text of a long hold: the service's segments joined under the
// words lock on the socket's thread, so its cost must grow with the text, not with its square.
#include <benchmark/benchmark.h>

#include "dictation/live_text.hpp"

using namespace vexo;

static void BM_ComposeLiveText(benchmark::State& state) {
    LiveWords words;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        words.segments.push_back(LiveSegment{" segment number " + std::to_string(i) + " ", i % 3 != 2});
    for (auto _ : state) benchmark::DoNotOptimize(compose_live_text(words));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ComposeLiveText)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
