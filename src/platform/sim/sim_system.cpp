/*
 * SimSystem keeps every scripted fact behind one mutex: tests set the environment, arguments,
 * outputs and results, and the System queries answer from that state while logging what was asked
 * (opened URIs, hidden runs, redirects, icon requests). from_process seeds the environment and
 * arguments from the real process and turns on real stream redirection. Threads are spawned
 * through the POSIX helper, and redirect_std_streams always opens the file for real.
 * wait_network_change blocks on a condition variable until trigger_network_change queues an
 * outcome.
 */
#include "platform/sim/sim_system.hpp"

#include "platform/posix_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#ifndef O_CLOEXEC
// Keeps the flag set in redirect_std_streams compiling where only the Windows C runtime's name
// exists.
#define O_CLOEXEC O_NOINHERIT  // the C runtime of Windows names it so
#endif

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vexo::platform::sim {
namespace {

// Produces text of the form "open: <strerror text> (os error 2)" for errno 2.
std::string errno_text(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::unique_ptr<SimSystem> SimSystem::from_process(int argc, char** argv) {
    auto system = std::make_unique<SimSystem>();
    // Each entry is split at its first '=', so "A=b=c" gives name "A" and value "b=c"; entries
    // without '=' are skipped, and emplace keeps the first of duplicate names.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        system->env_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (int i = 0; i < argc; ++i) system->args_.emplace_back(argv[i]);
    // Only a system seeded from a real process redirects its real streams; the default-constructed
    // one leaves them alone.
    system->real_redirect_ = true;
    return system;
}

void SimSystem::set_env(std::string name, std::optional<std::string> value) {
    std::lock_guard guard(lock_);
    if (value) env_.insert_or_assign(std::move(name), std::move(*value));
    else env_.erase(name);
}

void SimSystem::set_args(std::vector<std::string> args) {
    std::lock_guard guard(lock_);
    args_ = std::move(args);
}

void SimSystem::set_shell_open_result(std::intptr_t result) {
    std::lock_guard guard(lock_);
    shell_result_ = result;
}

std::vector<std::string> SimSystem::opened() const {
    std::lock_guard guard(lock_);
    return opened_;
}

void SimSystem::hold_mutex_elsewhere(std::string name) {
    std::lock_guard guard(lock_);
    mutexes_.insert(std::move(name));
}

void SimSystem::fail_mutexes(std::string error) {
    std::lock_guard guard(lock_);
    mutex_error_ = std::move(error);
}

void SimSystem::set_hidden_output(std::string program, Result<std::string> output) {
    std::lock_guard guard(lock_);
    hidden_outputs_.insert_or_assign(std::move(program), std::move(output));
}

std::vector<SimSystem::HiddenRun> SimSystem::hidden_runs() const {
    std::lock_guard guard(lock_);
    return hidden_runs_;
}

void SimSystem::trigger_network_change(Result<void> outcome) {
    {
        std::lock_guard guard(lock_);
        network_events_.push_back(std::move(outcome));
    }
    network_changed_.notify_one();
}

void SimSystem::set_idle_seconds(Result<std::uint64_t> value) {
    std::lock_guard guard(lock_);
    idle_ = std::move(value);
}

void SimSystem::set_registry(RegistryHive hive, std::string key, std::string value, std::optional<RegistryValue> data) {
    std::lock_guard guard(lock_);
    auto id = std::make_tuple(hive, std::move(key), std::move(value));
    if (data) registry_.insert_or_assign(std::move(id), std::move(*data));
    else registry_.erase(id);
}

void SimSystem::set_cursor(Result<Point> position) {
    std::lock_guard guard(lock_);
    cursor_ = std::move(position);
}

void SimSystem::set_real_redirect(bool real) {
    std::lock_guard guard(lock_);
    real_redirect_ = real;
}

std::vector<SimSystem::Redirect> SimSystem::redirects() const {
    std::lock_guard guard(lock_);
    return redirects_;
}

std::optional<std::string> SimSystem::env_raw(std::string_view name) {
    std::lock_guard guard(lock_);
    auto it = env_.find(name);
    if (it == env_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SimSystem::args() {
    std::lock_guard guard(lock_);
    return args_;
}

KnownFolders SimSystem::known_folders() {
    // env_raw takes the lock for each lookup, so the lock must not be held here.
    return xdg_known_folders([this](std::string_view name) { return env_raw(name); });
}

Result<std::unique_ptr<ThreadHandle>> SimSystem::spawn_thread(std::string name, std::size_t stack_bytes,
                                                              std::function<void()> body) {
    return spawn_posix_thread(std::move(name), stack_bytes, std::move(body));
}

Result<void> SimSystem::redirect_std_streams(const std::filesystem::path& file, bool truncate) {
    // O_CLOEXEC keeps the log descriptor out of child processes; truncate chooses between starting
    // the file afresh and appending.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
    int fd = ::open(file.string().c_str(), flags, 0644);
    // The file is opened even without real redirection, so an unopenable path fails in tests too,
    // and only a successful open is recorded.
    if (fd < 0) return fail(errno_text("open", errno));
    bool real;
    {
        std::lock_guard guard(lock_);
        redirects_.push_back({file, truncate});
        real = real_redirect_;
    }
    Result<void> outcome;
    if (real) {
        // Buffered output is flushed first so it reaches the old destination rather than the new
        // file.
        std::fflush(stdout);
        std::fflush(stderr);
        // If redirecting stdout fails, stderr is not attempted.
        if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) outcome = fail(errno_text("dup2", errno));
    }
    ::close(fd);
    return outcome;
}

std::intptr_t SimSystem::shell_open(std::string_view uri) {
    std::lock_guard guard(lock_);
    opened_.emplace_back(uri);
    return shell_result_;
}

NamedMutex SimSystem::create_named_mutex(std::string_view name) {
    std::lock_guard guard(lock_);
    if (mutex_error_) return {NamedMutexOutcome::Failed, *mutex_error_};
    // A scripted failure wins over everything else; otherwise a name already in the set (held
    // elsewhere or created earlier here) reports AlreadyExisted, so a second create of the same
    // name does too.
    if (!mutexes_.emplace(name).second) return {NamedMutexOutcome::AlreadyExisted, {}};
    return {NamedMutexOutcome::Created, {}};
}

Result<std::string> SimSystem::run_hidden(std::string_view program, const std::vector<std::string>& args) {
    std::lock_guard guard(lock_);
    // The run is logged before the lookup, so unscripted programs still appear in hidden_runs.
    hidden_runs_.push_back({std::string(program), args});
    auto it = hidden_outputs_.find(program);
    if (it == hidden_outputs_.end()) return fail("program not found: " + std::string(program));
    return it->second;
}

Result<void> SimSystem::wait_network_change() {
    std::unique_lock guard(lock_);
    // Outcomes queue in order and each wakes exactly one waiter; one triggered before anyone waits
    // is kept and answered at once.
    network_changed_.wait(guard, [&] { return !network_events_.empty(); });
    auto outcome = std::move(network_events_.front());
    network_events_.pop_front();
    return outcome;
}

Result<std::uint64_t> SimSystem::idle_seconds() {
    std::lock_guard guard(lock_);
    return idle_;
}

Result<std::chrono::milliseconds> SimSystem::idle_time() {
    std::lock_guard guard(lock_);
    if (!idle_) return fail(idle_.error());
    // Whole seconds become milliseconds, e.g. 5 gives 5000 ms; a scripted error passes through.
    return std::chrono::seconds(*idle_);
}

Result<RegistryValue> SimSystem::read_registry(RegistryHive hive, std::string_view key, std::string_view value) {
    std::lock_guard guard(lock_);
    auto it = registry_.find(std::make_tuple(hive, std::string(key), std::string(value)));
    if (it == registry_.end()) return fail("The system cannot find the file specified. (os error 2)");
    return it->second;
}

Result<Point> SimSystem::cursor_position() {
    std::lock_guard guard(lock_);
    return cursor_;
}

void SimSystem::set_icon_metrics(int width, int height) {
    std::lock_guard guard(lock_);
    icon_metrics_ = {width, height};
}

void SimSystem::set_own_icon(int id, std::optional<IconBitmaps> icon) {
    std::lock_guard guard(lock_);
    if (icon) icons_.insert_or_assign(id, std::move(*icon));
    else icons_.erase(id);
}

std::optional<Size> SimSystem::last_icon_request() const {
    std::lock_guard guard(lock_);
    return icon_request_;
}

std::pair<int, int> SimSystem::large_icon_metrics() {
    std::lock_guard guard(lock_);
    return icon_metrics_;
}

Result<IconBitmaps> SimSystem::load_own_icon(int id, Size size) {
    std::lock_guard guard(lock_);
    // The requested size is recorded before the lookup, so last_icon_request reflects failed loads
    // as well.
    icon_request_ = size;
    auto it = icons_.find(id);
    if (it == icons_.end()) return fail("The specified resource type cannot be found in the image file. (os error 1813)");
    return it->second;
}

}  // namespace vexo::platform::sim
