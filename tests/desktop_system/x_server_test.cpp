// The program's X connections when things go wrong on the X side: an X error on a connection that
// is not the program's own (a toolkit's) goes to the toolkit's handler once, after every desktop
// facility opened its connections; when the X server goes away under the running program it ends
// with a line in its log that says why; and a display that does not open is named as it ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "base/files.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "e2e/program_run.hpp"
#include "desktop_support/x_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace vexo {
namespace {

using gtktest::XSession;

// Everything the child writes until it closes its standard output (it ends); none when it is still
// writing, or silent, after `limit`.
std::optional<std::string> read_all(int fd, std::chrono::seconds limit) {
    std::string out;
    char buffer[512];
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) return out;
    }
}

// The first line the child writes (Xvfb's display number with -displayfd 1).
std::string read_line(int fd) {
    std::string out;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
    return out;
}

TEST(XConnections, AnErrorOnAToolkitsConnectionGoesToTheToolkitsHandlerOnce) {
    XSession::get();
    auto probe = XSession::spawn_child({(testsupport::build_dir() / "tests" / "vexo-x-errors-probe").string()});
    ASSERT_GT(probe.pid, 0);
    // Handlers that hand an error to each other go round until the stack ends (or for ever, where
    // the compiler made the calls jumps).
    const auto said = read_all(probe.out, std::chrono::seconds(60));
    if (!said) {
        XSession::end_child(probe);
        FAIL() << "the probe did not end: its X error went round the handlers";
    }
    int status = 0;
    ASSERT_EQ(waitpid(probe.pid, &status, 0), probe.pid);
    probe.pid = -1;
    XSession::end_child(probe);
    ASSERT_TRUE(WIFEXITED(status)) << "the probe was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // One error on the toolkit's connection; none of the facilities' own errors reach it.
    EXPECT_EQ(*said, "toolkit saw 1\n");
}

TEST(XConnections, TheProgramSaysWhyItEndsWhenTheXServerGoesAway) {
    auto& session = XSession::get();
    auto server = XSession::spawn_child({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
    ASSERT_GT(server.pid, 0);
    const std::string number = read_line(server.out);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report its display";

    testsupport::TempDir dir;
    desktoptest::ProgramRun program(testsupport::build_dir() / "vexo-dictation-local", dir.path() / "home",
                                    {{"DISPLAY", ":" + number}, {"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}});
    program.start();
    ASSERT_TRUE(program.wait_log("[app] ready")) << program.log_and_stacks();
    // Every connection breaks at once: the server is gone, not asked to end.
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    server.pid = -1;
    XSession::end_child(server);

    ASSERT_TRUE(program.wait_ended(std::chrono::seconds(60))) << program.log_and_stacks();
    const std::string line = "[x11] the connection to the X server :" + number + " broke";
    EXPECT_EQ(program.log_count(line), 1u) << program.log();
}

// An X authority file of one cookie for any display (FamilyWild): an X server started with it
// refuses every client that does not bring the cookie.
void write_cookie_file(const std::filesystem::path& path) {
    auto field = [](std::string_view bytes) {
        std::string out{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xFF)};
        return out + std::string(bytes);
    };
    const std::string cookie(16, '\x5a');
    ASSERT_TRUE(write_whole(path, std::string("\xff\xff", 2) + field("") + field("") + field("MIT-MAGIC-COOKIE-1") +
                                      field(cookie)));
}

// A display that does not open (here one that refuses this user, as a stale or foreign DISPLAY
// does): the program says which one on standard error and in its log, where a person who started it
// from a menu finds it, and ends with the no-desktop code without touching the profile.
TEST(XConnections, ADisplayThatDoesNotOpenIsNamedAndEndsWithACode) {
    testsupport::TempDir dir;
    const auto cookies = dir.path() / "cookies";
    write_cookie_file(cookies);
    auto server = XSession::spawn_child(
        {"Xvfb", "-displayfd", "1", "-auth", cookies.string(), "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    ASSERT_GT(server.pid, 0);
    const std::string display = ":" + read_line(server.out);
    ASSERT_NE(display, ":") << "Xvfb did not report its display";

    const auto home = dir.path() / "home";
    const std::string env = "HOME='" + home.string() + "' XDG_STATE_HOME='" + (dir.path() / "state").string() +
                            "' XDG_CONFIG_HOME='" + (dir.path() / "config").string() + "' DISPLAY=" + display;
    const auto run = run_program(dir, env, "", "vexo-dictation-local");
    XSession::end_child(server);

    EXPECT_EQ(run.exit_code, exit_no_desktop) << run.err;
    EXPECT_NE(run.err.find(unopened_display_text(display) + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    const auto log = dir.path() / "state" / "Vexo Dictation" / "logs" / "vexo-dictation.log";
    const std::string logged = read_whole(log).value_or("(no log at " + log.string() + ")");
    EXPECT_NE(logged.find("[app] " + unopened_display_text(display) + "\n"), std::string::npos) << logged;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config")) << "no profile";
}

}  // namespace
}  // namespace vexo
