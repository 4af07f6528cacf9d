// Figures for the strict reader against the library's plain parse, on many small objects in one
// array (where the library's callback parser was quadratic) and on one object with many keys.
#include <benchmark/benchmark.h>

#include "base/json.hpp"

using namespace vexo;

namespace {

std::string many_objects(std::int64_t n) {
    std::string text = "[";
    for (std::int64_t i = 0; i < n; ++i)
        text += (i ? "," : "") + std::string(R"({"text":"a dictated sentence","at":)") + std::to_string(i) + "}";
    return text + "]";
}

std::string many_keys(std::int64_t n) {
    std::string text = "{";
    for (std::int64_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

void BM_StrictObjects(benchmark::State& state) {
    auto text = many_objects(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_StrictObjects)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PlainObjects(benchmark::State& state) {
    auto text = many_objects(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PlainObjects)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_StrictKeys(benchmark::State& state) {
    auto text = many_keys(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
}
BENCHMARK(BM_StrictKeys)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
