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

Platform process_platform_bundle(SimSystem* system, Shell* shell) {
    // Kept for the whole run and never destroyed: threads may use them until the process ends.
    auto* clipboard = new SimClipboard();
    auto* desktop = new SimDesktop(static_cast<ProcessId>(::getpid()));
    desktop->attach_clipboard(*clipboard);  // the applications paste from the program's clipboard
    auto* audio = new SimAudio();
    // One quiet microphone at the usual desktop rate.
    audio->add_device(std::make_shared<SimMicrophone>("Microphone (simulated)",
                                                      AudioConfig{.channels = 1, .sample_rate = 48000}),
                      true);
    auto* input = new SimInput();
    desktop->attach_keyboard(*input);  // synthesized keys reach the focused window
    Platform bundle;
    bundle.system = system;
    bundle.shell = shell;
    bundle.secrets = new SimSecrets();
    bundle.input = input;
    bundle.clipboard = clipboard;
    bundle.desktop = desktop;
    bundle.audio = audio;
    return bundle;
}

}  // namespace vexo::platform::sim
