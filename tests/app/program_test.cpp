// The running program's assembly: set-up over the real subsystems on the simulated desktop leaves
// no seam unjoined. Runs in a process of its own (the platform and the process-wide values are set
// once per process).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/program.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "dictation/dictation.hpp"
#include "platform/platform.hpp"
#include "platform/sim/process_platform.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "support/temp_dir.hpp"

namespace vexo {
namespace {

// Seams whose owners are still being built; each leaves this list when its part is joined.
constexpr const char* still_awaited = "";

// The program as its start makes it over the simulated desktop, in a process of the test's own:
// the router, the program's objects, and what the assembly answered to set-up.
struct BuiltProgram {
    std::shared_ptr<ProgramRouter> router;
    std::shared_ptr<FollowUps> follow_ups;
    std::shared_ptr<ProgramObjects> program;
    std::optional<SetupPorts> assembled;
    std::shared_ptr<platform::AppHandle> app;
};

std::unique_ptr<BuiltProgram> build_program(const std::filesystem::path& dir) {
    auto* system = new platform::sim::SimSystem();
    app_folders().install(std::make_shared<AppFolders>(AppFolders::all_in(dir / "Vexo Dictation")));
    system->set_args({"exe", "--autostart"});
    auto* shell = new platform::sim::SimShell();
    shell->set_app_data_base(dir);
    platform::install_platform(platform::sim::process_platform_bundle(system, shell));
    auto builder = shell->builder();
    auto built = std::make_unique<BuiltProgram>();
    built->router = ProgramRouter::create().value();
    // The program's own set-up step, keeping what the assembly answered.
    auto parts = program_shell_ports(built->router, std::make_shared<FollowUps>());
    built->follow_ups = parts.follow_ups;
    built->program = parts.program;
    parts.setup_app = [b = built.get()](platform::AppHandle& app, bool update_test, bool at_login) {
        b->assembled = assemble_program(app, platform::platform(), *b->router, b->follow_ups, *b->program);
        setup_app(app, update_test, at_login, *b->assembled);
    };
    assemble_shell(*builder, std::move(parts), false, true);
    platform::ShellConfig config;
    config.identifier = "ai.vexo.dictation";
    auto app = builder->build(config);
    if (!app) std::_Exit(2);
    built->app = std::move(*app);
    return built;
}

TEST(ProgramDeathTest, SetUpOverTheRealSubsystemsLeavesNoSeamUnjoined) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    EXPECT_EXIT(
        {
            auto built = build_program(dir.path());
            std::string names = built->assembled ? "" : "the set-up parts,";
            for (const auto& name : unjoined_seams(*built->router, *built->follow_ups)) names += name + ",";
            std::fprintf(stderr, "unjoined: [%s]\n", names.c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), std::string("unjoined: \\[") + still_awaited + "\\]");
}

// Builds the program, ends it as the start does once the loop has returned, and says which of
// the objects the assembly and set-up made are still held anywhere.
[[noreturn]] void end_and_report_kept(const std::filesystem::path& dir) {
    auto built = build_program(dir);
    // Weak shares only: the router's ports, read here, hold the objects too.
    std::vector<std::pair<std::string, std::weak_ptr<const void>>> made;
    {
        const RouterPorts joined = built->router->ports();
        if (!joined.dictation || !joined.hotkeys || !joined.hotkeys()) std::_Exit(3);
        made = {
            {"engine", joined.hotkeys()},
            {"hold", joined.dictation->hold},
            {"finish", joined.dictation->finish},
            {"pipeline", joined.dictation},
            {"pill", joined.pill},
            {"tray panel", joined.tray_panel},
            {"account", joined.account},
            {"updater", joined.update},
        };
    }
    // What set-up posted to the event loop runs, as the loop would have run it before it ended.
    static_cast<platform::sim::SimApp&>(*built->app).drain();
    built->program->end();
    std::string kept;
    for (const auto& [name, weak] : made)
        if (!weak.expired()) kept += name + ",";
    std::fprintf(stderr, "kept: [%s]\n", kept.c_str());
    std::_Exit(0);
}

// Once the loop has returned, the end lets go of everything the assembly and set-up made: the
// hotkey engine (which holds the hold it starts), the surfaces, the pipeline and the account.
TEST(ProgramDeathTest, TheEndLetsGoOfEveryObjectItMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    EXPECT_EXIT(end_and_report_kept(dir.path()), testing::ExitedWithCode(0), "kept: \\[\\]");
}

}  // namespace
}  // namespace vexo
