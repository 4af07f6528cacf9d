// The front door's own costs: from the key engine's DictateStart at the dispatcher to the "press"
// state handed to the pill (the engine's 250 ms hold threshold before it is not counted), and one
// hold-watcher tick with its 24 bands over the last 512 samples and the level script.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "devservice/speech_socket.hpp"
#include "dictation/dictation.hpp"
#include "dictation/hold.hpp"
#include "dictation/pipeline.hpp"
#include "dictation/ports.hpp"
#include "dictation/watcher.hpp"
#include "hotkeys/fake_shell.hpp"
#include "hotkeys/service.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/live_ports.hpp"

using namespace vexo;
using Clock = std::chrono::steady_clock;

static void BM_KeyDownToPressState(benchmark::State& state) {
    devservice::SpeechSocketServer speech;
    if (!speech.start()) {
        state.SkipWithError("the speech socket did not start");
        return;
    }
    Clock::time_point handed{};
    PipelinePillPorts seam;
    seam.show_pill_for_hold_now = [&](PillShowing s) {
        if (s.state["state"] == "press") handed = Clock::now();
    };
    install_pill_seam(seam);
    const auto speech_like = platform::sim::generate_speech_like(16000, {0.3});
    HoldPorts d;
    d.api_origin = speech.origin();
    d.foreground = [] { return std::optional<TargetWindow>(); };
    d.first_sound_wait = std::chrono::milliseconds(0);
    d.run_capture = [&](std::shared_ptr<CaptureBuffer> buffer, CaptureStopReceiver stop, CaptureReportSender report) {
        buffer->rate = 16000;
        on_samples(*buffer, 1, speech_like);
        report.send({});
        stop.wait();
    };
    d.watch = [](std::uint64_t, std::shared_ptr<CaptureBuffer>) {};
    d.finish = [](Hold hold, bool, std::uint64_t) { hold.stop.send(); };
    // Each start 20 s after the last: the stuck-key guard never refuses one.
    d.clock_ms = [n = std::make_shared<std::uint64_t>(0)] { return *n += 20'000; };
    DictationPorts ports;
    ports.hold = d;
    ports.live = LiveSessions::create(testsupport::live_ports_without_language("tok-bench"));
    auto dictation = Dictation::create(std::move(ports));

    platform::sim::SimInput input;
    hotkeys::testing::FakeShell shell{input};
    hotkeys::HotkeysPorts hk_deps;
    hk_deps.input = &input;
    hk_deps.shell = &shell;
    PipelineDictationPort port(dictation->hold, dictation->finish);
    hk_deps.dictation = &port;
    hotkeys::Hotkeys hk(hk_deps);

    for (auto _ : state) {
        const auto down = Clock::now();
        hk.dispatch_one(hotkeys::FiredAction::start());
        state.SetIterationTime(std::chrono::duration<double>(handed - down).count());
        state.PauseTiming();
        dictation->hold->stop_dictation(hotkeys::StopHow::Cancel);
        state.ResumeTiming();
    }
    state.SetLabel("DictateStart at the dispatcher to the press state at the pill seam");
    dictation->live->discard_parked_session();
    speech.stop();
}
BENCHMARK(BM_KeyDownToPressState)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

static void BM_WatcherTick(benchmark::State& state) {
    PipelinePillPorts seam;
    seam.pill_page_ready = [] { return true; };
    seam.eval_in_pill = [](const std::string& script) { benchmark::DoNotOptimize(script.data()); };
    seam.emit_event = [](const std::string&, const Json& payload) { benchmark::DoNotOptimize(&payload); };
    install_pill_seam(seam);
    auto buffer = std::make_shared<CaptureBuffer>();
    buffer->rate = 48000;
    buffer->samples.append(platform::sim::generate_speech_like(48000, {1.0}));
    buffer->rms = 0.1f;
    buffer->peak = 0.4f;
    HoldWatch watch;
    watch.number = 1;
    watch.buffer = buffer;
    const auto started = Clock::now();
    WatcherPorts deps;
    deps.esc_down = [] { return false; };
    deps.open_hold_started = [&](std::uint64_t) { return std::optional<Clock::time_point>(started); };
    deps.stop = [](std::uint64_t, hotkeys::StopHow) {};
    deps.hands_free = [] { return false; };
    auto now = started;
    for (auto _ : state) {
        now += std::chrono::milliseconds(16);
        if (now - started > std::chrono::seconds(200)) now = started;  // stays under the five-minute ceiling
        if (!watch_tick(watch, now, deps)) state.SkipWithError("the watcher ended");
    }
    state.SetLabel("24 bands over 512 samples, the level event and the pill's script");
}
BENCHMARK(BM_WatcherTick)->Unit(benchmark::kMicrosecond);

static void BM_LevelBands(benchmark::State& state) {
    CaptureBuffer buffer;
    buffer.rate = 16000;
    buffer.samples.append(platform::sim::generate_speech_like(16000, {1.0}));
    for (auto _ : state) benchmark::DoNotOptimize(level_bands(buffer));
    state.SetLabel("24 Goertzel bands with a Hann window over the last 512 samples");
}
BENCHMARK(BM_LevelBands)->Unit(benchmark::kMicrosecond);

// The resampling a 60 s hold at 48 kHz costs from release to the upload's clip: as it was (the
// whole hold resampled for the quiet test, again for the trim, again in the finish) against the
// clip resampled at release and extended in the finish with the 1.5 s that came after.
static void fill_hold(CaptureBuffer& buffer, double seconds) {
    std::vector<float> second(48000);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = float(std::sin(double(i) * 0.05) * 0.3);
    for (double s = 0; s < seconds; s += 1.0)
        buffer.samples.append(std::span(second).subspan(0, std::size_t(48000 * std::min(1.0, seconds - s))));
}

static void BM_ReleaseResampling(benchmark::State& state) {
    const bool once = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        auto buffer = std::make_shared<CaptureBuffer>();
        buffer->rate = 48000;
        fill_hold(*buffer, 60.0);
        state.ResumeTiming();
        std::size_t samples = 0;
        if (once) {
            std::vector<std::int16_t> clip;
            extend_clip_16k(*buffer, clip);  // the quiet test and the trim at release
            state.PauseTiming();
            fill_hold(*buffer, 1.5);  // the microphone's tail while the live words are awaited
            state.ResumeTiming();
            extend_clip_16k(*buffer, clip);  // the finish
            samples = clip.size();
        } else {
            samples += clip_16k(*buffer).size();
            samples += clip_16k(*buffer).size();
            state.PauseTiming();
            fill_hold(*buffer, 1.5);
            state.ResumeTiming();
            samples += clip_16k(*buffer).size();
        }
        benchmark::DoNotOptimize(samples);
    }
}
BENCHMARK(BM_ReleaseResampling)->ArgName("once")->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
