// The running program on the tests' desktop: Ctrl+Super held on the desktop's own keyboard starts a
// hold and letting go ends it (the stand-in microphone is silent, so it ends as a quiet hold).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/keysym.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

// Waits until the file holds `line`: every change under `root` (where the file will appear) wakes it.
bool wait_for_line(const std::filesystem::path& root, const std::filesystem::path& file, const std::string& line,
                   std::chrono::seconds limit = 60s) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::filesystem::create_directories(root);
    const auto until = std::chrono::steady_clock::now() + limit;
    bool found = false;
    for (;;) {
        // The folders appear one by one: watch each that is there.
        for (auto dir = file.parent_path(); dir.string().size() >= root.string().size(); dir = dir.parent_path())
            if (std::filesystem::exists(dir)) inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
        if ((found = read_text(file).find(line) != std::string::npos)) break;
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

TEST(RunningProgram, HoldingCtrlSuperStartsAndEndsAHold) {
    auto& session = gtktest::XSession::get();
    testsupport::TempDir dir;
    const auto app_data = dir.path() / "lad";
    const auto runtime = dir.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const auto log = app_data / "Vexo Dictation" / "logs" / "vexo-dictation.log";
    const std::string program = (testsupport::build_dir() / "vexo-dictation-local").string();

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        setenv("LOCALAPPDATA", app_data.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for_line(dir.path(), log, "[hotkeys] raw keyboard input on")) << read_text(log);
    EXPECT_TRUE(wait_for_line(dir.path(), log, "[app] ready")) << read_text(log);

    const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
    session.keyboard_key(ctrl, true);
    session.keyboard_key(super, true);
    EXPECT_TRUE(wait_for_line(dir.path(), log, "[dictation] start")) << read_text(log);
    session.screenshot(testsupport::build_dir() / "screenshots" / "desktop-keys-program-hold.png");
    session.keyboard_key(super, false);
    session.keyboard_key(ctrl, false);
    EXPECT_TRUE(wait_for_line(dir.path(), log, "[dictation] stop")) << read_text(log);

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vexo
