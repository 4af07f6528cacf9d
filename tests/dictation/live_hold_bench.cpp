// A live hold run the way the program runs one: a simulated 48 kHz stereo microphone paced like a
// device in 10 ms chunks, the real capture thread and callback into a fresh buffer, the live
// socket's 40 ms ticks sending real frames over a loopback WebSocket to the stand-in service,
// and a reader of the levels beside them as the hold watcher is. Prints the client's processor
// time per second of audio (the audio callbacks plus the live runtime's thread, which also reads
// the service's answers) and the longest audio callback; asserts nothing.
// Arguments: seconds of audio, and the microphone's speed (1 is real time; faster only changes
// how much audio each tick carries, the callback's work is the same).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "devservice/devservice.hpp"
#include "devservice/speech_socket.hpp"
#include "dictation/capture.hpp"
#include "dictation/live_session.hpp"
#include "dictation/live_socket.hpp"
#include "dictation/watcher.hpp"
#include "platform/sim/sim_audio.hpp"

using namespace vexo;
using namespace std::chrono_literals;
namespace sim = vexo::platform::sim;

namespace {

double cpu_ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Written on the stream's thread only, read after the stream has been dropped.
struct CallbackTimes {
    double cpu_ms = 0;
    double longest_ms = 0;
    double longest_cpu_ms = 0;
    std::size_t count = 0;
};

// The simulated microphone with every data callback timed on the stream's own thread.
class TimedMicrophone : public platform::AudioDevice {
public:
    TimedMicrophone(std::shared_ptr<sim::SimMicrophone> mic, CallbackTimes& times) : mic_(std::move(mic)), times_(times) {}
    Result<std::string> name() const override { return mic_->name(); }
    Result<platform::AudioConfig> default_input_config() const override { return mic_->default_input_config(); }
    Result<std::unique_ptr<platform::AudioStream>> build_input_stream(const platform::AudioConfig& config,
                                                                      platform::StreamCallbacks callbacks) override {
        callbacks.on_f32 = [inner = std::move(callbacks.on_f32), &t = times_](std::span<const float> chunk) {
            const auto wall = std::chrono::steady_clock::now();
            const double cpu = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
            inner(chunk);
            const double used = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - cpu;
            t.cpu_ms += used;
            t.longest_cpu_ms = std::max(t.longest_cpu_ms, used);
            t.longest_ms = std::max(t.longest_ms, ms_since(wall));
            ++t.count;
        };
        return mic_->build_input_stream(config, std::move(callbacks));
    }

private:
    std::shared_ptr<sim::SimMicrophone> mic_;
    CallbackTimes& times_;
};

class OneMicrophone : public platform::Audio {
public:
    explicit OneMicrophone(std::shared_ptr<platform::AudioDevice> mic) : mic_(std::move(mic)) {}
    Result<std::vector<std::shared_ptr<platform::AudioDevice>>> input_devices() override {
        return std::vector<std::shared_ptr<platform::AudioDevice>>{mic_};
    }
    std::shared_ptr<platform::AudioDevice> default_input_device() override { return mic_; }

private:
    std::shared_ptr<platform::AudioDevice> mic_;
};

// The live runtime on a thread of the benchmark's own, so its processor time can be read.
struct LiveRuntime {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    clockid_t clock{};
    LiveRuntime() {
        pthread_getcpuclockid(thread.native_handle(), &clock);
        set_live_executor(context.get_executor());
    }
    ~LiveRuntime() {
        work.reset();
        context.stop();
        thread.join();
    }
};

template <class Done>
void wait_until(Done done) {
    while (!done()) std::this_thread::sleep_for(2ms);
}

void BM_LiveHold(benchmark::State& state) {
    const std::uint32_t rate = 48000;
    const auto seconds = std::size_t(state.range(0));
    const double speed = double(state.range(1));

    devservice::DevService service;
    if (!service.start()) return state.SkipWithError("the stand-in service did not start");
    devservice::SpeechScript script;
    script.words.assign(400, "words");  // a final segment for every commit of the hold
    devservice::speech_socket(service).set_scripts({script});
    set_live_hooks({[] { return std::optional<std::string>("tok"); }, [] { return std::optional<std::string>(); },
                    [] { return std::optional<std::uint64_t>(0); }});
    static LiveRuntime runtime;

    // Speech with pauses, so the detector commits as it would for a person speaking.
    std::vector<double> pattern;
    for (std::size_t s = 0; s < seconds; s += 5) pattern.insert(pattern.end(), {3.5, 1.5});
    const auto signal = sim::interleave(sim::generate_speech_like(rate, pattern), 2);

    for (auto _ : state) {
        auto session = open_live_session(service.base_url(), kDesktopDictation);
        wait_until([&] { return session->ready.load(); });

        CallbackTimes times;
        auto mic = std::make_shared<sim::SimMicrophone>("Bench mic", platform::AudioConfig{2, rate, platform::SampleFormat::f32});
        mic->set_signal(signal);
        mic->set_speed(speed);
        OneMicrophone audio(std::make_shared<TimedMicrophone>(mic, times));
        auto buffer = std::make_shared<CaptureBuffer>();
        auto [stop, stop_receiver] = capture_stop_channel();
        auto [report, report_receiver] = capture_report_channel();

        const double live_before = cpu_ms(runtime.clock);
        const auto started = std::chrono::steady_clock::now();
        std::thread capture([&, rx = std::move(stop_receiver), tx = std::move(report)]() mutable {
            run_capture(audio, buffer, std::move(rx), std::move(tx), std::nullopt);
        });
        if (auto opened = report_receiver.wait_for(5s); !opened || !*opened) {
            stop.send();
            capture.join();
            return state.SkipWithError("the microphone did not open");
        }
        session->attach(CaptureAudioSource{buffer}, [](const std::string&, bool) {});
        std::atomic<bool> held{true};
        std::thread watcher([&] {
            while (held.load()) {
                benchmark::DoNotOptimize(level_bands(*buffer));
                std::this_thread::sleep_for(16ms);
            }
        });

        wait_until([&] { return buffer->samples.size() >= seconds * rate; });
        session->hold_ended = true;
        stop.send();
        capture.join();
        held = false;
        watcher.join();
        wait_until([&] { return session->closed.load(); });
        const double live_ms = cpu_ms(runtime.clock) - live_before;
        const double wall_s = ms_since(started) / 1e3;

        const double audio_s = double(buffer->samples.size()) / rate;
        const auto connections = devservice::speech_socket(service).connections();
        const double sent_s = connections.empty() ? 0.0 : double(connections.back().audio_bytes) / (2.0 * 16000);
        state.counters["cost_ms_per_audio_s"] = (times.cpu_ms + live_ms) / audio_s;
        state.counters["callbacks_ms_per_audio_s"] = times.cpu_ms / audio_s;
        state.counters["live_thread_ms_per_audio_s"] = live_ms / audio_s;
        state.counters["longest_callback_ms"] = times.longest_ms;
        state.counters["longest_callback_cpu_ms"] = times.longest_cpu_ms;
        state.counters["callbacks"] = double(times.count);
        state.counters["audio_s"] = audio_s;
        state.counters["sent_audio_s"] = sent_s;
        state.counters["wall_s"] = wall_s;
    }
    state.SetLabel(std::to_string(seconds) + " s of 48 kHz stereo at " + std::to_string(int(speed)) + "x");
    set_live_hooks({});
    service.stop();
}
BENCHMARK(BM_LiveHold)->Args({60, 1})->Args({300, 10})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
