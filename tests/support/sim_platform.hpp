#pragma once
// The simulated platform, installed once per test process (the platform slot is set-once), shared
// by every test of the executable. Tests reset the parts they script.
#include "platform/platform.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/secrets.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/sim/sim_shell.hpp"

namespace vexo::testsupport {

struct SimPlatform {
    platform::sim::SimSecrets secrets;
    platform::sim::SimSystem system;
    platform::sim::SimShell shell;
    platform::sim::SimClipboard clipboard;
    platform::sim::SimInput input;
    platform::sim::SimAudio audio;  // no microphone until a test adds one
    // This process is kOwnProcess on the simulated desktop.
    platform::sim::SimDesktop desktop{kOwnProcess};
    static constexpr platform::ProcessId kOwnProcess = 4000;

    SimPlatform() { desktop.attach_clipboard(clipboard); }

    // Its members as the bundle the objects a test makes are given.
    platform::Platform facilities() {
        return {.shell = &shell, .input = &input, .desktop = &desktop, .clipboard = &clipboard, .audio = &audio,
                .secrets = &secrets, .system = &system};
    }
};

// Installs the simulated platform on first use and answers it.
SimPlatform& sim_platform();

}  // namespace vexo::testsupport
