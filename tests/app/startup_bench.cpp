// The program from its start to its ready line on the simulated desktop, then its resident memory
// and wake-ups per second while it sits idle. Prints figures; never fails on them.
// VEXO_BENCH_IDLE_SECONDS sets the idle window (30 s by default).
//
// The program is this benchmark run again as a child: the program's own start-up on the stand-in
// bundle built here, since the real executable needs a desktop session for its normal mode.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "platform/platform.hpp"
#include "platform/sim/process_platform.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"

namespace {

// Set in the child: it runs the program instead of the benchmark.
constexpr const char* program_child_env = "VEXO_START_BENCH_PROGRAM";

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program's start on the stand-in desktop, as the real executable starts it on a desktop.
[[noreturn]] void run_program(int argc, char** argv) {
    auto* system = vexo::platform::sim::SimSystem::from_process(argc, argv).release();
    auto bundle = vexo::platform::sim::process_platform_bundle(system, new vexo::platform::sim::SimShell());
    if (auto installed = vexo::platform::install_platform(bundle); !installed) vexo::fatal_stop(installed.error());
    vexo::end_process(vexo::run());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A number after `key` in a /proc status text ("VmRSS:\t  1234 kB").
long status_number(const std::string& text, const std::string& key) {
    auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// Context switches of every thread of the process: each one is a wake-up.
long wake_ups(pid_t pid) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        auto status = read_file(task.path() / "status");
        total += status_number(status, "voluntary_ctxt_switches:") + status_number(status, "nonvoluntary_ctxt_switches:");
    }
    return total;
}

void BM_StartToReadyThenIdle(benchmark::State& state) {
    const auto idle_seconds = [] {
        const char* text = std::getenv("VEXO_BENCH_IDLE_SECONDS");
        return text ? std::atoi(text) : 30;
    }();
    for (auto _ : state) {
        const fs::path profile = fs::temp_directory_path() / ("vexo-start-bench-" + std::to_string(::getpid()));
        fs::remove_all(profile);
        fs::create_directories(profile / "state");
        fs::create_directories(profile / "config");
        const auto log = profile / "state" / "Vexo Dictation" / "logs" / "vexo-dictation.log";

        const auto started = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::unsetenv("LOCALAPPDATA");
            ::unsetenv("APPDATA");
            ::setenv("HOME", profile.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (profile / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (profile / "state").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (profile / "cache").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (profile / "config").c_str(), 1);
            ::setenv(program_child_env, "1", 1);
            const auto exe = fs::read_symlink("/proc/self/exe");
            ::execl(exe.c_str(), exe.c_str(), "--autostart", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        // Polled: the program has no other way to tell an outside process it is ready.
        while (read_file(log).find("[app] ready: ") == std::string::npos) {
            if (Clock::now() - started > std::chrono::seconds(30)) {
                state.SkipWithError("the program did not log its ready line within 30 s");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();

        const long before = wake_ups(pid);
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const long after = wake_ups(pid);
        const auto status = read_file(fs::path("/proc") / std::to_string(pid) / "status");

        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        fs::remove_all(profile);

        state.counters["ready_ms"] = ready_ms;
        state.counters["rss_kib"] = static_cast<double>(status_number(status, "VmRSS:"));
        state.counters["threads"] = static_cast<double>(status_number(status, "Threads:"));
        state.counters["idle_wakeups_per_s"] = idle_seconds > 0 ? double(after - before) / idle_seconds : 0.0;
    }
}
BENCHMARK(BM_StartToReadyThenIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(program_child_env)) run_program(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
