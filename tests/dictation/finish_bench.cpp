// From key release to the words in the simulated edit, with the stand-in service answering at
// once, beside a bare WebSocket round trip to the same service. Prints the whole time and the
// client's own share (the whole less the fixed 60 ms pause after release); asserts nothing.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "desk_fixture.hpp"
#include "base/websocket.hpp"
#include "devservice/devservice.hpp"
#include "devservice/speech_socket.hpp"
#include "dictation/finish.hpp"
#include "dictation/dictation.hpp"
#include "dictation/live_protocol.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/live_ports.hpp"

using namespace vexo;
using namespace std::chrono_literals;

namespace {

// Sorts its own copy and returns the upper middle for an even count: {4, 1, 3, 2} sorts to {1, 2,
// 3, 4} and index 4/2 = 2 gives 3; no values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One commit answered by the service: sent text to received text, on a socket already ready.
Task<std::vector<double>> ws_round_trips(std::string url, int count) {
    std::vector<double> out;
    // A failed connect returns no timings, so the round-trip median comes out as 0.
    auto connected = co_await WsClient::connect(url, "Bearer tok", 5s);
    if (!connected) co_return out;
    auto socket = *connected;
    // Each call gives a fresh two seconds from now, so every wait below has its own limit.
    auto deadline = [] { return std::chrono::steady_clock::now() + 2s; };
    // The first event is awaited before any clock starts, so the socket's opening message is not
    // part of a round trip.
    auto ready = co_await socket->next_event_until(deadline());
    if (!ready) co_return out;
    for (int i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        (void)co_await socket->send_text(R"({"type":"vexo.commit"})", 1s);
        auto answer = co_await socket->next_event_until(deadline());
        // A timeout or a non-text event ends the loop early, leaving fewer than `count` timings.
        if (!answer || answer->kind != WsEvent::Kind::Text) break;
        out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    socket->close_now();
    co_return out;
}

void BM_ReleaseToTypedWords(benchmark::State& state) {
    devservice::DevService service;
    // With no service there is nothing to time, so the run is marked skipped before any hold.
    if (!service.start()) return state.SkipWithError("the stand-in service did not start");
    devservice::SpeechScript script;
    script.words = {"Bench words here."};  // short enough to be typed, not pasted
    script.interim = false;
    script.words.resize(200, "");  // every bare round trip's commit gets an answer
    devservice::speech_socket(service).set_scripts({script});
    auto live = LiveSessions::create(testsupport::live_ports_without_language("tok"));

    vexo::testing::Desk desk;
    auto window = desk.app("notepad.exe");
    std::chrono::steady_clock::time_point typed_at;
    FinishPorts deps;
    // The stamp is taken after `deliver_text` returns, so the measured time includes the typing
    // itself.
    deps.deliver = [&](std::optional<TargetWindow> target, std::string_view text, FocusField field, UnheldWords unheld) {
        auto answer = desk.delivery->deliver_text(target, text, field, unheld);
        typed_at = std::chrono::steady_clock::now();
        return answer;
    };
    deps.record_to_history = [](std::string_view) { return Result<void>(); };
    deps.focused_field = [&] { return desk.delivery->focused_field(); };
    auto dictation = Dictation::create(DictationPorts{.finish = deps, .live = live});
    auto& flags = *dictation->flags;
    auto clip = platform::sim::generate_speech_like(16000, {0.1, 0.4, 0.1});

    std::vector<double> whole;
    for (auto _ : state) {
        // Opening the session and streaming the clip happen outside the benchmark's own timing;
        // only the finish is timed.
        state.PauseTiming();
        auto session = live->open_live_session(service.base_url(), kDesktopDictation);
        while (!session->ready.load()) std::this_thread::sleep_for(1ms);
        auto buffer = std::make_shared<CaptureBuffer>();
        buffer->rate = 16000;
        buffer->samples.append(clip);
        session->attach(CaptureAudioSource{buffer}, [](const std::string&, bool) {});
        // Released once the socket has sent the whole clip.
        while (true) {
            auto connections = devservice::speech_socket(service).connections();
            // The service counts bytes, two per sample, so a 1000-sample clip is fully sent at
            // 2000 bytes.
            if (!connections.empty() && connections.back().audio_bytes >= clip.size() * 2) break;
            std::this_thread::sleep_for(1ms);
        }
        // Each hold gets its own stop channel; the receiving end is not used here.
        auto [stop, receiver] = capture_stop_channel();
        Hold hold{desk.target(window), std::move(stop), std::chrono::steady_clock::now(), buffer,
                  ++flags.hold_number, session};
        // Marks words as pending, as a real hold would before its release.
        flags.words_pending = true;
        state.ResumeTiming();
        // The release instant is taken after timing resumes, so the wait for the finish starts
        // from here.
        const auto released = std::chrono::steady_clock::now();
        // Blocks until the hold's finish has run, which includes the delivery that sets
        // `typed_at`.
        finish_runtime().block_on(finish_hold(dictation->finish, std::move(hold), 600, true));
        whole.push_back(std::chrono::duration<double, std::milli>(typed_at - released).count());
    }

    // Any value of this variable prints the captured log lines to stderr.
    if (std::getenv("FINISH_BENCH_LOG"))
        for (auto& line : desk.log.lines()) std::fprintf(stderr, "%s", line.c_str());
    auto url = live_socket_url(service.base_url(), kDesktopDictation, std::nullopt);
    auto trips = block_on(ws_round_trips(url, 50));
    // The pause comes from the finish's own timings; with a 75 ms whole median and a 60 ms pause
    // the client's share is 15 ms.
    const double pause_ms = double(dictation->finish->finish_timings().release_pause.count());
    state.counters["release_to_text_median_ms"] = median(whole);
    state.counters["client_share_median_ms"] = median(whole) - pause_ms;
    state.counters["ws_round_trip_median_ms"] = median(trips);
    // Counts the holds that were timed, one per iteration.
    state.counters["holds"] = double(whole.size());
    service.stop();
}
// Runs exactly 60 holds and reports times in milliseconds.
BENCHMARK(BM_ReleaseToTypedWords)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
