// What the microphone's callback costs: three seconds of a spoken clip captured into a hold's
// buffer, on the desktop's sound server (a virtual microphone of the benchmark's own server) and on
// the in-process stand-in, at 16 kHz mono and 48 kHz stereo. Figures, per run:
//   longest_callback_us  the longest single callback (the capture's own work, mixing and appending)
//   callback_us_per_s    that work summed, per second of audio
//   thread_cpu_us_per_s  the CPU time of the thread that calls back (the library's reads and the
//                        stand-in's pacing included), per second of audio
//   chunk_ms             the audio in one callback
//   open_ms              finding the default device and starting its stream (a hold's microphone
//                        must open within 3 s)
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "desktop_support/sound_server.hpp"
#include "dictation/capture.hpp"
#include "platform/linux/rtaudio_audio.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/temp_dir.hpp"

using namespace vexo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 3.0;

double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

struct Measured {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<double> longest_us{0};
    std::atomic<double> work_us{0};
    std::atomic<double> cpu_first_us{-1};
    std::atomic<double> cpu_last_us{0};
    double open_ms = 0;
};

// Captures `seconds` of audio from `device` into a hold's buffer, timing every callback.
bool measure(platform::AudioDevice& device, Measured& m, std::string& why) {
    const auto opening = Clock::now();
    auto config = device.default_input_config();
    if (!config) {
        why = config.error();
        return false;
    }
    auto buffer = std::make_shared<CaptureBuffer>();
    buffer->rate = config->sample_rate;
    const std::uint16_t channels = config->channels;
    auto timed = [&m, buffer, channels](auto chunk) {
        if (m.cpu_first_us.load() < 0) m.cpu_first_us = thread_cpu_us();
        const auto t0 = Clock::now();
        on_samples(*buffer, channels, chunk);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        m.work_us = m.work_us.load() + us;
        if (us > m.longest_us.load()) m.longest_us = us;
        m.frames += chunk.size() / channels;
        m.callbacks += 1;
        m.cpu_last_us = thread_cpu_us();
    };
    platform::StreamCallbacks callbacks;
    callbacks.on_f32 = [timed](std::span<const float> c) { timed(c); };
    callbacks.on_i16 = [timed](std::span<const std::int16_t> c) { timed(c); };
    auto stream = device.build_input_stream(*config, std::move(callbacks));
    if (!stream) {
        why = stream.error();
        return false;
    }
    std::jthread stocker([buffer](std::stop_token st) { buffer->keep_stocked(st); });
    if (auto played = (*stream)->play(); !played) {
        why = played.error();
        return false;
    }
    m.open_ms += std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
    const auto wanted = std::uint64_t(kSeconds * config->sample_rate);
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (m.frames.load() < wanted && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream->reset();
    return m.frames.load() >= wanted;
}

void report(benchmark::State& state, const Measured& m, std::uint32_t rate) {
    const double seconds = double(m.frames.load()) / rate;
    state.counters["longest_callback_us"] = m.longest_us.load();
    state.counters["callback_us_per_s"] = m.work_us.load() / seconds;
    state.counters["thread_cpu_us_per_s"] = (m.cpu_last_us.load() - m.cpu_first_us.load()) / seconds;
    state.counters["chunk_ms"] = 1000.0 * seconds / double(std::max<std::uint64_t>(1, m.callbacks.load()));
    state.counters["open_ms"] = m.open_ms;
}

void BM_CaptureOnTheSoundServer(benchmark::State& state) {
    const auto rate = std::uint32_t(state.range(0));
    const auto channels = std::uint16_t(state.range(1));
    testsupport::TempDir dir;
    auto server = desktoptest::SoundServer::start(dir.path());
    if (!server) {
        state.SkipWithError(("the sound server could not start: " + server.error()).c_str());
        return;
    }
    auto mic = (*server)->add_microphone({"bench_mic", "Bench microphone", rate, channels});
    if (!mic || !(*server)->set_default_source("bench_mic")) {
        state.SkipWithError("the virtual microphone could not be added");
        return;
    }
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
    for (const auto& [k, v] : (*server)->client_env()) env.push_back(std::make_unique<testsupport::ScopedEnv>(k.c_str(), v));
    (*mic)->play(desktoptest::match_channels(platform::sim::generate_speech_like(rate, {1.0, 0.3, 1.0, 0.3, 1.0}), 1, channels));
    auto audio = platform::linux_desktop::make_rtaudio_audio();
    for (auto _ : state) {
        Measured m;
        const auto finding = Clock::now();
        auto device = audio->default_input_device();
        m.open_ms = std::chrono::duration<double, std::milli>(Clock::now() - finding).count();
        std::string why = "no default device";
        if (!device || !measure(*device, m, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        report(state, m, rate);
    }
}

void BM_CaptureOnTheStandIn(benchmark::State& state) {
    const auto rate = std::uint32_t(state.range(0));
    const auto channels = std::uint16_t(state.range(1));
    platform::sim::SimMicrophone mic("Microphone (simulated)", {channels, rate, platform::SampleFormat::f32});
    mic.set_signal(desktoptest::match_channels(platform::sim::generate_speech_like(rate, {1.0, 0.3, 1.0, 0.3, 1.0}), 1, channels));
    for (auto _ : state) {
        Measured m;
        std::string why;
        if (!measure(mic, m, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        report(state, m, rate);
    }
}

}  // namespace

BENCHMARK(BM_CaptureOnTheSoundServer)->Args({16000, 1})->Args({48000, 2})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureOnTheStandIn)->Args({16000, 1})->Args({48000, 2})->Iterations(1)->Unit(benchmark::kMillisecond);
