// A live hold run the way the program runs one: a simulated 48 kHz stereo microphone paced like a
// device in 10 ms chunks, the real capture thread and callback into a fresh buffer, the live
// socket's 40 ms ticks sending real frames over a loopback WebSocket to the stand-in service,
// and a reader of the levels beside them as the hold watcher is. Asserts nothing; prints per
// second of audio:
// - cost: the client's processor time, every thread of the process during the hold (audio
//   callbacks, the capture thread and its chunk stocker, the live runtime, the log writer), less
//   the threads that are not the client's: this driver, the level reader, the stand-in service's
//   thread, and the simulated microphone's own thread outside its callbacks (generating samples);
// - callbacks, live thread: the two hot parts of that cost; other: the rest of it;
// - watcher: the level reader, not part of the cost;
// - longest audio callback (wall and processor time).
// BM_TickFloor prints what a bare 40 ms timer tick costs on this machine, the floor under the
// live thread's share (25 wake-ups a second whatever the work).
// Arguments: seconds of audio, the microphone's speed (1 is real time; faster only changes how
// much audio each tick carries, the callback's work is the same), whether the service answers
// every frame with interim words (1) or only commits and the end (0), and whether the hold
// starts on fresh memory (1: the first hold of a run; 0: the chunks the hold before gave back).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Another thread's clock, by its kernel id (what pthread_getcpuclockid makes for a pthread).
clockid_t thread_clock(pid_t tid) { return clockid_t((~unsigned(tid) << 3) | 6); }
pid_t this_tid() { return pid_t(::syscall(SYS_gettid)); }

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (auto* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ids.insert(pid_t(std::atoi(entry->d_name)));
        }
        ::closedir(dir);
    }
    return ids;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Written on the stream's thread only, read after the stream has been dropped (`tid` is read
// before, once the first callback came).
struct CallbackTimes {
    double cpu_ms = 0;
    double longest_ms = 0;
    double longest_cpu_ms = 0;
    std::size_t count = 0;
    std::atomic<pid_t> tid{0};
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
            if (t.count == 0) t.tid = this_tid();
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

// The driver's own polling is taken out of the figures, so its period only sets how late it notices.
template <class Done>
void wait_until(Done done) {
    while (!done()) std::this_thread::sleep_for(20ms);
}

void BM_LiveHold(benchmark::State& state) {
    const std::uint32_t rate = 48000;
    const auto seconds = std::size_t(state.range(0));
    const double speed = double(state.range(1));

    devservice::DevService service;
    const auto before_service = thread_ids();
    if (!service.start()) return state.SkipWithError("the stand-in service did not start");
    std::vector<clockid_t> service_clocks;
    for (pid_t tid : thread_ids())
        if (!before_service.contains(tid)) service_clocks.push_back(thread_clock(tid));
    auto service_ms = [&] {
        double sum = 0;
        for (clockid_t c : service_clocks) sum += cpu_ms(c);
        return sum;
    };
    devservice::SpeechScript script;
    script.words.assign(400, "words");  // a final segment for every commit of the hold
    script.interim = state.range(2) != 0;
    const bool fresh = state.range(3) != 0;
    devservice::speech_socket(service).set_scripts({script});
    set_live_hooks({[] { return std::optional<std::string>("tok"); }, [] { return std::optional<std::string>(); },
                    [] { return std::optional<std::uint64_t>(0); }});
    static LiveRuntime runtime;

    // Speech with pauses, so the detector commits as it would for a person speaking.
    std::vector<double> pattern;
    for (std::size_t s = 0; s < seconds; s += 5) pattern.insert(pattern.end(), {3.5, 1.5});
    const auto signal = sim::interleave(sim::generate_speech_like(rate, pattern), 2);

    for (auto _ : state) {
        if (fresh) {
            ChunkPool<float>::shared().clear();
            ChunkPool<std::int16_t>::shared().clear();
        }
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
        const double process_before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        const double driver_before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        const double service_before = service_ms();
        std::atomic<double> watcher_ms{0};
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
            const double before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
            while (held.load()) {
                benchmark::DoNotOptimize(level_bands(*buffer));
                std::this_thread::sleep_for(16ms);
            }
            watcher_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - before;
        });

        wait_until([&] { return buffer->samples.size() >= seconds * rate; });
        // The microphone thread's whole time while it still runs; less its callbacks, that is
        // the generation of samples, which a real device does outside the program.
        const double mic_thread_ms = times.tid.load() != 0 ? cpu_ms(thread_clock(times.tid.load())) : 0.0;
        session->hold_ended = true;
        stop.send();
        capture.join();
        held = false;
        watcher.join();
        wait_until([&] { return session->closed.load(); });
        const double live_ms = cpu_ms(runtime.clock) - live_before;
        const double process_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process_before;
        const double driver_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - driver_before;
        const double stand_in_ms = service_ms() - service_before;
        const double generation_ms = std::max(0.0, mic_thread_ms - times.cpu_ms);
        const double client_ms = process_ms - driver_ms - watcher_ms.load() - stand_in_ms - generation_ms;
        const double wall_s = ms_since(started) / 1e3;

        const double audio_s = double(buffer->samples.size()) / rate;
        const auto connections = devservice::speech_socket(service).connections();
        const double sent_s = connections.empty() ? 0.0 : double(connections.back().audio_bytes) / (2.0 * 16000);
        state.counters["cost_ms_per_audio_s"] = client_ms / audio_s;
        state.counters["callbacks_ms_per_audio_s"] = times.cpu_ms / audio_s;
        state.counters["live_thread_ms_per_audio_s"] = live_ms / audio_s;
        state.counters["other_ms_per_audio_s"] = (client_ms - times.cpu_ms - live_ms) / audio_s;
        state.counters["watcher_ms_per_audio_s"] = watcher_ms.load() / audio_s;
        state.counters["service_ms_per_audio_s"] = stand_in_ms / audio_s;
        state.counters["longest_callback_ms"] = times.longest_ms;
        state.counters["longest_callback_cpu_ms"] = times.longest_cpu_ms;
        state.counters["callbacks"] = double(times.count);
        state.counters["audio_s"] = audio_s;
        state.counters["sent_audio_s"] = sent_s;
        state.counters["wall_s"] = wall_s;
    }
    state.SetLabel(std::to_string(seconds) + " s of 48 kHz stereo at " + std::to_string(int(speed)) + "x, " +
                   (script.interim ? "words after every frame" : "words at commits only") +
                   (fresh ? ", fresh memory" : ", the last hold's chunks"));
    set_live_hooks({});
    service.stop();
}
BENCHMARK(BM_LiveHold)
    ->ArgNames({"s", "speed", "interim", "fresh"})
    ->Args({60, 1, 1, 1})
    ->Args({60, 1, 1, 0})
    ->Args({60, 1, 0, 1})
    ->Args({300, 10, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A thread that only wakes every 40 ms on an Asio timer, as the live socket's tick does.
void BM_TickFloor(benchmark::State& state) {
    for (auto _ : state) {
        boost::asio::io_context context{1};
        boost::asio::steady_timer timer(context);
        auto next = std::chrono::steady_clock::now();
        int ticks = 0;
        std::function<void(boost::system::error_code)> tick = [&](boost::system::error_code) {
            if (++ticks > 250) return;
            next += 40ms;
            timer.expires_at(next);
            timer.async_wait(tick);
        };
        tick({});
        const double before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        context.run();
        state.counters["ms_per_s"] = (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - before) / 10.0;
    }
    state.SetLabel("10 s of 40 ms ticks");
}
BENCHMARK(BM_TickFloor)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
