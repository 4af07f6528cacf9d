// The desktop window shell on a desktop of its own (Xvfb, openbox, trayer, as the shell's tests
// have): the start to the pill page's ready report, the memory of this process and its web
// processes with the pill and the tray panel made and idle, and a command's round trip through
// the bridge; then the whole program (vexo-dictation-local, started as at login) on that desktop:
// its start to "[app] ready" in its log, its idle memory and each of its web processes', and the
// dictation keys held 50 times to the first frame of the listening bar; last, what the screen shows
// of the listening bar's opening in the program signed in with its resting pill, quiet and with a
// busy loop on every core.
// Memory is the proportional set size (/proc/PID/smaps_rollup): pages shared between the program
// and its web processes count once; run as root, the bench also prints it as if they ran alone
// (alone_*: pages shared with other programs on the machine count whole). Prints figures; never fails on them.
// VEXO_BENCH_IDLE_SECONDS sets the idle window before memory is read (5 s by default for the
// shell, 20 s for the program). Start and the first holds are measured cold as well as warm: cold
// is the first run after the system's page cache was dropped (as after a reboot; where the bench
// may not drop it, the first run of a new person's session: an empty home and cache folder), warm
// the same person's later starts. The live path's cost per second of audio, beside the machine's
// floor, is printed by live_hold_bench. The figures the program is held to are printed beside
// their goals; VEXO_BENCH_LOG=1 prints the program's log of the holds' benchmarks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "app/router.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "context/app_context.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/sim_platform.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/tray_window.hpp"
#include "desktop_support/bench_desk.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/pill_opening.hpp"
#include "desktop_support/sound_server.hpp"
#include "desktop_support/x_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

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
    auto built = builder->build(shell_config(build_app_context(system, ProgramRouter::create().value()->page_commands())));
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

std::shared_ptr<Window> make_pill(AppHandle& app, surfaces::Pill& pill) {
    return app.run_on_main([&] { return pill.ensure_window(app); });
}

void finish(std::shared_ptr<AppHandle>& app) {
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
        const auto pill = surfaces::Pill::create(std::make_shared<DictationFlags>(), testsupport::sim_platform().facilities());
        drive(*app, [&] {
            if (make_pill(*app, *pill)) ready = calls.wait("dictation_action", "ready");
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

// The web processes of `root`: its descendants named WebKit* (the test desktop's Xvfb, window
// manager and tray host are this process's children too, and are not the shell's; a sandbox may
// stand between a web process and the program).
std::vector<std::pair<pid_t, std::string>> web_processes(pid_t root) {
    std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> parent, name
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const auto status = read_file(entry.path() / "status");
        auto at = status.find("Name:\t");
        if (at == std::string::npos) continue;
        all[std::stoi(name)] = {static_cast<pid_t>(status_number(status, "PPid:")),
                                status.substr(at + 6, status.find('\n', at) - at - 6)};
    }
    auto descends = [&](pid_t pid) {
        for (int depth = 0; depth < 8 && pid > 1; ++depth) {
            auto it = all.find(pid);
            if (it == all.end()) return false;
            pid = it->second.first;
            if (pid == root) return true;
        }
        return false;
    };
    std::vector<std::pair<pid_t, std::string>> out;
    for (const auto& [pid, parent_name] : all)
        if (parent_name.second.starts_with("WebKit") && descends(pid)) out.emplace_back(pid, parent_name.second);
    return out;
}

// Proportional set size: each page shared with other processes counts by its share.
long pss_kib(pid_t pid) { return status_number(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"), "Pss:"); }

int idle_seconds(int otherwise) {
    const char* text = std::getenv("VEXO_BENCH_IDLE_SECONDS");
    return text ? std::atoi(text) : otherwise;
}

void BM_IdleMemoryWithPillAndTrayPanel(benchmark::State& state) {
    for (auto _ : state) {
        Calls calls;
        auto app = build_shell(state, calls);
        if (!app) return;
        bool made = false;
        long own = 0, web = 0;
        std::string names;
        const auto pill_object = surfaces::Pill::create(std::make_shared<DictationFlags>(), testsupport::sim_platform().facilities());
        surfaces::TrayPorts panel_ports;
        panel_ports.dictation_flags = std::make_shared<DictationFlags>();
        panel_ports.facilities = testsupport::sim_platform().facilities();
        const auto panel_object = surfaces::TrayPanel::create(std::move(panel_ports));
        drive(*app, [&] {
            auto pill = make_pill(*app, *pill_object);
            auto panel = app->run_on_main([&] { return panel_object->make(*app); });
            if (!pill || !panel || !calls.wait("dictation_action", "ready")) return;
            made = true;
            // Idle: nothing asks anything of the shell for a while.
            std::this_thread::sleep_for(std::chrono::seconds(idle_seconds(5)));
            own = pss_kib(::getpid());
            for (const auto& [pid, name] : web_processes(::getpid())) {
                web += pss_kib(pid);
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
        const auto pill_object = surfaces::Pill::create(std::make_shared<DictationFlags>(), testsupport::sim_platform().facilities());
        drive(*app, [&] {
            auto pill = make_pill(*app, *pill_object);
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

// ------------------------------------------------------------------------------------------------
// The whole program on the test desktop

// The program started as at login (no settings window), or as a person starts it (the settings
// window opens), in a profile of its own (or in `home`, a person's home kept across runs), with a
// sound server whose one microphone hears a quiet room; ended by its id. VEXO_BENCH_PROGRAM names
// another build's program to measure (an earlier one, for a before and after).
class ProgramRun {
public:
    explicit ProgramRun(benchmark::State& state, bool at_login = true, std::optional<fs::path> home = {}) {
        auto& session = gtktest::XSession::get();
        if (session.display().empty()) {
            state.SkipWithError("the test desktop could not be started");
            return;
        }
        fs::create_directories(dir_.path() / "sound");
        auto server = desktoptest::SoundServer::start(dir_.path() / "sound");
        if (!server) {
            state.SkipWithError(("no sound server: " + server.error()).c_str());
            return;
        }
        sound_ = std::move(*server);
        auto mic = sound_->add_microphone({"bench_mic", "Bench microphone", 48000, 1});
        if (!mic || !sound_->set_default_source("bench_mic")) {
            state.SkipWithError("the sound server's microphone could not be made");
            return;
        }
        mic_ = *mic;
        const auto runtime = dir_.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        home_ = home.value_or(dir_.path() / "home");
        const fs::path home_dir = home_;
        fs::create_directories(home_dir);
        // A warm run shares the home of the runs before it: its log starts empty, so that the lines
        // waited for are this run's own.
        std::error_code ignored;
        fs::remove(log(), ignored);
        const char* other = std::getenv("VEXO_BENCH_PROGRAM");
        const std::string program = other && *other ? std::string(other)
                                                    : (testsupport::build_dir() / "vexo-dictation-local").string();
        const auto env = sound_->client_env();
        started_ = Clock::now();
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            setenv("HOME", home_dir.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home_dir / ".config").c_str(), 1);
            setenv("XDG_DATA_HOME", (home_dir / ".local").c_str(), 1);
            setenv("XDG_STATE_HOME", (home_dir / ".state").c_str(), 1);
            // Mesa's shader cache follows the password file's home, not HOME.
            setenv("XDG_CACHE_HOME", (home_dir / ".cache").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
            setenv("NO_AT_BRIDGE", "1", 1);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            if (at_login) execl(program.c_str(), program.c_str(), "--autostart", static_cast<char*>(nullptr));
            else execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ProgramRun() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    fs::path log() const { return home_ / ".state" / "Vexo Dictation" / "logs" / "vexo-dictation.log"; }
    std::string log_text() const { return read_file(log()); }
    // Waits for the line in the log; when it does not come, the log goes to standard error.
    bool wait(const std::string& line, std::size_t count = 1, std::chrono::seconds limit = 60s) const {
        if (desktoptest::wait_for_lines(home_, log(), line, count, limit)) return true;
        std::fprintf(stderr, "no \"%s\" (%zu) in the program's log:\n%s\n", line.c_str(), count, log_text().c_str());
        return false;
    }

private:
    testsupport::TempDir dir_;
    fs::path home_;
    std::unique_ptr<desktoptest::SoundServer> sound_;
    std::shared_ptr<desktoptest::VirtualMicrophone> mic_;
    pid_t pid_ = -1;
    Clock::time_point started_;
};

// The load on the machine beside each figure (the machine is shared).
std::string load_average() {
    const std::string text = read_file("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// Drops the system's page cache (written back first), so that the next start reads the program and
// its libraries from the disk as after a reboot. Empty when done; otherwise why not.
std::string drop_page_cache() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::string("/proc/sys/vm/drop_caches: ") + std::strerror(errno);
    const bool written = ::write(fd, "3", 1) == 1;
    const int error = errno;
    ::close(fd);
    return written ? "" : std::string("/proc/sys/vm/drop_caches: ") + std::strerror(error);
}

// What "cold" meant in this run, for the label.
std::string cold_meaning(const std::string& not_dropped) {
    return not_dropped.empty() ? "cold: page cache dropped"
                               : "cold: a new session's first run (" + not_dropped + ")";
}

// The proportional set size of `pids` as if they ran alone on the machine: each resident page is
// shared only among those of them that map it (on a shared machine the plain figure falls with
// every other program that maps the same libraries). Reads the pages' frames from
// /proc/PID/pagemap, which only root may; empty when they cannot be read.
std::map<pid_t, long> pss_alone_kib(const std::vector<pid_t>& pids) {
    constexpr std::uint64_t kPage = 4096, kPresent = 1ULL << 63, kFrame = (1ULL << 55) - 1;
    std::map<pid_t, std::vector<std::uint64_t>> frames;
    std::unordered_map<std::uint64_t, std::uint32_t> mappers;
    bool any = false;
    for (const pid_t pid : pids) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        const int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (!maps || pagemap < 0) {
            if (pagemap >= 0) ::close(pagemap);
            return {};
        }
        auto& own = frames[pid];
        std::string line;
        std::vector<std::uint64_t> entries;
        while (std::getline(maps, line)) {
            std::uint64_t low = 0, high = 0;
            char dash = 0;
            std::istringstream range(line);
            if (!(range >> std::hex >> low >> dash >> high) || high <= low) continue;
            if (line.find("[vsyscall]") != std::string::npos) continue;
            entries.resize((high - low) / kPage);
            const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
            if (::pread(pagemap, entries.data(), bytes, static_cast<off_t>(low / kPage * sizeof(std::uint64_t))) != bytes)
                continue;
            for (const std::uint64_t entry : entries) {
                if (!(entry & kPresent)) continue;
                const std::uint64_t frame = entry & kFrame;
                any = any || frame != 0;
                own.push_back(frame);
                ++mappers[frame];
            }
        }
        ::close(pagemap);
    }
    if (!any) return {};  // frames hidden: not root
    std::map<pid_t, long> out;
    for (const auto& [pid, own] : frames) {
        double kib = 0;
        for (const std::uint64_t frame : own) kib += 4.0 / mappers[frame];
        out[pid] = std::lround(kib);
    }
    return out;
}

// The proportional set size of the program and of each of its web processes, as counters (names
// prefixed with `prefix`), and, where the pages' frames can be read, the same as if they ran alone
// (alone_*); the label's text with each process's figure and the load.
std::string read_memory(benchmark::State& state, pid_t program, const std::string& prefix = "") {
    const long own = pss_kib(program);
    long web = 0;
    std::string label = "load " + load_average() + ";";
    int index = 0;
    std::vector<pid_t> pids{program};
    for (const auto& [pid, name] : web_processes(program)) {
        const long pss = pss_kib(pid);
        web += pss;
        pids.push_back(pid);
        label += " " + name + " " + std::to_string(pss / 1024) + " MiB";
        state.counters[prefix + "web" + std::to_string(++index) + "_MiB"] = static_cast<double>(pss) / 1024.0;
    }
    state.counters[prefix + "program_MiB"] = static_cast<double>(own) / 1024.0;
    state.counters[prefix + "web_MiB"] = static_cast<double>(web) / 1024.0;
    state.counters[prefix + "total_MiB"] = static_cast<double>(own + web) / 1024.0;
    state.counters[prefix + "web_processes"] = index;
    const auto alone = pss_alone_kib(pids);
    if (!alone.empty()) {
        long total = 0;
        for (const auto& [pid, kib] : alone) total += kib;
        state.counters[prefix + "alone_program_MiB"] = static_cast<double>(alone.at(program)) / 1024.0;
        state.counters[prefix + "alone_total_MiB"] = static_cast<double>(total) / 1024.0;
        label += "; alone " + std::to_string(total / 1024) + " MiB";
    }
    return label;
}

// From the program's start to "[app] ready" in its log (the web views still loading behind), and,
// after VEXO_BENCH_IDLE_SECONDS (20 s by default) of idling, the proportional set size of the
// program and of each of its web processes.
void BM_ProgramStartAndIdleMemory(benchmark::State& state) {
    for (auto _ : state) {
        ProgramRun run(state);
        if (!run.running()) return;
        if (!run.wait("[app] ready")) {
            state.SkipWithError("the program never logged that it was ready");
            return;
        }
        const auto ready = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(ready - run.started()).count());
        if (!run.wait("[dictation] the pill's page is ready")) {
            state.SkipWithError("the pill's page never became ready");
            return;
        }
        state.counters["pill_ready_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - run.started()).count();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds(20)));
        state.SetLabel(read_memory(state, run.pid()));
    }
}
BENCHMARK(BM_ProgramStartAndIdleMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Started as a person starts it: the settings window opens. Its memory idle with the settings
// window shown (open_*), then after the person closed it and the program idled again (closed_*).
void BM_ProgramSettingsOpenThenClosed(benchmark::State& state) {
    for (auto _ : state) {
        ProgramRun run(state, false);
        if (!run.running()) return;
        if (!run.wait("[app] ready") || !run.wait("[settings] shown")) {
            state.SkipWithError("the settings window never showed");
            return;
        }
        auto& session = gtktest::XSession::get();
        // The window in front once it is the settings window: the program's first managed window
        // may be the pill, on its way to standing apart from the window manager.
        std::uint64_t settings = 0;
        session.wait_active_by([&](std::uint64_t w) {
            if (session.title(w) == "Vorlo") settings = w;
            return settings != 0;
        });
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds(20)));
        std::string label = read_memory(state, run.pid(), "open_");
        if (!settings || !session.close_window(settings)) {
            state.SkipWithError("the settings window could not be closed");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds(20)));
        label += " | closed: " + read_memory(state, run.pid(), "closed_");
        state.SetLabel(label);
    }
}
BENCHMARK(BM_ProgramSettingsOpenThenClosed)->Unit(benchmark::kMillisecond)->Iterations(1);

// A program that has its pill drawn once at start says so; its holds begin once that is done (as a
// person's first hold finds it a moment after the start), and the time from the start to it is
// returned. An earlier program, which logs nothing of it, is held at once: none.
std::optional<double> wait_pill_drawn_at_start(const ProgramRun& run) {
    if (run.log_text().find("the pill's page draws once while nothing shows it") == std::string::npos) return std::nullopt;
    if (!run.wait("ms after it was shown: warm", 1, 20s)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - run.started()).count();
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// Start to "[app] ready" and to the pill's page ready: once cold (the page cache dropped, a new
// person's empty home), then five warm starts of the same person. The manual time is the warm
// median; the cold figures beside it.
void BM_ProgramStartColdThenWarm(benchmark::State& state) {
    constexpr int kWarmStarts = 5;
    for (auto _ : state) {
        testsupport::TempDir person;
        const std::string not_dropped = drop_page_cache();
        std::vector<double> ready, pill_ready;
        for (int start = 0; start <= kWarmStarts; ++start) {
            ProgramRun run(state, true, person.path() / "home");
            if (!run.running()) return;
            if (!run.wait("[app] ready")) {
                state.SkipWithError("the program never logged that it was ready");
                return;
            }
            ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - run.started()).count());
            if (!run.wait("[dictation] the pill's page is ready")) {
                state.SkipWithError("the pill's page never became ready");
                return;
            }
            pill_ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - run.started()).count());
        }
        state.counters["cold_ready_ms"] = ready.front();
        state.counters["cold_pill_ready_ms"] = pill_ready.front();
        ready.erase(ready.begin());
        pill_ready.erase(pill_ready.begin());
        state.SetIterationTime(percentile(ready, 0.5) / 1000.0);
        state.counters["warm_max_ms"] = percentile(ready, 1.0);
        state.counters["warm_pill_ready_ms"] = percentile(pill_ready, 0.5);
        std::printf("start to ready: warm median %.0f ms, max %.0f ms, cold %.0f ms (goal <= 300 ms)\n",
                    percentile(ready, 0.5), percentile(ready, 1.0), state.counters["cold_ready_ms"].value);
        state.SetLabel("load " + load_average() + "; " + cold_meaning(not_dropped));
    }
}
BENCHMARK(BM_ProgramStartColdThenWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The dictation keys (Ctrl+Super) held 50 times on the desktop's own keyboard (XTest): from the
// key going down to the first frame with the listening bar, as the program logs it ("pill painted
// N ms after key down": the window's first frame after the page drew the bar, from the moment the
// program had the key). The manual time is the median; the page's own figure and its report's
// arrival (when the program logs them; an earlier program logged only the arrival), the "shown"
// figure and the 95th percentiles beside it. Holds are spaced so that the
// program's guard against a stuck key (5 starts in 10 s) never refuses one. With the argument 1
// the program starts cold (see drop_page_cache), and the first hold's figure is printed apart.
void BM_ProgramKeyDownToPillPainted(benchmark::State& state) {
    constexpr std::size_t kHolds = 50;
    const bool cold = state.range(0) == 1;
    for (auto _ : state) {
        const std::string not_dropped = cold ? drop_page_cache() : "";
        ProgramRun run(state);
        if (!run.running()) return;
        if (!run.wait("[app] ready") || !run.wait("[dictation] the pill's page is ready")) {
            state.SkipWithError("the program never became ready");
            return;
        }
        if (const auto drawn = wait_pill_drawn_at_start(run)) state.counters["pill_drawn_at_start_ms"] = *drawn;
        auto& session = gtktest::XSession::get();
        const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
        const std::string load_before = load_average();
        std::size_t done = 0;
        for (; done < kHolds; ++done) {
            const auto began = Clock::now();
            session.keyboard_key(ctrl, true);
            session.keyboard_key(super, true);
            const bool painted = run.wait("pill painted ", done + 1, 20s);
            session.keyboard_key(super, false);
            session.keyboard_key(ctrl, false);
            if (!painted || !run.wait("[dictation] stop", done + 1, 20s)) break;
            std::this_thread::sleep_until(began + 2100ms);
        }
        const std::string text = run.log_text();
        std::vector<double> painted, page, report, shown;
        static const std::regex painted_line(
            R"(pill painted (\d+) ms after key down(?: \(the page drew it at (\d+) ms, its report came at (\d+) ms)?)");
        static const std::regex shown_line(R"(pill shown (\d+) ms after key down)");
        for (std::sregex_iterator it(text.begin(), text.end(), painted_line), end; it != end; ++it) {
            painted.push_back(std::stod((*it)[1]));
            if ((*it)[2].matched) page.push_back(std::stod((*it)[2]));
            if ((*it)[3].matched) report.push_back(std::stod((*it)[3]));
        }
        for (std::sregex_iterator it(text.begin(), text.end(), shown_line), end; it != end; ++it)
            shown.push_back(std::stod((*it)[1]));
        if (painted.empty()) {
            state.SkipWithError("no hold painted the pill");
            return;
        }
        state.SetIterationTime(percentile(painted, 0.5) / 1000.0);
        state.counters["holds"] = static_cast<double>(painted.size());
        state.counters["first_ms"] = painted.front();
        state.counters["p95_ms"] = percentile(painted, 0.95);
        state.counters["max_ms"] = percentile(painted, 1.0);
        if (!page.empty()) {
            state.counters["page_median_ms"] = percentile(page, 0.5);
            state.counters["page_p95_ms"] = percentile(page, 0.95);
            // What an earlier program logged as "painted": its report's arrival.
            state.counters["report_median_ms"] = percentile(report, 0.5);
            state.counters["report_p95_ms"] = percentile(report, 0.95);
        }
        state.counters["shown_median_ms"] = percentile(shown, 0.5);
        std::printf("key down to pill painted over %zu holds (%s): first %.0f ms (goal <= 150 ms), median %.0f ms "
                    "(goal <= 50 ms), p95 %.0f ms (goal <= 100 ms)\n",
                    painted.size(), cold ? "cold" : "warm", painted.front(), percentile(painted, 0.5),
                    percentile(painted, 0.95));
        if (std::getenv("VEXO_BENCH_LOG")) std::fprintf(stderr, "%s\n", text.c_str());
        state.SetLabel("load " + load_before + " -> " + load_average() +
                       (done < kHolds ? "; stopped after " + std::to_string(done) + " holds" : "") +
                       (cold ? "; " + cold_meaning(not_dropped) : ""));
    }
}
BENCHMARK(BM_ProgramKeyDownToPillPainted)->ArgName("cold")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The first hold after a start, as a person holds the keys as soon as the program is there: the
// program started at login, and once its pill's page is ready (and, for a program that draws its
// pill once at start, once that is done: pill_drawn_at_start_ms) the dictation keys held once, from
// the key going down to the window's first frame with the listening bar ("pill painted"). Once
// cold (see drop_page_cache; a new person's empty home, so no cache of theirs either), then five
// warm starts of the same person. The manual time is the warm median; the cold figure beside it.
void BM_ProgramFirstHoldAfterStart(benchmark::State& state) {
    constexpr int kWarmStarts = 5;
    for (auto _ : state) {
        testsupport::TempDir person;
        const std::string not_dropped = drop_page_cache();
        std::vector<double> first, ready, drawn;
        for (int start = 0; start <= kWarmStarts; ++start) {
            ProgramRun run(state, true, person.path() / "home");
            if (!run.running()) return;
            if (!run.wait("[app] ready")) {
                state.SkipWithError("the program never logged that it was ready");
                return;
            }
            ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - run.started()).count());
            if (!run.wait("[dictation] the pill's page is ready")) {
                state.SkipWithError("the pill's page never became ready");
                return;
            }
            if (const auto at = wait_pill_drawn_at_start(run)) drawn.push_back(*at);
            auto& session = gtktest::XSession::get();
            const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
            session.keyboard_key(ctrl, true);
            session.keyboard_key(super, true);
            const bool painted = run.wait("pill painted ", 1, 20s);
            session.keyboard_key(super, false);
            session.keyboard_key(ctrl, false);
            const std::string text = run.log_text();
            if (std::getenv("VEXO_BENCH_LOG")) std::fprintf(stderr, "--- start %d ---\n%s\n", start, text.c_str());
            static const std::regex painted_line(R"(pill painted (\d+) ms after key down)");
            std::smatch found;
            if (!painted || !std::regex_search(text, found, painted_line)) {
                state.SkipWithError("the first hold never painted the pill");
                return;
            }
            first.push_back(std::stod(found[1]));
            (void)run.wait("[dictation] stop", 1, 20s);
        }
        state.counters["cold_first_ms"] = first.front();
        state.counters["cold_ready_ms"] = ready.front();
        first.erase(first.begin());
        ready.erase(ready.begin());
        state.SetIterationTime(percentile(first, 0.5) / 1000.0);
        state.counters["warm_first_max_ms"] = percentile(first, 1.0);
        state.counters["warm_ready_ms"] = percentile(ready, 0.5);
        if (!drawn.empty()) state.counters["pill_drawn_at_start_ms"] = percentile(drawn, 0.5);
        std::printf("first hold after a start, key down to pill painted: cold %.0f ms, warm median %.0f ms "
                    "(max %.0f) (goal <= 150 ms); start to ready warm median %.0f ms (goal <= 300 ms)\n",
                    state.counters["cold_first_ms"].value, percentile(first, 0.5), percentile(first, 1.0),
                    percentile(ready, 0.5));
        state.SetLabel("load " + load_average() + "; " + cold_meaning(not_dropped));
    }
}
BENCHMARK(BM_ProgramFirstHoldAfterStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// What a person sees of the listening bar's opening, read from the screen: the program signed in
// (its resting pill shown), the pill's rectangle read over shared memory every 5 ms, and from the
// dictation keys going down: the first changed frame, the first bar wider than the resting
// capsule, the bar at its full width, the frames of the opening and the longest gap between them,
// and the holds that showed a capsule narrower than at rest. The first hold after each of five
// starts by hand (the settings window opens with them, and its page loads in the pill's web
// process while the keys go down) and of five starts at login, then 50 later holds of the last
// start; with the argument 1 a busy loop runs on every core meanwhile (started and ended here).
// The page's own "pill painted" figure beside them. The manual time is the later holds' median to
// the full width.
void BM_PillOpeningOnScreen(benchmark::State& state) {
    constexpr int kStarts = 5;
    constexpr std::size_t kHolds = 50;
    const bool busy = state.range(0) == 1;
    for (auto _ : state) {
        desktoptest::BenchDesk desk;
        if (!desk.set_up("Hello", "Opening bench")) return state.SkipWithError(desk.why.c_str());
        auto& program = *desk.program;
        program.start();
        if (!program.wait_log("[app] ready: signed out") || !program.wait_log("[settings] shown") ||
            !desktoptest::sign_in_from_the_tray_panel(program) || !program.wait_log("[auth] signed in"))
            return state.SkipWithError(("the sign-in did not finish:\n" + program.log()).c_str());
        std::optional<desktoptest::BusyLoops> loops;
        if (busy) loops.emplace();
        const std::string load_before = load_average();
        auto& session = gtktest::XSession::get();
        const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
        std::vector<desktoptest::Opening> first_by_hand, first_at_login, later;
        std::vector<double> painted_by_hand, painted_at_login, painted_later;
        static const std::regex painted_line(R"(pill painted (\d+) ms after key down)");
        auto painted_of = [&](std::size_t nth) -> std::optional<double> {
            const std::string text = program.log();
            std::size_t n = 0;
            for (std::sregex_iterator it(text.begin(), text.end(), painted_line), end; it != end; ++it)
                if (++n == nth) return std::stod((*it)[1]);
            return std::nullopt;
        };
        std::unique_ptr<desktoptest::OpeningWatch> watch;
        // One hold: the keys down with the resting capsule drawn, held until the bar has stood at
        // its width a moment, let go, and the resting capsule back.
        auto hold = [&](std::vector<desktoptest::Opening>& into, std::vector<double>& painted) {
            const std::size_t starts = program.log_count("[dictation] start"), paints = program.log_count("pill painted ");
            const auto began = Clock::now();
            watch->key_down();
            session.keyboard_key(ctrl, true);
            session.keyboard_key(super, true);
            const bool open = watch->wait_width(200, std::nullopt, 20s);
            if (open) std::this_thread::sleep_for(400ms);
            session.keyboard_key(super, false);
            session.keyboard_key(ctrl, false);
            into.push_back(watch->opened());
            if (program.wait_log("pill painted ", paints + 1, 20s))
                if (auto ms = painted_of(paints + 1)) painted.push_back(*ms);
            (void)program.wait_log("[dictation] start", starts + 1, 20s);
            // The pill folds and the resting capsule comes back; the stuck-key guard (5 starts in
            // 10 s with nothing said) never refuses the next one.
            (void)watch->wait_width(30, 80, 30s);
            std::this_thread::sleep_until(began + 2100ms);
            return open;
        };
        // The sign-in's own start, then kStarts by hand and kStarts at login, each with its first hold.
        for (int start = 0; start <= 2 * kStarts; ++start) {
            watch.reset();
            const std::size_t rests = program.log_count("[rest] the resting pill shows");
            const bool at_login = start > kStarts;
            if (start > 0) {
                program.stop();
                program.start(at_login ? std::vector<std::string>{"--autostart"} : std::vector<std::string>{});
            }
            if (!program.wait_log("[app] ready", start + 1) ||
                !program.wait_log("[rest] the resting pill shows", std::max<std::size_t>(rests + (start > 0), 1)))
                return state.SkipWithError(("the resting pill never showed:\n" + program.log()).c_str());
            const auto place = desktoptest::logged_pill_place(program.log());
            if (!place) return state.SkipWithError("the program's log names no place of its pill");
            watch = std::make_unique<desktoptest::OpeningWatch>(*place);
            if (!watch->ok()) return state.SkipWithError("the screen cannot be read over shared memory");
            if (!watch->wait_width(30, 80)) return state.SkipWithError("the resting capsule was never drawn");
            if (start == 0) continue;  // the sign-in's start: its first hold is not a start's
            if (!(at_login ? hold(first_at_login, painted_at_login) : hold(first_by_hand, painted_by_hand))) break;
        }
        for (std::size_t n = 0; n < kHolds && watch; ++n)
            if (!hold(later, painted_later)) break;
        const std::string load_after = load_average();
        loops.reset();
        if (later.empty()) return state.SkipWithError("no hold opened the bar");
        // Every hold is held to one full width: the widest any of them came to.
        const int bar = std::max({desktoptest::widest_standing(first_by_hand),
                                  desktoptest::widest_standing(first_at_login), desktoptest::widest_standing(later)});
        desktoptest::print_openings("first hold after a start by hand (its settings window opening)", first_by_hand,
                                    busy, painted_by_hand, bar);
        desktoptest::print_openings("first hold after a start at login", first_at_login, busy, painted_at_login, bar);
        const double median = desktoptest::print_openings("later holds", later, busy, painted_later, bar);
        state.SetIterationTime(median / 1000.0);
        state.counters["first_holds"] = static_cast<double>(first_by_hand.size() + first_at_login.size());
        state.counters["holds"] = static_cast<double>(later.size());
        state.SetLabel("load " + load_before + " -> " + load_after +
                       (busy ? "; " + std::to_string(std::thread::hardware_concurrency()) + " busy loops" : ""));
    }
}
BENCHMARK(BM_PillOpeningOnScreen)->ArgName("busy")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vexo::platform::gtk
