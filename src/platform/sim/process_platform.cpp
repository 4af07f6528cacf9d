/*
 * Builds the simulated desktop: one SimInput, SimDesktop and SimClipboard wired together, and a
 * SimAudio holding one mono 48000 Hz microphone. The bundle adds a new SimSecrets around the
 * caller's system and shell. Every object here is made with new and never freed.
 */
#include "platform/sim/process_platform.hpp"

#include <unistd.h>

#include "platform/platform.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/secrets.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"

namespace vexo::platform::sim {

StandInMachine make_stand_in_machine() {
    // The desktop is given the current process id.
    StandInMachine machine{new SimClipboard(), new SimDesktop(static_cast<ProcessId>(::getpid())), new SimInput()};
    machine.desktop->attach_keyboard(*machine.input);
    machine.desktop->attach_clipboard(*machine.clipboard);
    return machine;
}

SimAudio* make_stand_in_audio() {
    auto* audio = new SimAudio();
    audio->add_device(std::make_shared<SimMicrophone>("Microphone (simulated)",
                                                      AudioConfig{.channels = 1, .sample_rate = 48000}),
                      true);
    return audio;
}

Platform process_platform_bundle(SimSystem* system, Shell* shell) {
    // Only the pointers are copied out of the machine, and each call builds a new, separate
    // machine.
    const auto machine = make_stand_in_machine();
    Platform bundle;
    bundle.system = system;
    bundle.shell = shell;
    bundle.secrets = new SimSecrets();
    bundle.input = machine.input;
    bundle.clipboard = machine.clipboard;
    bundle.desktop = machine.desktop;
    bundle.audio = make_stand_in_audio();
    return bundle;
}

}  // namespace vexo::platform::sim
