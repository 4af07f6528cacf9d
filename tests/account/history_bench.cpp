// Figures for the history cycle at its 2000-entry cap and for counting a dictation.
#include <benchmark/benchmark.h>

#include "account/dictation_history.hpp"
#include "account/stats.hpp"
#include "account_support.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"

using namespace vexo;

namespace {

// The fixed clock value; every entry is placed just before it.
constexpr std::uint64_t t0 = 1'800'000'000'000;

// Fills the history to its cap with entries one millisecond apart ending at t0 - 1. Thirty days of
// retention and a clock fixed at t0 mean no read prunes anything, so each iteration works on the
// full list. The Cyrillic words make lower-casing go beyond ASCII.
struct FullHistory {
    test::ScratchDir dir;
    std::filesystem::path file = dir.path() / "dictation-history.bin";
    HistoryKey key{};

    FullHistory() {
        key.fill(5);
        std::vector<Entry> entries;
        for (std::uint64_t i = 0; i < history_cap; ++i)
            entries.push_back(Entry{"Dictated sentence number " + std::to_string(i) +
                                        " with a few more words to make it a typical length, Привет мир.",
                                    t0 - history_cap + i});
        auto sealed = seal_history(key, entries).value();
        (void)write_atomic(file, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
        kept = DictationHistory::create(HistoryPorts{[] { return true; }, [this] { return std::optional(key); },
                                                     [this] { return std::optional(file); },
                                                     [] { return std::uint16_t{30}; }, [] { return t0; }});
    }
    std::shared_ptr<DictationHistory> kept;
};

// The first page with no query, the common case of opening the history.
void BM_HistoryPageNewest(benchmark::State& state) {
    FullHistory history;
    for (auto _ : state) benchmark::DoNotOptimize(history.kept->page_of_kept_entries(std::nullopt, 30, std::nullopt));
}
BENCHMARK(BM_HistoryPageNewest)->Unit(benchmark::kMillisecond);

void BM_HistoryPageSearchAll(benchmark::State& state) {
    FullHistory history;
    // A query that matches nothing walks and lower-cases all 2000 entries.
    for (auto _ : state) benchmark::DoNotOptimize(history.kept->page_of_kept_entries(std::nullopt, 30, std::string_view("  ZEBRA ")));
}
BENCHMARK(BM_HistoryPageSearchAll)->Unit(benchmark::kMillisecond);

// Each iteration adds one entry at the cap, so one is dropped and the whole sealed file is written
// again.
void BM_HistoryRecordAtCap(benchmark::State& state) {
    FullHistory history;
    for (auto _ : state) history.kept->record_to_history("one more dictation to keep");
}
BENCHMARK(BM_HistoryRecordAtCap)->Unit(benchmark::kMillisecond);

// Counting one dictation with stats loaded from a file in a scratch folder.
void BM_CountDictation(benchmark::State& state) {
    test::ScratchDir dir;
    Stats stats({});
    stats.load_stats(dir.path() / "stats.json");
    auto today = today_local_date();
    for (auto _ : state) stats.count_dictation_on(12, today, t0);
}
BENCHMARK(BM_CountDictation)->Unit(benchmark::kMicrosecond);

// The same count with no stats file given, to compare with the figure above.
void BM_CountDictationInMemory(benchmark::State& state) {
    Stats stats({});
    stats.load_stats(std::nullopt);
    auto today = today_local_date();
    for (auto _ : state) stats.count_dictation_on(12, today, t0);
}
BENCHMARK(BM_CountDictationInMemory)->Unit(benchmark::kMicrosecond);

}  // namespace

// Our own main: the test support library carries GoogleTest's, which would otherwise win the link.
BENCHMARK_MAIN();
