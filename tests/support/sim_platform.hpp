#pragma once
// One process-wide simulated platform for tests that go through `platform::platform()`. The
// bundle is installed on first use; tests script its parts and reset what they changed.
#include "platform/platform.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"

namespace vexo::test {

struct SimPlatform {
    platform::sim::SimSystem system;
    platform::sim::SimShell shell;
};

// Installs the bundle the first time; every later call answers the same one.
SimPlatform& sim_platform();

}  // namespace vexo::test
