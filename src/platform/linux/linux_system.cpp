/*
 * Linux side of the system facade: the environment and arguments, XDG folders, threads,
 * redirecting the standard streams, opening links through GIO, lock-file mutexes, running a
 * program with its output captured, waiting for a network change over netlink, and pointer idle
 * time and position. Two pieces of state are shared. Descriptors whose locks must last the process
 * collect in held_mutexes_ under mutexes_lock_ and are never closed here. The X11Pointer is opened
 * on first use under pointer_lock_ and reused after that. Registry reads always fail.
 */
#include "platform/linux/linux_system.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "platform/linux/own_icon.hpp"
#include "platform/posix_thread.hpp"

// Handed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace vexo::platform::linux_desktop {
namespace {

// For example "open: No such file or directory (os error 2)".
std::string errno_text(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// Copied out so the text outlives later changes to the environment.
std::optional<std::string> getenv_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// A file descriptor closed when it goes out of scope.
struct Fd {
    // -1 means nothing to close; code that closes early sets it back to -1 so the destructor does
    // not close twice.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A folder only this user may enter, made when missing.
Result<void> private_folder(const std::filesystem::path& folder) {
    // EEXIST is accepted because the folder may be left from an earlier run; the checks below
    // decide whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("mkdir", errno));
    struct stat st {};
    // lstat, not stat: a symbolic link at the path is not followed, so it fails the directory
    // test.
    if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text("stat", errno));
    // Any group or other permission bit fails: mode 0755 is refused, 0700 passes.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail(folder.string() + " is not private to this user");
    return {};
}

}  // namespace

// Example: name "app/one" with display ":0" gives "vexo-mutex-app_one@:0.lock". Characters outside
// letters, digits, '-', '_' and '.' in the name become '_'; in the display only '/' is replaced.
Result<std::filesystem::path> named_mutex_path(std::string_view name, const std::optional<std::string>& runtime_dir,
                                               const std::optional<std::string>& display) {
    std::string file = "vexo-mutex-";
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        file += plain ? c : '_';
    }
    // One lock per X display, so copies on different displays do not exclude each other.
    if (display) {
        file += '@';
        for (char c : *display) file += (c == '/' ? '_' : c);
    }
    file += ".lock";
    // An empty runtime folder counts as none.
    if (runtime_dir && !runtime_dir->empty()) return std::filesystem::path(*runtime_dir) / file;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    // The temp folder is shared by all users, so the lock goes into a per-user folder that must
    // pass the privacy check.
    auto folder = temp / ("vexo-" + std::to_string(::getuid()));
    if (auto made = private_folder(folder); !made) return fail(made.error());
    return folder / file;
}

LinuxSystem::LinuxSystem(std::vector<std::string> args) : args_(std::move(args)) {}

LinuxSystem::~LinuxSystem() = default;

std::optional<std::string> LinuxSystem::env_raw(std::string_view name) {
    return getenv_text(std::string(name).c_str());
}

// Returns a copy of the arguments.
std::vector<std::string> LinuxSystem::args() { return args_; }

KnownFolders LinuxSystem::known_folders() {
    return xdg_known_folders([](std::string_view name) { return getenv_text(std::string(name).c_str()); });
}

Result<std::unique_ptr<ThreadHandle>> LinuxSystem::spawn_thread(std::string name, std::size_t stack_bytes,
                                                                std::function<void()> body) {
    return spawn_posix_thread(std::move(name), stack_bytes, std::move(body));
}

Result<void> LinuxSystem::redirect_std_streams(const std::filesystem::path& file, bool truncate) {
    // Appended to even after a cut, so that lines of several copies never land over each other.
    Fd out{::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0644)};
    if (out.fd < 0) return fail(errno_text("open", errno));
    // Each copy writing the file holds a shared lock on it for its life (on a description of its
    // own that no program it starts inherits); only a copy alone with the file may cut it.
    const int hold = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // If the read-only open fails, no lock is taken and nothing is cut, but the streams are still
    // redirected. Otherwise the exclusive lock succeeds only when no other copy holds its shared
    // lock; the LOCK_SH call then turns it into a shared one. The descriptor is kept in
    // held_mutexes_ so the lock lasts the process.
    if (hold >= 0) {
        // A log that cannot be cut is appended to.
        if (truncate && ::flock(hold, LOCK_EX | LOCK_NB) == 0) (void)!::ftruncate(out.fd, 0);
        (void)::flock(hold, LOCK_SH);
        std::lock_guard guard(mutexes_lock_);
        held_mutexes_.push_back(hold);
    }
    // Flushed first so text still buffered goes to the old destination, not the file.
    std::fflush(stdout);
    std::fflush(stderr);
    // Afterwards descriptors 1 and 2 refer to the file; closing `out` at scope end leaves them
    // open.
    if (::dup2(out.fd, STDOUT_FILENO) < 0 || ::dup2(out.fd, STDERR_FILENO) < 0) return fail(errno_text("dup2", errno));
    return {};
}

std::intptr_t LinuxSystem::shell_open(std::string_view uri) {
    const std::string text(uri);
    GError* error = nullptr;
    // What xdg-open would pick: the user's default application for the URI's scheme.
    if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return shell_open_done;
    // Tells "no application for this scheme" apart from a launch that failed.
    const bool no_handler = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_SUPPORTED;
    // Only the scheme is logged: a link may carry a sign-in's state in its query.
    char* scheme = g_uri_parse_scheme(text.c_str());
    log_line("desktop", std::string("the default handler for ") + (scheme ? scheme : "a link") +
                            " links did not start: " + (error && error->message ? error->message : "no reason given"));
    g_free(scheme);
    // GLib's allocations are freed on every path; g_free accepts null.
    if (error) g_error_free(error);
    return no_handler ? shell_open_no_handler : shell_open_failed;
}

NamedMutex LinuxSystem::create_named_mutex(std::string_view name) {
    std::optional<std::string> runtime;
    if (auto folder = known_folders().runtime) runtime = folder->string();
    auto path = named_mutex_path(name, runtime, getenv_text("DISPLAY"));
    if (!path) return {NamedMutexOutcome::Failed, path.error()};
    // O_NOFOLLOW refuses a symbolic link placed at the lock path.
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return {NamedMutexOutcome::Failed, errno_text("open", errno)};
    // Non-blocking: EWOULDBLOCK means another process holds the lock, so the name already exists;
    // the descriptor is closed since it holds nothing.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return {NamedMutexOutcome::AlreadyExisted, {}};
        return {NamedMutexOutcome::Failed, errno_text("flock", err)};
    }
    // Held until the process ends, when the system lets go of the lock with the descriptor.
    std::lock_guard guard(mutexes_lock_);
    held_mutexes_.push_back(fd);
    return {NamedMutexOutcome::Created, {}};
}

Result<std::string> LinuxSystem::run_hidden(std::string_view program, const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Both ends are close-on-exec; adddup2 gives the child a copy at descriptor 1 without that
    // flag, so only its stdout reaches the pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(errno_text("pipe", errno));
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_text;
    // argv[0] is the program name as given; posix_spawnp looks it up on PATH.
    argv_text.emplace_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // data() gives the non-const pointers argv needs; they point into argv_text, which lives until
    // the spawn returns.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (rc == ENOENT) return fail("program not found: " + std::string(program));
        return fail(errno_text("spawn", rc));
    }
    ::close(write_end.fd);
    write_end.fd = -1;

    std::string output;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    // Retried on EINTR so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // posix_spawnp reports a missing program only through the child on some systems.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && output.empty())
        return fail("program not found: " + std::string(program));
    // A nonzero exit is not an error here: the output is returned whatever the status.
    return output;
}

Result<void> LinuxSystem::wait_network_change() {
    // A fresh socket each call, so changes before the call are not seen.
    Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (sock.fd < 0) return fail(errno_text("netlink socket", errno));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Address changes of either family and link changes wake the wait.
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(errno_text("netlink bind", errno));
    char buffer[8192];
    for (;;) {
        ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
        // Any message counts; its content is not read.
        if (n > 0) return {};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) return {};  // so many changes that some were dropped: still a change
        // A receive of zero bytes is reported as EPIPE.
        return fail(errno_text("netlink receive", n < 0 ? errno : EPIPE));
    }
}

Result<X11Pointer*> LinuxSystem::pointer() {
    std::lock_guard guard(pointer_lock_);
    // A failed open is not remembered; the next call tries again.
    if (!pointer_) {
        auto opened = X11Pointer::open();
        if (!opened) return fail(opened.error());
        pointer_ = std::move(*opened);
    }
    return pointer_.get();
}

Result<std::uint64_t> LinuxSystem::idle_seconds() {
    auto idle = idle_time();
    if (!idle) return fail(idle.error());
    // Truncated: 1999 ms gives 1 second.
    return static_cast<std::uint64_t>(idle->count() / 1000);
}

Result<std::chrono::milliseconds> LinuxSystem::idle_time() {
    auto from = pointer();
    if (!from) return fail(from.error());
    return (*from)->idle_time();
}

Result<Point> LinuxSystem::cursor_position() {
    auto from = pointer();
    if (!from) return fail(from.error());
    return (*from)->cursor_position();
}

// Always fails, naming the key and value that were asked for.
Result<RegistryValue> LinuxSystem::read_registry(RegistryHive, std::string_view key, std::string_view value) {
    return fail("no registry on Linux: " + std::string(key) + "\\" + std::string(value) + " is not found");
}

// The desktop scales a window's icon itself; one image large enough for the task switcher serves
// the title bar too.
std::pair<int, int> LinuxSystem::large_icon_metrics() { return {128, 128}; }

// The program has one icon, whatever resource is asked for.
Result<IconBitmaps> LinuxSystem::load_own_icon(int, Size size) { return own_icon(size); }

}  // namespace vexo::platform::linux_desktop
