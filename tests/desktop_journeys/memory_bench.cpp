// What dictations leave behind in memory, on the tests' desktop (Xvfb, openbox, trayer, xcompmgr,
// a session bus with an accessibility bus and a keyring, a sound server whose microphone plays a
// second of speech): the real program signed in against the stand-in service's process, its
// settings window closed and the resting pill shown. The proportional set size
// (/proc/PID/smaps_rollup; its anonymous part beside it) of the program and of each process under
// it (its web and network processes) at rest, then after 1, 10 and 100 dictations with their
// sounds (VEXO_BENCH_DICTATIONS sets the last), each read once the program has been left alone for
// VEXO_BENCH_SETTLE_SECONDS (10 by default), printed beside the goal: within 5 MiB of the figure at
// rest after any number of dictations. Asserts nothing. VEXO_BENCH_PROGRAM names another build's
// program (an earlier one, for a before and after); VEXO_BENCH_LOG=1 prints the program's log;
// VEXO_BENCH_SMAPS=DIR keeps each process's /proc/PID/smaps of each reading in DIR (which mappings
// grew).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop_journeys/signed_in_desk.hpp"

namespace {

using namespace vexo::desktoptest;

constexpr const char* kWords = "Hello from the desk";
constexpr double kGoalMiB = 5.0;

int env_number(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : otherwise;
}

// One reading of every process, with what it was read after.
struct Reading {
    std::string when;
    std::map<pid_t, ProcessMemory> processes;
    long total() const {
        long sum = 0;
        for (const auto& [pid, m] : processes) sum += m.pss;
        return sum;
    }
};

Reading read_all(pid_t program, const std::string& when, std::map<pid_t, std::string>& names) {
    Reading r{when, {}};
    const char* keep = std::getenv("VEXO_BENCH_SMAPS");
    for (const auto& [pid, name] : program_processes(program)) {
        const ProcessMemory m = process_memory(pid);
        if (m.pss == 0) continue;  // gone meanwhile, or not readable
        r.processes[pid] = m;
        names[pid] = name;
        if (keep && *keep) {
            const auto smaps = vexo::read_whole("/proc/" + std::to_string(pid) + "/smaps").value_or("");
            std::string file = std::to_string(pid) + " " + when + ".smaps";
            std::replace(file.begin(), file.end(), ' ', '-');
            (void)vexo::write_whole(std::filesystem::path(keep) / file, smaps);
        }
    }
    return r;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The readings side by side, a process a row, with each reading's growth over the first and the
// goal under them.
void print_table(const std::vector<Reading>& readings, const std::map<pid_t, std::string>& names, pid_t program,
                 const std::string& loads) {
    std::printf("memory of the program and its processes, proportional set size in MiB (anonymous part in brackets); "
                "load %s\n%-24s", loads.c_str(), "");
    for (const auto& r : readings) std::printf(" %20s", r.when.c_str());
    std::printf("\n");
    for (const auto& [pid, name] : names) {
        const std::string label = (pid == program ? std::string("program ") : "") + name + " " + std::to_string(pid);
        std::printf("%-24s", label.c_str());
        for (const auto& r : readings) {
            const auto it = r.processes.find(pid);
            if (it == r.processes.end()) {
                std::printf(" %20s", "-");
                continue;
            }
            char cell[40];
            std::snprintf(cell, sizeof cell, "%.1f (%.1f)", mib(it->second.pss), mib(it->second.anon));
            std::printf(" %20s", cell);
        }
        std::printf("\n");
    }
    std::printf("%-24s", "all");
    for (const auto& r : readings) std::printf(" %20.1f", mib(r.total()));
    std::printf("\n%-24s", "growth since at rest");
    for (const auto& r : readings) std::printf(" %+20.1f", mib(r.total() - readings.front().total()));
    std::printf("\n(goal: every growth since at rest <= %.0f MiB)\n", kGoalMiB);
    std::fflush(stdout);
}

void BM_MemoryAfterDictations(benchmark::State& state) {
    const auto settle = std::chrono::seconds(env_number("VEXO_BENCH_SETTLE_SECONDS", 10));
    const int last = env_number("VEXO_BENCH_DICTATIONS", 100);
    std::set<int> read_after{1, 10, last};
    for (auto _ : state) {
        SignedInDesk desk;
        if (!desk.start(kWords, "Memory bench")) return state.SkipWithError(desk.why.c_str());
        const pid_t program = desk.program->pid();
        std::map<pid_t, std::string> names;
        std::vector<Reading> readings;
        std::string loads;
        auto take = [&](const std::string& when) {
            std::this_thread::sleep_for(settle);
            readings.push_back(read_all(program, when, names));
            loads += (loads.empty() ? "" : ", ") + bench_load();
            state.counters[when == "at rest" ? "rest_MiB" : "after_" + when.substr(6) + "_MiB"] =
                mib(readings.back().total());
        };
        take("at rest");
        for (int done = 1; done <= last; ++done) {
            if (!desk.dictate()) {
                print_table(readings, names, program, loads);
                return state.SkipWithError(("dictation " + std::to_string(done) + ": " + desk.why).c_str());
            }
            if (read_after.contains(done)) take("after " + std::to_string(done));
        }
        print_table(readings, names, program, loads);
        if (std::getenv("VEXO_BENCH_LOG")) std::fprintf(stderr, "%s\n", desk.program->log().c_str());
        state.SetLabel("load " + bench_load());
    }
}
BENCHMARK(BM_MemoryAfterDictations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
