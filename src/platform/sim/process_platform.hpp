#pragma once
// The simulated desktop's pieces as the program and its tests put them together: one simulated
// machine (its keyboard types into its windows and its windows own its clipboard) and one quiet
// microphone; and the whole simulated desktop as one bundle, for the tests that run the whole
// program on it.
#include <memory>

#include "platform/platform.hpp"
#include "platform/shell.hpp"

namespace vexo::platform::sim {

class SimAudio;
class SimClipboard;
class SimDesktop;
class SimInput;
class SimSystem;

// One simulated machine, joined: synthesized keys reach its focused window, and its applications
// paste from its clipboard. Its parts are never destroyed: threads may use them until the process
// ends.
struct StandInMachine {
    SimClipboard* clipboard;
    SimDesktop* desktop;
    SimInput* input;
};
StandInMachine make_stand_in_machine();

// The stand-in sound system: one quiet microphone at the usual desktop rate (never destroyed).
SimAudio* make_stand_in_audio();

// The whole simulated desktop around the given system and shell (never destroyed).
Platform process_platform_bundle(SimSystem* system, Shell* shell);

}  // namespace vexo::platform::sim
