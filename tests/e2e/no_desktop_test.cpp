// The real executable started without a desktop session: its normal mode says so and ends, its
// command-line modes still run.
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "e2e/program_run.hpp"

namespace vexo {
namespace {

TEST(NoDesktopSession, NormalModeSaysItNeedsOneAndEndsWithoutTouchingTheProfile) {
    testsupport::TempDir dir;
    const auto home = dir.path() / "home", state = dir.path() / "state", config = dir.path() / "config";
    const std::string env =
        "HOME='" + home.string() + "' XDG_STATE_HOME='" + state.string() + "' XDG_CONFIG_HOME='" + config.string() + "'";
    for (const std::string args : {"", "--autostart"}) {
        auto run = run_program(dir, env, args);
        EXPECT_EQ(run.exit_code, exit_no_desktop) << args;
        EXPECT_EQ(run.out, "") << args;
        EXPECT_EQ(run.err, std::string(no_desktop_text) + "\n") << args;
        EXPECT_FALSE(std::filesystem::exists(state)) << "no log folder";
        EXPECT_FALSE(std::filesystem::exists(config)) << "no profile";
        EXPECT_FALSE(std::filesystem::exists(home)) << "nothing under HOME";
    }
    // An empty DISPLAY names no display.
    auto empty = run_program(dir, "DISPLAY= " + env, "");
    EXPECT_EQ(empty.exit_code, exit_no_desktop);
}

}  // namespace
}  // namespace vexo
