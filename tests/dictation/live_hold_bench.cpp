// A live hold run the way the program runs one: a simulated 48 kHz stereo microphone paced like a
// device in 10 ms chunks, the real capture thread and callback into a fresh buffer, the live
// socket's 40 ms ticks sending real frames over a loopback WebSocket to the stand-in service,
// and a reader of the levels beside them as the hold watcher is. Asserts nothing; prints per
// second of audio:
// - cost: the client's processor time, every thread of the process during the hold (audio
//   callbacks, the capture thread and its chunk stocker, the program's async runtime with the
//   live socket on its steady thread, the log writer), less
//   the threads that are not the client's: this driver, the level reader, the stand-in service's
//   thread, and the simulated microphone's own thread outside its callbacks (generating samples);
// - floor: what 25 wake-ups a second, each writing one frame to a loopback TCP socket and then
//   waking again to read the other end's answer (a words message of the stand-in's usual size),
//   cost a thread with no work around them, measured on threads of its own beside the hold (and
//   left out of the cost); every client that follows the 40 ms tick and hears the service's
//   answers pays it, and on a virtual machine it is mostly the kernel's and the hypervisor's;
// - above floor: the cost less the floor, the part the client's own code decides; and that
//   part as a share of the floor;
// - callbacks, live runtime (every thread of the async runtime): the two hot parts of the cost;
//   other: the rest of it, mostly the stocker putting fresh pages in place;
// - watcher: the level reader, not part of the cost;
// - longest audio callback.
// BM_TickFloor prints the floor alone, the ticks that only send, and the bare 40 ms wake-ups.
// Arguments: seconds of audio, the microphone's speed (1 is real time; faster only changes how
// much audio each tick carries, the callback's work is the same), whether the service answers
// every frame with interim words (1) or only commits and the end (0), and whether the hold
// starts on fresh memory (1: the first hold of a run; 0: the chunks the hold before gave back).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "devservice/devservice.hpp"
#include "devservice/speech_socket.hpp"
#include "dictation/capture.hpp"
#include "dictation/live_session.hpp"
#include "dictation/live_socket.hpp"
#include "dictation/watcher.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/live_ports.hpp"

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

// The threads that `start` begins (found by their appearance), whose time can then be read
// together with `total_ms`.
template <class Start>
std::vector<clockid_t> clocks_of_threads_started_by(Start start) {
    const auto before = thread_ids();
    start();
    std::vector<clockid_t> clocks;
    for (pid_t tid : thread_ids())
        if (!before.contains(tid)) clocks.push_back(thread_clock(tid));
    return clocks;
}
double total_ms(const std::vector<clockid_t>& clocks) {
    double sum = 0;
    for (clockid_t c : clocks) sum += cpu_ms(c);
    return sum;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Written on the stream's thread only, read after the stream has been dropped (`tid` is read
// before, once the first callback came).
struct CallbackTimes {
    double ms = 0;
    double longest_ms = 0;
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
        // Timed by the wall clock, which is read without a system call: reading the thread's
        // processor clock twice per callback would cost more than the callback itself. A callback
        // is far shorter than a scheduler's slice, so its wall time is its processor time but
        // for a rare preemption, which only makes the figure larger.
        callbacks.on_f32 = [inner = std::move(callbacks.on_f32), &t = times_](std::span<const float> chunk) {
            if (t.count == 0) t.tid = this_tid();
            const auto wall = std::chrono::steady_clock::now();
            inner(chunk);
            const double used = ms_since(wall);
            t.ms += used;
            t.longest_ms = std::max(t.longest_ms, used);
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

// The program's async runtime, as the program makes it (two workers, the steady thread and a
// blocking pool), with the live socket where the program puts it.
struct LiveRuntime {
    std::unique_ptr<Runtime> runtime;
    std::vector<clockid_t> clocks = clocks_of_threads_started_by([this] { runtime = std::make_unique<Runtime>(2, 2); });
    // The live sessions run where the program puts them: on a strand of the runtime's steady thread.
    std::shared_ptr<LiveSessions> live = [this] {
        LivePorts ports = testsupport::live_ports_without_language("tok");
        ports.executor = runtime->steady_executor();
        return LiveSessions::create(std::move(ports));
    }();
    double ms() const { return total_ms(clocks); }
};

// The driver's own polling is taken out of the figures, so its period only sets how late it notices.
template <class Done>
void wait_until(Done done) {
    while (!done()) std::this_thread::sleep_for(20ms);
}

// The stand-in's interim words message (as its speech socket writes one) with `finals` final
// segments before the interim one: halfway through a 60 s hold with a pause every 5 s it holds
// six, and its answers during the hold average about that size.
std::string words_message(std::size_t finals) {
    Json segments = Json::array();
    std::string text;
    for (std::size_t i = 0; i <= finals; ++i) {
        segments.push_back(Json{{"text", "words"}, {"final", i < finals}});
        text += i == 0 ? "words" : " words";
    }
    return json_compact(Json{{"type", "vexo.words"}, {"final", false}, {"text", text}, {"segments", segments},
                             {"committedBytes", 96000 * finals}});
}

// What any client of this design pays on this machine before doing any work: a thread that
// wakes every 40 ms on an Asio timer and writes one frame of 40 ms of 16 kHz audio (a 1280-byte
// payload behind an 8-byte header, as a masked WebSocket frame is) to a loopback TCP socket,
// whose other end a thread of its own reads; with `Floor::SendAndRead` that end answers each
// frame 10 ms later with a words message (behind a server frame's 4-byte header) which the
// ticking thread wakes again to read, as a live session reads the service's answers; with
// `Floor::Bare`, the wake-ups alone. Ticks while `go_on` says so; both threads' processor time.
enum class Floor { Bare, Send, SendAndRead };
constexpr auto kAnswerAfter = 10ms;
struct FloorRun {
    double ticker_ms = 0;
    double reader_ms = 0;
    double seconds = 0;
    std::size_t answers_read = 0;
};
FloorRun run_tick_floor(const std::function<bool()>& go_on, Floor kind) {
    namespace ip = boost::asio::ip;
    FloorRun run;
    boost::asio::io_context context{1};
    ip::tcp::acceptor acceptor(context, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket client(context), server(context);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.set_option(ip::tcp::no_delay(true));
    server.set_option(ip::tcp::no_delay(true));
    const std::size_t frame_size = 1288;
    const std::string words = words_message(6);
    std::string answer{char(0x81), char(126), char(words.size() >> 8), char(words.size() & 0xff)};
    answer += words;
    std::thread reader([&] {
        const double before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        std::vector<char> into(65536);
        std::size_t unanswered = 0;
        boost::system::error_code ec;
        while (!ec) {
            unanswered += server.read_some(boost::asio::buffer(into), ec);
            // Answered a little later, as a service answers once it has heard the frame: the
            // ticking thread is asleep again by then and wakes for the answer, as a live session
            // does (an answer written at once often lands before it sleeps, and costs no wake).
            if (kind == Floor::SendAndRead && unanswered >= frame_size) std::this_thread::sleep_for(kAnswerAfter);
            for (; kind == Floor::SendAndRead && unanswered >= frame_size; unanswered -= frame_size)
                boost::asio::write(server, boost::asio::buffer(answer), ec);
        }
        server.shutdown(ip::tcp::socket::shutdown_send, ec);  // the ticking end's last read ends
        run.reader_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - before;
    });
    std::vector<std::uint8_t> frame(frame_size, 0x55);
    // Read as the live socket's reader reads: one read always waiting on the socket.
    std::vector<char> read_into(65536);
    std::size_t answer_bytes = 0;
    std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec,
                                                                             std::size_t n) {
        if (ec) return;
        answer_bytes += n;
        client.async_read_some(boost::asio::buffer(read_into), on_read);
    };
    if (kind == Floor::SendAndRead) client.async_read_some(boost::asio::buffer(read_into), on_read);
    boost::asio::steady_timer timer(context);
    const auto started = std::chrono::steady_clock::now();
    auto next = started;
    std::function<void(boost::system::error_code)> tick = [&](boost::system::error_code) {
        if (!go_on()) {
            client.shutdown(ip::tcp::socket::shutdown_send);
            return;
        }
        if (kind != Floor::Bare)
            boost::asio::async_write(client, boost::asio::buffer(frame), [](boost::system::error_code, std::size_t) {});
        next += 40ms;
        timer.expires_at(next);
        timer.async_wait(tick);
    };
    tick({});
    const double before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    context.run();  // until the other end, seeing the shutdown, closes and the last read ends
    run.ticker_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - before;
    run.seconds = ms_since(started) / 1e3;
    reader.join();
    run.answers_read = answer_bytes / answer.size();
    return run;
}

void BM_LiveHold(benchmark::State& state) {
    const std::uint32_t rate = 48000;
    const auto seconds = std::size_t(state.range(0));
    const double speed = double(state.range(1));

    devservice::DevService service;
    bool service_up = false;
    const auto service_clocks = clocks_of_threads_started_by([&] { service_up = bool(service.start()); });
    if (!service_up) return state.SkipWithError("the stand-in service did not start");
    auto service_ms = [&] { return total_ms(service_clocks); };
    devservice::SpeechScript script;
    script.words.assign(400, "words");  // a final segment for every commit of the hold
    script.interim = state.range(2) != 0;
    const bool fresh = state.range(3) != 0;
    devservice::speech_socket(service).set_scripts({script});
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
        auto session = runtime.live->open_live_session(service.base_url(), kDesktopDictation);
        wait_until([&] { return session->ready.load(); });

        CallbackTimes times;
        auto mic = std::make_shared<sim::SimMicrophone>("Bench mic", platform::AudioConfig{2, rate, platform::SampleFormat::f32});
        mic->set_signal(signal);
        mic->set_speed(speed);
        OneMicrophone audio(std::make_shared<TimedMicrophone>(mic, times));
        auto buffer = std::make_shared<CaptureBuffer>();
        auto [stop, stop_receiver] = capture_stop_channel();
        auto [report, report_receiver] = capture_report_channel();

        const double live_before = runtime.ms();
        const double process_before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        const double driver_before = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        const double service_before = service_ms();
        std::atomic<double> watcher_ms{0};
        const auto started = std::chrono::steady_clock::now();
        // The floor, measured beside the hold so that both see the same machine.
        std::atomic<bool> floor_on{true};
        FloorRun floor;
        std::thread floor_thread([&] { floor = run_tick_floor([&] { return floor_on.load(); }, Floor::SendAndRead); });
        std::thread capture([&, rx = std::move(stop_receiver), tx = std::move(report)]() mutable {
            run_capture(audio, buffer, std::move(rx), std::move(tx), std::nullopt);
        });
        if (auto opened = report_receiver.wait_for(5s); !opened || !*opened) {
            stop.send();
            capture.join();
            floor_on = false;
            floor_thread.join();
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
        floor_on = false;
        floor_thread.join();
        const double live_ms = runtime.ms() - live_before;
        const double process_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process_before;
        const double driver_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - driver_before;
        const double stand_in_ms = service_ms() - service_before;
        const double generation_ms = std::max(0.0, mic_thread_ms - times.ms);
        const double client_ms = process_ms - driver_ms - watcher_ms.load() - stand_in_ms - generation_ms -
                                 floor.ticker_ms - floor.reader_ms;
        const double wall_s = ms_since(started) / 1e3;

        const double audio_s = double(buffer->samples.size()) / rate;
        const auto connections = devservice::speech_socket(service).connections();
        const double sent_s = connections.empty() ? 0.0 : double(connections.back().audio_bytes) / (2.0 * 16000);
        const double floor_ms = floor.ticker_ms;
        state.counters["cost_ms_per_audio_s"] = client_ms / audio_s;
        state.counters["floor_ms_per_audio_s"] = floor_ms / audio_s;
        state.counters["above_floor_ms_per_audio_s"] = (client_ms - floor_ms) / audio_s;
        state.counters["above_floor_per_floor"] = (client_ms - floor_ms) / floor_ms;
        state.counters["callbacks_ms_per_audio_s"] = times.ms / audio_s;
        state.counters["live_runtime_ms_per_audio_s"] = live_ms / audio_s;
        state.counters["other_ms_per_audio_s"] = (client_ms - times.ms - live_ms) / audio_s;
        state.counters["watcher_ms_per_audio_s"] = watcher_ms.load() / audio_s;
        state.counters["service_ms_per_audio_s"] = stand_in_ms / audio_s;
        state.counters["longest_callback_ms"] = times.longest_ms;
        state.counters["callbacks"] = double(times.count);
        state.counters["audio_s"] = audio_s;
        state.counters["sent_audio_s"] = sent_s;
        state.counters["wall_s"] = wall_s;
    }
    state.SetLabel(std::to_string(seconds) + " s of 48 kHz stereo at " + std::to_string(int(speed)) + "x, " +
                   (script.interim ? "words after every frame" : "words at commits only") +
                   (fresh ? ", fresh memory" : ", the last hold's chunks"));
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

void BM_TickFloor(benchmark::State& state) {
    const auto kind = Floor(state.range(0));
    for (auto _ : state) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        const auto run = run_tick_floor([&] { return std::chrono::steady_clock::now() < until; }, kind);
        state.counters["ms_per_s"] = run.ticker_ms / run.seconds;
        state.counters["answers_per_s"] = double(run.answers_read) / run.seconds;
    }
    state.SetLabel(kind == Floor::Bare ? "20 s of bare 40 ms ticks"
                   : kind == Floor::Send
                       ? "20 s of 40 ms ticks, each sending a frame over loopback TCP"
                       : "20 s of 40 ms ticks, each sending a frame over loopback TCP and reading a " +
                             std::to_string(words_message(6).size()) + "-byte words message");
}
// 0: bare, 1: sending, 2: sending and reading.
BENCHMARK(BM_TickFloor)->ArgName("floor")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
