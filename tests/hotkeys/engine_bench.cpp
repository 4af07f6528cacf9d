// The raw step runs on every keystroke of the computer. Figures: the pure engine step, and the
// whole raw record path of the service (recent-key buffer, counters, try-lock, channel sends).
#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "hotkeys/engine.hpp"
#include "hotkeys/recording_port.hpp"
#include "hotkeys/service.hpp"
#include "platform/sim/input_sim.hpp"

namespace vexo::hotkeys {
namespace {

// Key state backed by a 256-entry array, so vk must stay below 256.
struct Keys : KeyStateReader {
    std::array<bool, 256> down{};
    bool key_down(std::uint16_t vk) override { return down[vk]; }
};

// Measures raw_step for a letter pressed and released once per iteration, with one Dictate binding
// set up first.
void BM_EngineTyping(benchmark::State& state) {
    KeyEngine engine;
    StepOutput setup;
    engine.set_bindings({{HotkeyFeature::Dictate, 0x09}}, 0, setup);
    Keys keys;
    std::uint64_t now = 0;
    const KeyEvent letter = *key_event_for_vk('E');
    for (auto _ : state) {
        for (bool down : {true, false}) {
            // The reader is updated before each step so held_modifiers and the engine see the same
            // state as the event.
            keys.down['E'] = down;
            StepOutput out;
            engine.raw_step(letter, down, {now += 40, held_modifiers(keys), false, false, false, &keys}, out);
            benchmark::DoNotOptimize(out);
        }
    }
    // Two raw steps run per iteration.
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EngineTyping);

// Measures a two-key hold: both keys go down, then both come up, 100 time units apart.
void BM_EnginePairHold(benchmark::State& state) {
    KeyEngine engine;
    StepOutput setup;
    engine.set_bindings({{HotkeyFeature::Dictate, 0x09}}, 0, setup);
    Keys keys;
    std::uint64_t now = 0;
    const std::uint16_t script[] = {0xA2, 0x5B, 0x5B, 0xA2};
    const bool downs[] = {true, true, false, false};
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            keys.down[script[i]] = downs[i];
            StepOutput out;
            engine.raw_step(*key_event_for_vk(script[i]), downs[i],
                            {now += 100, held_modifiers(keys), false, false, false, &keys}, out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_EnginePairHold);

// Every shell call succeeds at once and does nothing, and shortcut tasks run inline, so the
// figures cover only the service's own work.
class NullShell final : public HotkeysShell {
public:
    bool shortcut_parses(std::string_view) override { return true; }
    bool register_shortcut(std::string_view, std::function<void(bool)>) override { return true; }
    void unregister_shortcut(std::string_view) override {}
    void on_shortcuts_thread(std::function<void()> task) override { task(); }
    bool notify(std::string_view, std::string_view) override { return true; }
    bool toast(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
               std::function<void()>) override {
        return true;
    }
    void emit_to_settings(std::string_view, const Json&) override {}
    std::optional<bool> settings_focused() override { return std::nullopt; }
    MutexOutcome create_named_mutex(std::string_view) override { return MutexOutcome::Created; }
    Result<std::string> run_hidden(std::string_view, const std::vector<std::string>&) override { return std::string(); }
    void open_keys_settings() override {}
};

void BM_ServiceRawRecord(benchmark::State& state) {
    // Log lines are discarded during the run; the sink is reset at the end.
    set_log_sink([](std::string_view) {});
    platform::sim::SimInput input;
    input.set_raw_registration(false);
    NullShell shell;
    RecordingDictationPort port;
    HotkeysPorts deps;
    deps.input = &input;
    deps.shell = &shell;
    deps.dictation = &port;
    Hotkeys hk(deps);
    hk.start(std::nullopt);
    for (auto _ : state) {
        // Each iteration records one key-down and one key-break record for the same key, matching
        // the two items counted below.
        hk.on_raw_record({'E', 0x12, 0, false});
        hk.on_raw_record({'E', 0x12, platform::kRawKeyBreak, false});
    }
    state.SetItemsProcessed(state.iterations() * 2);
    set_log_sink(nullptr);
}
BENCHMARK(BM_ServiceRawRecord);

}  // namespace
}  // namespace vexo::hotkeys

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
