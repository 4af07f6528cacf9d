// Decompressing every page asset once, as a window's first load does.
#include <benchmark/benchmark.h>

#include "context/page_assets.hpp"

static void decompress_every_asset(benchmark::State& state) {
    const vexo::PageAssets assets;
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const std::string_view key : assets.keys()) bytes += assets.get(key)->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(decompress_every_asset);
BENCHMARK_MAIN();
