// The built program from its start to its ready line on the simulated desktop, then its resident
// memory and wake-ups per second while it sits idle. Prints figures; never fails on them.
// VEXO_BENCH_IDLE_SECONDS sets the idle window (30 s by default).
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vexo-dictation"; }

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
        fs::create_directories(profile / "local");
        fs::create_directories(profile / "roaming");
        const auto log = profile / "local" / "Vexo Dictation" / "logs" / "vexo-dictation.log";

        const auto started = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("LOCALAPPDATA", (profile / "local").c_str(), 1);
            ::setenv("APPDATA", (profile / "roaming").c_str(), 1);
            const auto exe = program_path();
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

BENCHMARK_MAIN();
