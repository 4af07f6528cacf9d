/*
 * Tests how a system package is installed: which installer command is chosen from the tools found,
 * which files count as system packages, and how run_package_installer turns the installer's ending
 * into success or an error message. Each case writes a shell script as the installer, and the
 * script saves its arguments to a file. That lets every case also check that the package path is
 * passed after the command's own arguments.
 */
#include "platform/package_install.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace vexo::platform {
namespace {

using testsupport::TempDir;

TEST(PackageInstall, PkexecWithAptWhereBothArePresentElseTheDesktopsHandler) {
    using Found = std::set<std::string_view>;
    const std::vector<std::string> apt{"pkexec", "apt-get", "install", "--yes"};
    const struct {
        Found found;
        std::optional<std::vector<std::string>> command;
    } cases[] = {
        {{"pkexec", "apt-get"}, apt},
        {{"apt-get"}, std::nullopt},
        {{"pkexec"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The predicate says whether a tool is found. The apt command needs both pkexec and
        // apt-get; any other mix yields no command.
        auto chosen = system_package_installer([&](std::string_view p) { return c.found.contains(p); });
        EXPECT_EQ(chosen, c.command) << c.found.size();
    }
    // A .deb path counts as a system package; a .exe path does not.
    EXPECT_TRUE(is_system_package("/tmp/x/vexo-dictation-update.deb"));
    EXPECT_FALSE(is_system_package("/tmp/x/vexo-dictation-setup.exe"));
}

// A stand-in installer: records its arguments, then ends as the real one would.
std::vector<std::string> fake_installer(const TempDir& dir, std::string_view body) {
    auto script = dir.path() / "installer.sh";
    // printf '%s\n' "$@" writes each argument on its own line to the args file, before the case's
    // body decides how the script ends.
    std::string text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir.path() / "args").string() + "\"\n";
    text += body;
    text += '\n';
    EXPECT_TRUE(write_atomic(script, text));
    // Sets the permissions to read, write and execute for the owner only, which is enough for the
    // script to run.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The command is the script followed by "install", so the args file should read "install" and
    // then the package path.
    return {script.string(), "install"};
}

TEST(PackageInstall, TheInstallersEndIsTheOutcomeAndItIsGivenThePackage) {
    const struct {
        const char* name;
        const char* body;
        const char* error;  // empty: installed
    } cases[] = {
        {"accepted", "exit 0", ""},
        {"authentication dismissed", "exit 126", "the authentication was cancelled"},
        {"not authorised", "exit 127", "the installation was not authorised"},
        {"the package refused", "exit 100", "the package installer refused the package (exit code 100)"},
        {"killed", "kill -9 $$", "the package installer was stopped by signal 9"},
    };
    // Exit 126 means cancelled and 127 means not authorised. Any other non-zero code is quoted in
    // the message, and a death by signal names the signal.
    for (const auto& c : cases) {
        TempDir dir;
        auto command = fake_installer(dir, c.body);
        auto outcome = run_package_installer(command, dir.path() / "update.deb");
        // An empty expected error marks the case where installation must succeed.
        if (*c.error == 0) {
            EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
        } else {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error(), c.error) << c.name;
        }
        // The arguments are checked in failing cases too. value_or("") turns a missing args file
        // into a failed comparison.
        EXPECT_EQ(read_whole(dir.path() / "args").value_or(""), "install\n" + (dir.path() / "update.deb").string() + "\n")
            << c.name;
    }
}

TEST(PackageInstall, AMissingInstallerIsAFailureToStart) {
    // A command whose program cannot be started fails with "start ", then the path, then the
    // reason.
    auto outcome = run_package_installer({"/nonexistent/installer"}, "/tmp/update.deb");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("start /nonexistent/installer: ")) << outcome.error();
    // An empty command also fails.
    EXPECT_FALSE(run_package_installer({}, "/tmp/update.deb"));
}

}  // namespace
}  // namespace vexo::platform
