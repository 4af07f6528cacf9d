// The program started again and again in one person's session (HOME and XDG only): a second start
// only hands over to the running copy and leaves that copy's log whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "app/startup.hpp"
#include "base/files.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/x_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vexo {
namespace {

using desktoptest::ProgramRun;
using gtktest::XSession;
namespace fs = std::filesystem;

constexpr std::string_view started = "[app] Vorlo ";

ProgramRun program_in(const fs::path& home) {
    return ProgramRun(testsupport::build_dir() / "vexo-dictation-local", home,
                      {{"DBUS_SESSION_BUS_ADDRESS", XSession::get().bus_address()}});
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Lines enough to take the log past the size at which a start cuts it, as hours of running do.
void grow_past_the_limit(const fs::path& log, std::string_view first_line) {
    std::string lines(first_line);
    const std::string filler = "[test] a line of the hours the copy has run\n";
    while (lines.size() <= log_truncate_above) lines += filler;
    auto before = read_whole(log);
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(write_whole(log, *before + lines));
}

TEST(ProgramStarts, ASecondStartLeavesTheRunningCopysLogWhole) {
    XSession::get();
    testsupport::TempDir dir;
    const auto home = dir.path() / "home";
    auto first = program_in(home);
    first.start();
    ASSERT_TRUE(first.wait_log("[app] ready")) << first.log();
    desktoptest::screenshot("program-starts-running-copy");
    const std::string hours = "[test] the running copy's earlier hours\n";
    grow_past_the_limit(first.log_path(), hours);

    // A second start hands its arguments over and ends; its own lines join the log.
    auto second = program_in(home);
    second.start();
    ASSERT_TRUE(second.wait_ended(std::chrono::seconds(60))) << second.log();
    const std::string log = read_whole(first.log_path()).value_or("");
    EXPECT_GT(log.size(), log_truncate_above);
    EXPECT_TRUE(log.starts_with(started)) << log.substr(0, 400);
    EXPECT_EQ(count_of(log, hours), 1u);
    EXPECT_EQ(count_of(log, started), 2u) << "the second start's lines follow the running copy's";
    // The running copy goes on writing after them.
    ASSERT_TRUE(first.wait_log("[shell] a second launch handed over to this copy")) << log.substr(log.size() - 2000);
    first.stop();

    // Alone with a log over its limit, a start cuts it.
    auto alone = program_in(home);
    alone.start();
    // Its ready line, whether it is the only one or follows the earlier copies'.
    const std::string ready = "[app] ready";
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            const std::string log = read_whole(alone.log_path()).value_or("");
            return count_of(log, ready) == (count_of(log, hours) == 0 ? 1u : 2u);
        },
        std::chrono::seconds(60)))
        << alone.log().substr(0, 2000);
    const std::string cut = read_whole(alone.log_path()).value_or("");
    EXPECT_LT(cut.size(), log_truncate_above);
    EXPECT_EQ(count_of(cut, hours), 0u);
    EXPECT_TRUE(cut.starts_with(started)) << cut.substr(0, 400);
    alone.stop();
}

}  // namespace
}  // namespace vexo
