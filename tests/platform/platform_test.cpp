// The bundle of facilities is handed over whole or not at all.
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/secrets.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"

namespace vexo::platform {
namespace {

// Each case clears one member of an otherwise complete bundle. install_platform must refuse it,
// name the missing member, and leave nothing installed.
TEST(InstallPlatform, ABundleWithAnEmptyMemberIsRefusedAndNamesIt) {
    sim::SimShell shell;
    sim::SimInput input;
    sim::SimDesktop desktop{1};
    sim::SimClipboard clipboard;
    sim::SimAudio audio;
    sim::SimSecrets secrets;
    sim::SimSystem system;
    const Platform whole{&shell, &input, &desktop, &clipboard, &audio, &secrets, &system};
    struct Case {
        Platform bundle;
        const char* error;
    };
    // member is a pointer to a Platform data member, so one lambda clears any member in a copy of
    // the whole bundle.
    auto without = [&](auto member) {
        Platform bundle = whole;
        bundle.*member = nullptr;
        return bundle;
    };
    const Case cases[] = {
        {without(&Platform::shell), "the platform bundle has no window shell"},
        {without(&Platform::input), "the platform bundle has no keyboard input"},
        {without(&Platform::desktop), "the platform bundle has no desktop"},
        {without(&Platform::clipboard), "the platform bundle has no clipboard"},
        {without(&Platform::audio), "the platform bundle has no audio"},
        {without(&Platform::secrets), "the platform bundle has no secret store"},
        {without(&Platform::system), "the platform bundle has no system"},
        {Platform{}, "the platform bundle has no window shell"},
    };
    for (const Case& c : cases) {
        auto installed = install_platform(c.bundle);
        ASSERT_FALSE(installed) << c.error;
        EXPECT_EQ(installed.error(), c.error);
        // Checked after every refusal, so an earlier case cannot have installed anything either.
        EXPECT_EQ(platform().shell, nullptr) << "a refused bundle leaves nothing installed";
    }
}

}  // namespace
}  // namespace vexo::platform
