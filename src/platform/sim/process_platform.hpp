#pragma once
// The platform of the running program on this machine: the in-process stand-ins, seeded from the
// real process (its environment and arguments). Installed once, before start-up.
#include <memory>

#include "platform/platform.hpp"
#include "platform/shell.hpp"

namespace vexo::platform::sim {

class SimSystem;

// The whole simulated desktop around the given system and shell (never destroyed).
Platform process_platform_bundle(SimSystem* system, Shell* shell);

// `shell`, when given, takes the simulated window shell's place.
void install_process_platform(int argc, char** argv, std::unique_ptr<Shell> shell = nullptr);

}  // namespace vexo::platform::sim
