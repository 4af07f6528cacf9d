// The program at rest on the tests' desktop (Xvfb, openbox, trayer, xcompmgr, a session bus with an
// accessibility bus and a keyring, a sound server whose microphone plays a second of speech), the
// real program signed in against the stand-in service's process, its settings window closed and the
// resting pill shown, nothing else happening: the processor time of the program and of each of its
// child processes (its web processes) over VEXO_BENCH_REST_SECONDS (30 by default), with the
// desktop's compositor and without it, before a dictation and after one with its sounds (the
// dictation keys held over the test application's entry, a line typed there; what the dictation
// still draws in the first 3 s after it, the pill folding and the words fading, printed apart); then the
// proportional set size (/proc/PID/smaps_rollup) of each of those processes at rest. Each figure is
// a share of one core, printed with the busiest threads of each process and the goal beside it,
// and with the wake-ups per second of every thread of every one of those processes (its voluntary
// and involuntary context switches; what a thread waking more often than the goal waits in, by its
// system call and kernel wait channel), on the desktop's two monitors and again with the right one
// taken away; asserts nothing. VEXO_BENCH_PROGRAM names another build's program (an earlier one, for a before
// and after); VEXO_BENCH_LOG=1 prints the program's log at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "desktop_journeys/signed_in_desk.hpp"
#include "desktop_support/x_session.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vexo;
using namespace vexo::desktoptest;
using namespace std::chrono_literals;
using gtktest::XSession;
using Clock = std::chrono::steady_clock;

constexpr const char* kWords = "Hello from the desk";
constexpr double kCpuGoalPercent = 1.0;
constexpr double kMemoryGoalMiB = 200.0;
// At rest no thread of the program or of its web processes wakes more often than this.
constexpr double kWakeGoalPerSecond = 1.0;
// Longer than the pill's fold and the words' fade and flight after a dictation.
constexpr std::chrono::seconds kTailWindow{3};

int rest_seconds() {
    const char* text = std::getenv("VEXO_BENCH_REST_SECONDS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 30;
}

// A task's name and its processor time so far (user and system, in clock ticks), from its stat
// file; none once it is gone. The name stands in brackets and may hold spaces and brackets itself.
struct TaskTime {
    std::string name;
    long long ticks = 0;
    long long switches = 0;  // context switches so far, voluntary and not (threads only)
};
std::optional<TaskTime> task_time(const fs::path& stat) {
    const std::string text = read_whole(stat).value_or("");
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    // After the name: state (3) ... utime (14), stime (15), counted from 1 with the pid.
    if (fields.size() < 13) return std::nullopt;
    TaskTime t;
    t.name = text.substr(open + 1, close - open - 1);
    t.ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
    return t;
}

// A thread's context switches so far, from its status file: every wake-up from a wait is one.
long long context_switches(const fs::path& status) {
    const std::string text = read_whole(status).value_or("");
    long long total = 0;
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"})
        if (const auto at = text.find(key); at != std::string::npos)
            total += std::strtoll(text.c_str() + at + std::strlen(key), nullptr, 10);
    return total;
}

// What a thread waits in now: its system call by name (x86-64 numbers of the waits a thread
// sleeps in) and the kernel function it sleeps in, or "running".
std::string waiting_in(const fs::path& task) {
    const std::string call = read_whole(task / "syscall").value_or("");
    const std::string channel = read_whole(task / "wchan").value_or("");
    if (call.rfind("running", 0) == 0) return "running";
    static const std::map<long, const char*> names = {
        {0, "read"}, {7, "poll"}, {23, "select"}, {35, "nanosleep"}, {45, "recvfrom"}, {47, "recvmsg"},
        {61, "wait4"}, {202, "futex"}, {230, "clock_nanosleep"}, {232, "epoll_wait"}, {270, "pselect6"},
        {271, "ppoll"}, {281, "epoll_pwait"}, {441, "epoll_pwait2"}};
    std::string out;
    if (!call.empty()) {
        const long number = std::strtol(call.c_str(), nullptr, 10);
        const auto it = names.find(number);
        out = it != names.end() ? it->second : "syscall " + std::to_string(number);
    }
    if (!channel.empty() && channel != "0") out += (out.empty() ? "" : " ") + ("(" + channel + ")");
    return out.empty() ? "?" : out;
}

// Each process's ticks and each of its threads' (by thread id), read at one moment.
struct Reading {
    std::map<pid_t, long long> process;
    std::map<pid_t, std::map<pid_t, TaskTime>> threads;
};
Reading read_times(const std::map<pid_t, std::string>& tree) {
    Reading r;
    for (const auto& [pid, name] : tree) {
        const fs::path proc = "/proc/" + std::to_string(pid);
        if (auto t = task_time(proc / "stat")) r.process[pid] = t->ticks;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(proc / "task", ec))
            if (auto t = task_time(task.path() / "stat")) {
                t->switches = context_switches(task.path() / "status");
                r.threads[pid][std::stoi(task.path().filename())] = *t;
            }
    }
    return r;
}

// The processor time of the program and its processes over `window` (at rest unless `goal` says
// otherwise), each as a share of one core, printed with each process's three busiest threads, and
// the wake-ups per second of every thread of each (those that woke one by one, busiest first, with
// what the ones above the goal wait in; the rest by name); the counters carry the figures
// (`prefix`total_pct, `prefix`program_pct, `prefix`web_pct, `prefix`most_wakes_per_s).
void measure_cpu(benchmark::State& state, pid_t program, const std::string& prefix, const std::string& title,
                 std::chrono::seconds window = std::chrono::seconds(rest_seconds()), std::string goal = {}) {
    const bool at_rest = goal.empty();
    if (at_rest) goal = "goal <= " + std::to_string(static_cast<int>(kCpuGoalPercent)) + "%";
    const auto tree = program_processes(program);
    const Reading before = read_times(tree);
    const auto began = Clock::now();
    std::this_thread::sleep_for(window);
    const Reading after = read_times(tree);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto percent = [&](long long ticks) { return 100.0 * static_cast<double>(ticks) / tick / seconds; };
    double total = 0, others = 0, most_wakes = 0;
    std::string lines, wake_lines;
    for (const auto& [pid, name] : tree) {
        if (!before.process.contains(pid) || !after.process.contains(pid)) continue;
        const double share = percent(after.process.at(pid) - before.process.at(pid));
        total += share;
        if (pid != program) others += share;
        char line[200];
        std::snprintf(line, sizeof line, "    %-22s %7d %6.2f%%", name.c_str(), pid, share);
        lines += line;
        struct ThreadFigures {
            long long ticks, switches;
            pid_t tid;
            std::string name;
        };
        std::vector<ThreadFigures> threads;
        if (after.threads.contains(pid))
            for (const auto& [tid, t] : after.threads.at(pid)) {
                // A thread that began during the window counts from nothing.
                TaskTime was;
                if (before.threads.contains(pid) && before.threads.at(pid).contains(tid)) was = before.threads.at(pid).at(tid);
                threads.push_back({t.ticks - was.ticks, t.switches - was.switches, tid, t.name});
            }
        std::sort(threads.begin(), threads.end(), [](const auto& x, const auto& y) { return x.ticks > y.ticks; });
        for (std::size_t i = 0; i < threads.size() && i < 3 && threads[i].ticks > 0; ++i) {
            std::snprintf(line, sizeof line, "%s %s %.2f%%", i ? "," : "  busiest:", threads[i].name.c_str(),
                          percent(threads[i].ticks));
            lines += line;
        }
        lines += "\n";

        std::sort(threads.begin(), threads.end(), [](const auto& x, const auto& y) { return x.switches > y.switches; });
        long long process_switches = 0;
        for (const auto& t : threads) process_switches += t.switches;
        std::snprintf(line, sizeof line, "    %-22s %7d %7.1f wake-ups/s in %zu threads\n", name.c_str(), pid,
                      static_cast<double>(process_switches) / seconds, threads.size());
        wake_lines += line;
        std::map<std::string, int> quiet;  // by name, how many
        for (const auto& t : threads) {
            const double rate = static_cast<double>(t.switches) / seconds;
            most_wakes = std::max(most_wakes, rate);
            if (t.switches == 0) {
                ++quiet[t.name];
                continue;
            }
            const fs::path task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(t.tid);
            std::snprintf(line, sizeof line, "        %-18s %7d %7.2f/s %6.2f%%%s%s\n", t.name.c_str(), t.tid, rate,
                          percent(t.ticks), rate > kWakeGoalPerSecond ? "  waits in " : "",
                          rate > kWakeGoalPerSecond ? waiting_in(task).c_str() : "");
            wake_lines += line;
        }
        if (!quiet.empty()) {
            wake_lines += "        never woke:";
            for (const auto& [quiet_name, n] : quiet)
                wake_lines += " " + quiet_name + (n > 1 ? " x" + std::to_string(n) : "") + ",";
            wake_lines.back() = '\n';
        }
    }
    std::printf("%s: %.2f%% of one core over %.0f s (%s), load %s\n%s", title.c_str(), total, seconds, goal.c_str(),
                bench_load().c_str(), lines.c_str());
    std::printf("  wake-ups per second of each thread: most %.2f/s (%s)\n%s", most_wakes,
                at_rest ? "goal: no thread above 1/s" : "no goal: the screen still changes", wake_lines.c_str());
    std::fflush(stdout);
    state.counters[prefix + "total_pct"] = total;
    state.counters[prefix + "program_pct"] = total - others;
    state.counters[prefix + "web_pct"] = others;
    state.counters[prefix + "most_wakes_per_s"] = most_wakes;
}

// The proportional set size of the program and of each process under it, printed beside the goal.
void measure_memory(benchmark::State& state, pid_t program, const std::string& prefix, const std::string& title) {
    double total = 0;
    std::string lines;
    for (const auto& [pid, name] : program_processes(program)) {
        const long pss = process_memory(pid).pss;
        if (pss == 0) continue;  // gone meanwhile, or not readable
        const double mib = static_cast<double>(pss) / 1024.0;
        total += mib;
        char line[120];
        std::snprintf(line, sizeof line, "    %-22s %7d %7.1f MiB\n", name.c_str(), pid, mib);
        lines += line;
        state.counters[prefix + (pid == program ? std::string("program") : name) + "_MiB"] += mib;
    }
    std::printf("memory %s (proportional set size): %.1f MiB (goal <= %.0f MiB)\n%s", title.c_str(), total,
                kMemoryGoalMiB, lines.c_str());
    std::fflush(stdout);
    state.counters[prefix + "total_MiB"] = total;
}

void screenshot(const std::string& name) {
    const auto folder = testsupport::build_dir() / "screenshots";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    XSession::get().screenshot(folder / (name + ".png"));
}

void BM_RestCpuAndMemory(benchmark::State& state) {
    for (auto _ : state) {
        SignedInDesk desk;
        if (!desk.start(kWords, "Rest bench")) return state.SkipWithError(desk.why.c_str());
        auto& session = XSession::get();
        // The start's own work (pages loading, the account read, the tray drawn) ends first.
        std::this_thread::sleep_for(3s);
        screenshot("desktop-rest-bench-resting");
        const pid_t pid = desk.program->pid();
        measure_memory(state, pid, "before_", "at rest before a dictation");
        measure_cpu(state, pid, "before_on_", "at rest before a dictation, two monitors, compositor on");
        if (!session.set_compositor(false)) return state.SkipWithError("the compositor could not be ended");
        measure_cpu(state, pid, "before_off_", "at rest before a dictation, two monitors, compositor off");
        if (!session.set_compositor(true)) return state.SkipWithError("the compositor could not be started again");
        // One monitor: the program and GTK take the change (a pill placed again, screens read
        // again) before the figures count.
        if (!session.set_right_monitor(false)) return state.SkipWithError("the right monitor could not be taken away");
        std::this_thread::sleep_for(3s);
        screenshot("desktop-rest-bench-one-monitor");
        measure_cpu(state, pid, "one_monitor_on_", "at rest before a dictation, one monitor, compositor on");
        if (!session.set_right_monitor(true)) return state.SkipWithError("the right monitor could not be shown again");
        std::this_thread::sleep_for(3s);
        // Not waiting for the pill to fold: the tail below measures it.
        if (!desk.dictate_until_typed() || !desk.resting()) return state.SkipWithError(desk.why.c_str());
        screenshot("desktop-rest-bench-after-dictation");
        // What the dictation still draws once the resting pill is back (the pill folding, the
        // words fading at the caret) is its own cost, not the rest's: printed apart, before it.
        measure_cpu(state, pid, "tail_on_", "the dictation's last drawing, compositor on", kTailWindow,
                    "no goal: the screen still changes");
        measure_cpu(state, pid, "after_on_", "at rest after a dictation with its sounds, two monitors, compositor on");
        if (!session.set_compositor(false)) return state.SkipWithError("the compositor could not be ended");
        measure_cpu(state, pid, "after_off_", "at rest after a dictation with its sounds, two monitors, compositor off");
        if (!session.set_compositor(true)) return state.SkipWithError("the compositor could not be started again");
        measure_memory(state, pid, "after_", "at rest after a dictation");
        if (std::getenv("VEXO_BENCH_LOG")) std::fprintf(stderr, "%s\n", desk.program->log().c_str());
        state.SetLabel("load " + bench_load());
    }
}
BENCHMARK(BM_RestCpuAndMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
