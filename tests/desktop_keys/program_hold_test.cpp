// The running program on the tests' desktop: Ctrl+Super held on the desktop's own keyboard starts a
// hold and letting go ends it (the stand-in microphone is silent, so it ends as a quiet hold).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/keysym.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/x_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace vexo {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RunningProgram, HoldingCtrlSuperStartsAndEndsAHold) {
    auto& session = gtktest::XSession::get();
    testsupport::TempDir dir;
    const auto home = dir.path() / "home";
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const auto log = home / ".local" / "state" / "Vexo Dictation" / "logs" / "vexo-dictation.log";
    const std::string program = (testsupport::build_dir() / "vexo-dictation-local").string();

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        // A plain Linux session's folders: HOME and the XDG runtime folder, the rest by default.
        setenv("HOME", home.c_str(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) unsetenv(name);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(desktoptest::wait_for_lines(dir.path(), log, "[hotkeys] raw keyboard input on")) << read_text(log);
    EXPECT_TRUE(desktoptest::wait_for_lines(dir.path(), log, "[app] ready")) << read_text(log);

    const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
    session.keyboard_key(ctrl, true);
    session.keyboard_key(super, true);
    EXPECT_TRUE(desktoptest::wait_for_lines(dir.path(), log, "[dictation] start")) << read_text(log);
    session.screenshot(testsupport::build_dir() / "screenshots" / "desktop-keys-program-hold.png");
    session.keyboard_key(super, false);
    session.keyboard_key(ctrl, false);
    EXPECT_TRUE(desktoptest::wait_for_lines(dir.path(), log, "[dictation] stop")) << read_text(log);

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vexo
