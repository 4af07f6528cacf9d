#pragma once
// The platform of the running program on this machine: the in-process stand-ins, seeded from the
// real process (its environment and arguments). Installed once, before start-up.
#include "platform/platform.hpp"

namespace vexo::platform::sim {

class SimShell;
class SimSystem;

// The whole simulated desktop around the given system and shell (never destroyed).
Platform process_platform_bundle(SimSystem* system, SimShell* shell);

void install_process_platform(int argc, char** argv);

}  // namespace vexo::platform::sim
