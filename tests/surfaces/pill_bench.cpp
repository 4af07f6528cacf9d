// What one pill state costs from `Pill::send_state` to the script the window evaluates, and what
// the hold watcher's level script costs through `eval_in_pill`.
#include <benchmark/benchmark.h>

#include "support/sim_platform.hpp"
#include "surfaces/pill.hpp"

namespace vexo::surfaces {
namespace {

// Keeps the app, which the pill's window lives in, alongside the pill; the pill gets fresh
// dictation flags and the simulated platform's facilities.
struct ReadyPill {
    std::shared_ptr<platform::AppHandle> app;
    std::shared_ptr<Pill> pill = Pill::create(std::make_shared<DictationFlags>(), testsupport::sim_platform().facilities());
};

ReadyPill ready_pill() {
    auto& sims = testsupport::sim_platform();
    // Builds an app with default options from the simulated shell; `value()` assumes the build
    // succeeded.
    ReadyPill ready{std::shared_ptr<platform::AppHandle>(sims.shell.builder()->build({}).value())};
    // The window is made and its page marked ready before timing, so each state sent in the loop
    // goes to the window as a script.
    ready.pill->ensure_window(*ready.app);
    ready.pill->page_became_ready(*ready.app);
    return ready;
}

void SendPillState(benchmark::State& state) {
    auto [app, pill] = ready_pill();
    const Json partial{{"state", "partial"}, {"text", "the quick brown fox jumps over the lazy dog"}, {"final", false}};
    for (auto _ : state) pill->send_state(*app, partial);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SendPillState);

void LevelScript(benchmark::State& state) {
    auto [app, pill] = ready_pill();
    Json bands = Json::array();
    // 24 level bands, 0, 0.01 and so on up to 0.23.
    for (int i = 0; i < 24; ++i) bands.push_back(0.01 * i);
    for (auto _ : state) {
        // The script is built inside the loop, so the number formatting and the bands' dump are
        // timed along with the evaluation.
        eval_in_pill(*app, "window.vexoLevel&&window.vexoLevel(" + number_text(0.4321) + "," + number_text(0.7) + "," +
                               bands.dump() + ")");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LevelScript);

}  // namespace
}  // namespace vexo::surfaces
