#pragma once
// The whole simulated desktop as one bundle, for the tests that run the whole program on it.
#include <memory>

#include "platform/platform.hpp"
#include "platform/shell.hpp"

namespace vexo::platform::sim {

class SimSystem;

// The whole simulated desktop around the given system and shell (never destroyed).
Platform process_platform_bundle(SimSystem* system, Shell* shell);

}  // namespace vexo::platform::sim
