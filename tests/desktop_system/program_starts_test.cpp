// The program started again and again in one person's session (HOME and XDG only): a second start
// only hands over to the running copy and leaves that copy's log whole, and a profile an earlier
// version kept under LOCALAPPDATA and APPDATA, once noted in the config home, stays in use.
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
#include "platform/known_folders.hpp"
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

// The profile an earlier version kept where LOCALAPPDATA and APPDATA pointed: its log and its
// settings (the first-run marker among them).
struct EarlierProfile {
    fs::path local, roaming, log;
    explicit EarlierProfile(const fs::path& root)
        : local(root / "lad" / "Vexo Dictation"), roaming(root / "ad" / "ai.vexo.dictation"),
          log(local / "logs" / "vexo-dictation.log") {
        desktoptest::write_file(log, "[test] the earlier profile's log\n");
        desktoptest::write_file(roaming / "autostart-set", "1");
        desktoptest::write_file(roaming / "hotkeys.json", "{}");
    }
    // The note a start with those variables leaves in the config home (tests/app starts so): the
    // starts of a plain session find the profile through it.
    void note_in(const fs::path& config_home) const {
        desktoptest::write_file(config_home / std::string(platform::earlier_folders_record),
                                "LOCALAPPDATA=" + local.parent_path().string() + "\nAPPDATA=" +
                                    roaming.parent_path().string() + "\n");
    }
};

TEST(ProgramStarts, AnEarlierProfileOnceNotedStaysInUse) {
    XSession::get();
    testsupport::TempDir dir;
    const auto home = dir.path() / "home";
    const EarlierProfile earlier(dir.path());
    const fs::path xdg_marker = home / "config" / "ai.vexo.dictation" / "autostart-set";

    // A start before the profile was noted cannot know of it: it is a first run in the XDG folders.
    {
        auto unaware = program_in(home);
        unaware.start();
        ASSERT_TRUE(unaware.wait_log("[app] ready")) << unaware.log();
        ASSERT_TRUE(fs::exists(xdg_marker));
        unaware.stop();
    }
    // Once noted, the earlier profile is the one in use, and the log says which is left.
    earlier.note_in(home / "config");
    {
        auto noted = program_in(home);
        noted.start();
        ASSERT_TRUE(testsupport::eventually([&] { return count_of(read_whole(earlier.log).value_or(""), "[app] ready") == 1; },
                                            std::chrono::seconds(60)))
            << read_whole(earlier.log).value_or("") << noted.log();
        desktoptest::screenshot("program-starts-earlier-profile");
        const std::string log = read_whole(earlier.log).value_or("");
        EXPECT_NE(log.find("[app] the history, clips and log at " + earlier.local.string() + " stay in use; the ones at "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find((home / "state" / "Vexo Dictation").string()), std::string::npos) << "the unaware start's log";
        EXPECT_NE(log.find("[app] the settings at " + earlier.roaming.string() + " stay in use; the ones at " +
                           (home / "config" / "ai.vexo.dictation").string() + " are left as they are"),
                  std::string::npos)
            << log;
        noted.stop();
    }
    // And it stays in use: no first run, nothing new in the XDG folders.
    fs::remove(xdg_marker);
    fs::remove_all(home / "state");
    {
        auto without = program_in(home);
        without.start();
        ASSERT_TRUE(testsupport::eventually([&] { return count_of(read_whole(earlier.log).value_or(""), "[app] ready") == 2; },
                                            std::chrono::seconds(60)))
            << read_whole(earlier.log).value_or("") << without.log();
        EXPECT_FALSE(fs::exists(xdg_marker)) << "a first run again";
        EXPECT_FALSE(fs::exists(home / "state" / "Vexo Dictation")) << "a log in the XDG folders";
        without.stop();
    }
    EXPECT_EQ(read_whole(earlier.roaming / "autostart-set"), "1");
    EXPECT_TRUE(read_whole(earlier.log).value_or("").starts_with("[test] the earlier profile's log\n"));
}

}  // namespace
}  // namespace vexo
