#pragma once
// In-process stand-in for the process-level facilities. Environment, arguments, the shell's URL
// opener, named mutexes, hidden processes, network changes, idleness, the registry and the cursor
// are scripted by the test (or seeded from the real process); threads and the redirection of the
// standard streams are real. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "platform/system.hpp"

namespace vexo::platform::sim {

class SimSystem : public System {
public:
    SimSystem() = default;
    // Seeded from the real process: its environment and its arguments.
    static std::unique_ptr<SimSystem> from_process(int argc, char** argv);

    // --- scripting ---
    void set_env(std::string name, std::optional<std::string> value);
    void set_args(std::vector<std::string> args);

    // What shell_open answers from now on (33 by default: success).
    void set_shell_open_result(std::intptr_t result);
    std::vector<std::string> opened() const;

    // Names already held by "another program".
    void hold_mutex_elsewhere(std::string name);
    void fail_mutexes(std::string error);

    // run_hidden answers this for the program (any arguments); unscripted programs fail to start.
    void set_hidden_output(std::string program, Result<std::string> output);
    struct HiddenRun {
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<HiddenRun> hidden_runs() const;

    // Wakes one pending (or the next) wait_network_change with this outcome.
    void trigger_network_change(Result<void> outcome = {});

    // Also what idle_time answers, in whole seconds.
    void set_idle_seconds(Result<std::uint64_t> value);
    void set_registry(RegistryHive hive, std::string key, std::string value, std::optional<RegistryValue> data);
    void set_cursor(Result<Point> position);
    void set_icon_metrics(int width, int height);
    // The executable's icon resources; without one, loading it fails.
    void set_own_icon(int id, std::optional<IconBitmaps> icon);
    // The size the last load_own_icon asked for.
    std::optional<Size> last_icon_request() const;

    // When false (the default), redirect_std_streams opens the file but leaves the process's
    // streams alone, so a test process keeps its own output.
    void set_real_redirect(bool real);
    struct Redirect {
        std::filesystem::path file;
        bool truncate = false;
    };
    std::vector<Redirect> redirects() const;

    // --- System ---
    std::optional<std::string> env_raw(std::string_view name) override;
    std::vector<std::string> args() override;
    // The XDG base directories over the scripted environment.
    KnownFolders known_folders() override;
    Result<std::unique_ptr<ThreadHandle>> spawn_thread(std::string name, std::size_t stack_bytes,
                                                       std::function<void()> body) override;
    Result<void> redirect_std_streams(const std::filesystem::path& file, bool truncate) override;
    std::intptr_t shell_open(std::string_view uri) override;
    NamedMutex create_named_mutex(std::string_view name) override;
    Result<std::string> run_hidden(std::string_view program, const std::vector<std::string>& args) override;
    Result<void> wait_network_change() override;
    Result<std::uint64_t> idle_seconds() override;
    Result<std::chrono::milliseconds> idle_time() override;
    Result<RegistryValue> read_registry(RegistryHive hive, std::string_view key, std::string_view value) override;
    Result<Point> cursor_position() override;
    std::pair<int, int> large_icon_metrics() override;
    Result<IconBitmaps> load_own_icon(int id, Size size) override;

private:
    mutable std::mutex lock_;
    std::condition_variable network_changed_;
    std::map<std::string, std::string, std::less<>> env_;
    std::vector<std::string> args_;
    std::intptr_t shell_result_ = 33;
    std::vector<std::string> opened_;
    std::set<std::string, std::less<>> mutexes_;
    std::optional<std::string> mutex_error_;
    std::map<std::string, Result<std::string>, std::less<>> hidden_outputs_;
    std::vector<HiddenRun> hidden_runs_;
    std::deque<Result<void>> network_events_;
    Result<std::uint64_t> idle_ = std::uint64_t{0};
    std::map<std::tuple<RegistryHive, std::string, std::string>, RegistryValue> registry_;
    Result<Point> cursor_ = Point{};
    std::pair<int, int> icon_metrics_{32, 32};
    std::map<int, IconBitmaps> icons_;
    std::optional<Size> icon_request_;
    bool real_redirect_ = false;
    std::vector<Redirect> redirects_;
};

}  // namespace vexo::platform::sim
