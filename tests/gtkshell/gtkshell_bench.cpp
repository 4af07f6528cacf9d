// The desktop window shell on a desktop of its own (Xvfb, openbox, trayer, as the shell's tests
// have): the start to the pill page's ready report, the resident memory of this process and its
// web processes with the pill and the tray panel made and idle, and a command's round trip
// through the bridge. Prints figures; never fails on them.
// VEXO_BENCH_IDLE_SECONDS sets the idle window before memory is read (5 s by default).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/router.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "context/app_context.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/sim_platform.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/tray_window.hpp"
#include "desktop_support/x_session.hpp"

namespace vexo::platform::gtk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The calls the pages made, each with the time it reached the router.
class Calls {
public:
    void add(const std::string& name, const Json& args) {
        {
            std::lock_guard g(lock_);
            seen_.push_back({name, args, Clock::now()});
        }
        changed_.notify_all();
    }
    // The time of the first call named `name` whose "action" is `action` (any when empty).
    std::optional<Clock::time_point> wait(const std::string& name, const std::string& action = {},
                                          std::size_t count = 1) {
        std::unique_lock g(lock_);
        std::optional<Clock::time_point> at;
        changed_.wait_for(g, 60s, [&] {
            std::size_t n = 0;
            for (const auto& s : seen_)
                if (s.name == name && (action.empty() || s.args.value("action", "") == action) && ++n == count) {
                    at = s.at;
                    return true;
                }
            return false;
        });
        return at;
    }
    std::vector<Clock::time_point> times(const std::string& name, const std::string& action) {
        std::lock_guard g(lock_);
        std::vector<Clock::time_point> out;
        for (const auto& s : seen_)
            if (s.name == name && s.args.value("action", "") == action) out.push_back(s.at);
        return out;
    }

private:
    struct Seen {
        std::string name;
        Json args;
        Clock::time_point at;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// A built shell whose router answers every call with its arguments; null when the desktop or the
// shell could not be made (the benchmark then ends with the reason).
std::shared_ptr<AppHandle> build_shell(benchmark::State& state, Calls& calls) {
    testsupport::sim_platform();  // the pill reads the simulated desktop's cursor
    if (gtktest::XSession::get().display().empty()) {
        state.SkipWithError("the test desktop could not be started");
        return nullptr;
    }
    static platform::sim::SimSystem system;
    auto builder = make_gtk_shell({"gtkshell_bench"})->builder();
    builder->command_handler([&calls](AppHandle&, CommandCall call, CommandReply reply) {
        calls.add(call.name, call.args);
        reply(call.args);
    });
    auto built = builder->build(shell_config(build_app_context(system, program_router().page_commands())));
    if (!built) {
        state.SkipWithError(built.error().c_str());
        return nullptr;
    }
    return *built;
}

// Runs the shell's event loop on this thread while `scenario` runs on another; the loop ends
// with the scenario.
void drive(AppHandle& app, const std::function<void()>& scenario) {
    std::thread driver([&] {
        scenario();
        app.request_exit(0);
    });
    app.run();
    driver.join();
}

std::shared_ptr<Window> make_pill(AppHandle& app) {
    return app.run_on_main([&] { return surfaces::ensure_pill_window(app); });
}

void finish(std::shared_ptr<AppHandle>& app) {
    surfaces::reset_pill_for_tests();
    surfaces::tray_panel_made = false;
    app.reset();
}

// From the shell's build (the embedded context included) to the pill page's "ready" through the
// bridge. The first round also starts GTK; later rounds each start a fresh web process.
void BM_StartToPillReady(benchmark::State& state) {
    for (auto _ : state) {
        Calls calls;
        const auto started = Clock::now();
        auto app = build_shell(state, calls);
        const auto built = Clock::now();
        if (!app) return;
        std::optional<Clock::time_point> ready;
        drive(*app, [&] {
            if (make_pill(*app)) ready = calls.wait("dictation_action", "ready");
        });
        finish(app);
        if (!ready) {
            state.SkipWithError("the pill page never reported ready");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*ready - started).count());
        state.counters["built_ms"] += std::chrono::duration<double, std::milli>(built - started).count();
    }
    state.counters["built_ms"] /= static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToPillReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A /proc file's text; empty once the process is gone.
std::string read_file(const fs::path& path) { return read_whole(path).value_or(""); }

// A number after `key` in a /proc status text ("VmRSS:\t  1234 kB").
long status_number(const std::string& text, const std::string& key) {
    auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// This process's web processes: its children named WebKit* (the test desktop's Xvfb, window
// manager and tray host are children too, and are not the program's).
std::vector<std::pair<pid_t, std::string>> web_processes() {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto status = read_file(entry.path() / "status");
        if (status_number(status, "PPid:") != ::getpid()) continue;
        auto at = status.find("Name:\t");
        if (at == std::string::npos || status.compare(at + 6, 6, "WebKit") != 0) continue;
        out.emplace_back(std::stoi(name), status.substr(at + 6, status.find('\n', at) - at - 6));
    }
    return out;
}

long rss_kib(pid_t pid) { return status_number(read_file("/proc/" + std::to_string(pid) + "/status"), "VmRSS:"); }

void BM_IdleMemoryWithPillAndTrayPanel(benchmark::State& state) {
    const int idle_seconds = [] {
        const char* text = std::getenv("VEXO_BENCH_IDLE_SECONDS");
        return text ? std::atoi(text) : 5;
    }();
    for (auto _ : state) {
        Calls calls;
        auto app = build_shell(state, calls);
        if (!app) return;
        bool made = false;
        long own = 0, web = 0;
        std::string names;
        drive(*app, [&] {
            auto pill = make_pill(*app);
            auto panel = app->run_on_main([&] { return surfaces::make_tray_panel(*app); });
            if (!pill || !panel || !calls.wait("dictation_action", "ready")) return;
            made = true;
            // Idle: nothing asks anything of the shell for a while.
            std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
            own = rss_kib(::getpid());
            for (const auto& [pid, name] : web_processes()) {
                web += rss_kib(pid);
                names += (names.empty() ? "" : " ") + name;
            }
        });
        finish(app);
        if (!made) {
            state.SkipWithError("the pill or the tray panel could not be made");
            return;
        }
        state.counters["program_MiB"] = static_cast<double>(own) / 1024.0;
        state.counters["web_MiB"] = static_cast<double>(web) / 1024.0;
        state.counters["total_MiB"] = static_cast<double>(own + web) / 1024.0;
        state.SetLabel(names);
    }
}
BENCHMARK(BM_IdleMemoryWithPillAndTrayPanel)->Unit(benchmark::kMillisecond)->Iterations(1);

// The pill page calls its own command 1000 times (with an action the bench's router echoes), each call once the previous answer has come back: the
// time between two arrivals at the router is one whole round trip (page, bridge, router, answer,
// the page's promise). The median of them is the figure.
void BM_CommandRoundTrip(benchmark::State& state) {
    constexpr int kCalls = 1000;
    for (auto _ : state) {
        Calls calls;
        auto app = build_shell(state, calls);
        if (!app) return;
        std::vector<Clock::time_point> arrivals;
        drive(*app, [&] {
            auto pill = make_pill(*app);
            if (!pill || !calls.wait("dictation_action", "ready")) return;
            (void)pill->eval("(async () => { for (let i = 0; i < " + std::to_string(kCalls) +
                             "; ++i) await window.__VEXO_IPC__.invoke('dictation_action', { action: 'echo', i }); })();");
            if (calls.wait("dictation_action", "echo", kCalls)) arrivals = calls.times("dictation_action", "echo");
        });
        finish(app);
        if (arrivals.size() < static_cast<std::size_t>(kCalls)) {
            state.SkipWithError("the page's calls did not all arrive");
            return;
        }
        std::vector<double> trips;
        for (std::size_t i = 1; i < arrivals.size(); ++i)
            trips.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
        std::sort(trips.begin(), trips.end());
        state.SetIterationTime(trips[trips.size() / 2] / 1e6);
        state.counters["p90_us"] = trips[trips.size() * 9 / 10];
        state.counters["max_us"] = trips.back();
    }
}
BENCHMARK(BM_CommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace
}  // namespace vexo::platform::gtk
