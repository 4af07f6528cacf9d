#include "desktop_support/desktop_processes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "base/files.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/x_session.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {

bool wait_for_lines(const std::filesystem::path& root, const std::filesystem::path& file, const std::string& line,
                    std::size_t count, std::chrono::seconds limit) {
    auto seen = [&] {
        const std::string text = read_whole(file).value_or("");
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n >= count;
    };
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    const auto until = std::chrono::steady_clock::now() + limit;
    bool found = false;
    for (;;) {
        // From the root down: a folder made after its parent's watch was added wakes the poll, one
        // made before it is seen here (upwards, a folder made between its own check and its
        // parent's watch went unnoticed, and the wait slept to its limit).
        std::vector<std::filesystem::path> dirs;
        for (auto dir = file.parent_path(); dir.string().size() >= root.string().size(); dir = dir.parent_path())
            dirs.push_back(dir);
        for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir)
            if (std::filesystem::exists(*dir)) inotify_add_watch(watch, dir->c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
        if ((found = seen())) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return found;
}

pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& input, const std::filesystem::path& output) {
    std::vector<char*> raw_argv, raw_env;
    for (const auto& a : argv) raw_argv.push_back(const_cast<char*>(a.c_str()));
    raw_argv.push_back(nullptr);
    for (const auto& e : env) raw_env.push_back(const_cast<char*>(e.c_str()));
    raw_env.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        dup2(in[0], 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execve(raw_argv[0], raw_argv.data(), raw_env.data());
        _exit(127);
    }
    close(in[0]);
    if (out >= 0) close(out);
    if (pid > 0 && !input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    return pid;
}

int stop_process(pid_t pid) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

namespace {

bool name_has_owner(const std::string& bus, const char* name) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        return false;
    }
    GVariant* answer = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                   G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    bool owned = false;
    if (answer) {
        gboolean value = FALSE;
        g_variant_get(answer, "(b)", &value);
        owned = value;
        g_variant_unref(answer);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return owned;
}

std::string path_env() {
    const char* path = std::getenv("PATH");
    return std::string("PATH=") + (path ? path : "/usr/bin:/bin");
}

}  // namespace

std::optional<Keyring> Keyring::start(const std::string& bus, const std::filesystem::path& folder, std::string& why) {
    std::error_code ec;
    std::filesystem::create_directories(folder / "run", ec);
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all, ec);
    // No DISPLAY: with a display a wrong password would open a prompt window and wait for ever.
    const pid_t pid = start_process(
        {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        {"DBUS_SESSION_BUS_ADDRESS=" + bus, "HOME=" + folder.string(), "XDG_DATA_HOME=" + (folder / "data").string(),
         "XDG_RUNTIME_DIR=" + (folder / "run").string(), path_env()},
        "the keyring's own password", folder / "keyring.out");
    if (pid <= 0) {
        why = "gnome-keyring-daemon could not be started";
        return std::nullopt;
    }
    Keyring keyring(pid);
    // Its name on the bus is the only sign that it is ready.
    if (!testsupport::eventually([&] { return name_has_owner(bus, "org.freedesktop.secrets"); },
                                 std::chrono::seconds(30))) {
        why = "gnome-keyring-daemon never took org.freedesktop.secrets: " +
              read_whole(folder / "keyring.out").value_or("");
        return std::nullopt;
    }
    return keyring;
}

Keyring::~Keyring() {
    if (pid_ > 0) stop_process(pid_);
}

ProgramRun::ProgramRun(std::filesystem::path program, std::filesystem::path home, std::map<std::string, std::string> env)
    : program_(std::move(program)), home_(std::move(home)), env_(std::move(env)) {
    // Beside HOME and the XDG folders set below, a test passes only what a plain session's
    // desktop has: its display, its session bus and its sound server.
    for (const auto& [name, value] : env_) {
        const bool session_variable = name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" || name.starts_with("PULSE_");
        EXPECT_TRUE(session_variable) << "a desktop test starts the program with " << name << ", which a plain session has not";
    }
    std::error_code ec;
    for (const char* sub : {"config", "data", "state", "cache", "run", "xdg-dirs"})
        std::filesystem::create_directories(home_ / sub, ec);
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all, ec);
}

ProgramRun::~ProgramRun() {
    if (pid_ > 0) stop();
}

std::vector<std::string> ProgramRun::environment() const {
    std::map<std::string, std::string> env = {
        // A plain Linux session's: HOME and the XDG folders only.
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_DATA_HOME", (home_ / "data").string()},
        {"XDG_STATE_HOME", (home_ / "state").string()},
        {"XDG_CACHE_HOME", (home_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (home_ / "run").string()},
        // Nothing of this machine's own desktop: no system-wide handlers, so only the test's
        // browser can be the default one.
        {"XDG_DATA_DIRS", (home_ / "xdg-dirs").string()},
        {"XDG_CONFIG_DIRS", (home_ / "xdg-dirs").string()},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
        {"DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""},
    };
    for (const auto& [name, value] : env_) env[name] = value;
    std::vector<std::string> list = {path_env()};
    for (const auto& [name, value] : env) list.push_back(name + "=" + value);
    return list;
}

void ProgramRun::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = launcher_;
    argv.push_back(program_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = start_process(argv, environment(), "", home_ / "program.out");
}

namespace {

pid_t web_process_of(pid_t parent) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = read_whole(entry.path() / "stat").value_or("");
        // "pid (name) state ppid ...": the name may hold spaces and brackets of its own.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        if (!stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) continue;
        if (std::atol(stat.c_str() + close + 4) == parent) return static_cast<pid_t>(std::atol(stat.c_str()));
    }
    return -1;
}

}  // namespace

HeldWebProcess::HeldWebProcess(pid_t program) {
    testsupport::eventually(
        [&] {
            held_ = web_process_of(program);
            return held_ > 0 && kill(held_, SIGSTOP) == 0;
        },
        std::chrono::seconds(30));
}

void HeldWebProcess::release() {
    if (held_ > 0) kill(held_, SIGCONT);
    held_ = -1;
}

bool ProgramRun::start_second(std::chrono::seconds limit) {
    std::vector<std::string> argv = launcher_;
    argv.push_back(program_.string());
    const pid_t second = start_process(argv, environment(), "", home_ / "second.out");
    if (second <= 0) return false;
    int status = 0;
    const bool ended = testsupport::eventually([&] { return waitpid(second, &status, WNOHANG) == second; }, limit);
    if (!ended) {
        kill(second, SIGKILL);
        waitpid(second, nullptr, 0);
    }
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ProgramRun::stop() {
    const int status = stop_process(pid_);
    pid_ = -1;
    return status;
}

bool ProgramRun::wait_ended(std::chrono::seconds limit) {
    // Only its end tells: the process is asked about until it is gone.
    const bool ended = testsupport::eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
    if (ended) pid_ = -1;
    return ended;
}

std::optional<std::string> ProgramRun::ended() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    const std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                : "ended with code " + std::to_string(WEXITSTATUS(status));
    return how + "; its output:\n" + read_whole(home_ / "program.out").value_or("");
}

std::filesystem::path ProgramRun::app_folder() const { return home_ / "data" / "Vexo Dictation"; }
std::filesystem::path ProgramRun::log_path() const {
    return home_ / "state" / "Vexo Dictation" / "logs" / "vexo-dictation.log";
}

namespace {

std::string log_file(const std::filesystem::path& path) { return read_whole(path).value_or(""); }

// Every thread's stack of a running process, taken by gdb when it is installed.
std::string thread_stacks(pid_t pid, const std::filesystem::path& output) {
    if (pid <= 0) return "(not running)\n";
    if (access("/usr/bin/gdb", X_OK) != 0) return "(gdb is not installed)\n";
    std::error_code ec;
    std::filesystem::remove(output, ec);
    const pid_t gdb = start_process({"/usr/bin/gdb", "-nx", "-batch", "-p", std::to_string(pid), "-ex",
                                     "thread apply all bt"},
                                    {path_env()}, "", output);
    int status = 0;
    while (gdb > 0 && waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
    }
    // Without gdb's list of the threads it found: the stacks name them again.
    std::string stacks;
    std::istringstream lines(read_whole(output).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("[New LWP")) stacks += line + "\n";
    return stacks;
}

}  // namespace

std::string ProgramRun::log() const {
    return log_file(log_path()) + "--- standard output and error ---\n" +
           read_whole(home_ / "program.out").value_or("");
}

std::string ProgramRun::log_and_stacks() const {
    return log() + "--- the program's threads ---\n" + thread_stacks(pid_, home_ / "stacks.txt");
}

std::size_t ProgramRun::log_count(const std::string& text) const {
    const std::string all = log_file(log_path());
    std::size_t count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

bool ProgramRun::wait_log(const std::string& text, std::size_t count, std::chrono::seconds limit) {
    // The program says what it did only in its log; the file is read until the line is there.
    return testsupport::eventually([&] { return log_count(text) >= count; }, limit);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    ASSERT_TRUE(write_whole(path, text)) << path;
}

void install_browser(const std::filesystem::path& home) {
    const auto script = home / "browser.sh";
    write_file(script,
               "#!/bin/sh\n"
               "echo \"$1\" >> \"$(dirname \"$0\")/visits\"\n"
               "location=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\") || exit 1\n"
               "[ -n \"$location\" ] || exit 1\n"
               "exec gio open \"$location\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    write_file(home / "data" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write_file(home / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
               "x-scheme-handler/https=test-browser.desktop\n");
}

platform::Point tray_icon_centre() {
    auto icon = gtktest::XSession::get().wait_tray_icon();
    EXPECT_TRUE(icon) << "the program's tray icon never appeared";
    if (!icon) return {};
    return {icon->x + icon->width / 2, icon->y + icon->height / 2};
}

void show_and_close_the_tray_panel(const std::string& name, const std::function<void()>& while_shown,
                                   const std::function<void()>& clicked, ProgramRun* program) {
    const std::string drew = "[tray] the panel drew its page";
    const std::size_t drawn_before = program ? program->log_count(drew) : 0;
    auto& session = gtktest::XSession::get();
    const auto centre = tray_icon_centre();
    const auto before = session.active_window();
    const auto screen = session.screen_size();
    const platform::Rect whole{0, 0, static_cast<std::int32_t>(screen.width), static_cast<std::int32_t>(screen.height)};
    const auto desktop = session.pixels(whole);
    session.click(centre, 1);
    if (clicked) clicked();
    // The panel, not the settings window coming to the front meanwhile: it keeps off the task bar.
    ASSERT_TRUE(session.wait_active_by(
        [&](std::uint64_t active) { return active != before && session.skips_taskbar(active); }, std::chrono::seconds(20)));
    const auto panel = session.active_window();
    // On a busy machine the page's first frame comes seconds after the panel took the focus (it
    // is drawn anew at each showing): the page's word that it drew is waited for first.
    if (program) {
        ASSERT_TRUE(program->wait_log(drew, drawn_before + 1))
            << "the tray panel's page never said it drew\n" << program->log();
    }
    // The panel is focused before its page's first frame is on the screen: the shot waits until
    // most of the panel's place shows something other than what was there before it. Only that
    // place is read, and only when something was drawn: reading the whole screen over and over
    // kept the X server too busy to draw the panel.
    EXPECT_TRUE(session.wait_drawn(
        [&] {
            const auto at = session.geometry(panel);
            if (!at || desktop.size() != static_cast<std::size_t>(whole.width) * static_cast<std::size_t>(whole.height))
                return false;
            const int left = std::max(at->x, 0), top = std::max(at->y, 0);
            const int right = std::min(at->x + at->width, whole.width), bottom = std::min(at->y + at->height, whole.height);
            if (right <= left || bottom <= top) return false;
            const auto now = session.pixels({left, top, right - left, bottom - top});
            if (now.size() != static_cast<std::size_t>(right - left) * static_cast<std::size_t>(bottom - top)) return false;
            std::size_t changed = 0, i = 0;
            for (int y = top; y < bottom; ++y)
                for (int x = left; x < right; ++x, ++i)
                    changed += now[i] != desktop[static_cast<std::size_t>(y) * static_cast<std::size_t>(whole.width) +
                                                 static_cast<std::size_t>(x)];
            return changed * 2 > now.size();
        },
        std::chrono::seconds(20)))
        << "the tray panel was never drawn" << (program ? "\n" + program->log() : std::string());
    if (while_shown) while_shown();
    screenshot(name);
    // An Escape that comes before the page took the keyboard is lost: given again until it goes.
    bool closed = false;
    for (int attempt = 0; attempt < 4 && !closed; ++attempt) {
        session.key(XK_Escape);
        closed = testsupport::eventually([&] { return session.active_window() != panel; }, std::chrono::seconds(10));
    }
    ASSERT_TRUE(closed);
}

// The panel draws the program's state when it is shown, which replaces its entries: keys that came
// before that draw land on entries that are gone, so they are given again on the same panel (Down
// from no focused entry always reaches the first one).
bool sign_in_from_the_tray_panel(ProgramRun& program) {
    auto& session = gtktest::XSession::get();
    const auto centre = tray_icon_centre();
    const auto before = session.active_window();
    const std::string drew = "[tray] the panel drew its page";
    const std::size_t drawn_before = program.log_count(drew);
    bool shown = false;
    for (int click = 0; click < 3 && !shown; ++click) {
        session.click(centre, 1);
        // The panel is shown and focused: the active window changes to it.
        shown = session.wait_active_by([&](std::uint64_t active) { return active != before; }, std::chrono::seconds(20));
    }
    if (!shown) return false;
    // The panel is focused before its page is there, and keys given meanwhile are lost: each lost
    // try waited its whole limit for the sign-in page. The keys go once the page says it drew.
    program.wait_log(drew, drawn_before + 1);
    for (int attempt = 0; attempt < 4; ++attempt) {
        session.key(XK_Down);
        session.key(XK_Return);
        if (program.wait_log("[auth] opening the sign-in page", 1, std::chrono::seconds(20))) return true;
    }
    return false;
}

HeldPair::HeldPair()
    : ctrl_(gtktest::XSession::get().keycode(XK_Control_L)), super_(gtktest::XSession::get().keycode(XK_Super_L)) {
    auto& session = gtktest::XSession::get();
    session.keyboard_key(ctrl_, true);
    session.keyboard_key(super_, true);
}

std::chrono::steady_clock::time_point HeldPair::release() {
    const auto now = std::chrono::steady_clock::now();
    if (!held_) return now;
    held_ = false;
    auto& session = gtktest::XSession::get();
    session.keyboard_key(super_, false);
    const auto released = std::chrono::steady_clock::now();
    session.keyboard_key(ctrl_, false);
    return released;
}

::testing::AssertionResult start_and_sign_in(ProgramRun& program, const std::function<void()>& shown) {
    auto failed = [&](const std::string& step) {
        return ::testing::AssertionFailure() << step << "\n" << program.log_and_stacks();
    };
    program.start();
    if (!program.wait_log("[app] ready: signed out")) return failed("the program was never ready, signed out");
    // The start opens the settings window, which takes the focus: the tray comes after it.
    if (!program.wait_log("[settings] shown")) return failed("the settings window was never shown");
    if (shown) shown();
    if (::testing::Test::HasFatalFailure()) return failed("what was shown before the sign-in");
    if (!sign_in_from_the_tray_panel(program)) return failed("the tray panel never opened the sign-in page");
    if (!program.wait_log("[auth] signed in")) return failed("the sign-in never ended");
    if (!std::filesystem::exists(program.home() / "visits"))
        return failed("the sign-in page was not opened in the test's browser");
    return ::testing::AssertionSuccess();
}

}  // namespace vexo::desktoptest
