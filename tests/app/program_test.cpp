// The running program's assembly: set-up over the real subsystems on the simulated desktop leaves
// no seam unjoined. Runs in a process of its own (the platform and the process-wide values are set
// once per process).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/program.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "platform/platform.hpp"
#include "platform/sim/process_platform.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "support/temp_dir.hpp"

namespace vexo {
namespace {

// Seams whose owners are still being built; each leaves this list when its part is joined.
constexpr const char* still_awaited = "";

TEST(ProgramDeathTest, SetUpOverTheRealSubsystemsLeavesNoSeamUnjoined) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    EXPECT_EXIT(
        {
            auto* system = new platform::sim::SimSystem();
            app_folders().install(std::make_shared<AppFolders>(AppFolders::all_in(dir.path() / "Vexo Dictation")));
            system->set_args({"exe", "--autostart"});
            auto* shell = new platform::sim::SimShell();
            shell->set_app_data_base(dir.path());
            platform::install_platform(platform::sim::process_platform_bundle(system, shell));
            auto builder = shell->builder();
            // The program's own set-up step, keeping what the assembly answered.
            std::optional<SetupPorts> assembled;
            auto router = ProgramRouter::create().value();
            auto parts = program_shell_ports(router, std::make_shared<FollowUps>());
            const std::shared_ptr<FollowUps> follow_ups = parts.follow_ups;
            const std::shared_ptr<ProgramObjects> program = parts.program;
            parts.setup_app = [&](platform::AppHandle& app, bool update_test, bool at_login) {
                assembled = assemble_program(app, platform::platform(), *router, follow_ups, *program);
                setup_app(app, update_test, at_login, *assembled);
            };
            assemble_shell(*builder, std::move(parts), false, true);
            platform::ShellConfig config;
            config.identifier = "ai.vexo.dictation";
            if (!builder->build(config)) std::_Exit(2);
            std::string names = assembled ? "" : "the set-up parts,";
            if (assembled)
                for (const auto& name : unjoined_seams(*assembled, *router, *follow_ups)) names += name + ",";
            std::fprintf(stderr, "unjoined: [%s]\n", names.c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), std::string("unjoined: \\[") + still_awaited + "\\]");
}

}  // namespace
}  // namespace vexo
