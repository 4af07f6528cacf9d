#include "platform/sim/process_platform.hpp"

#include "platform/platform.hpp"
#include "platform/sim/secrets.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"

namespace vexo::platform::sim {

void install_process_platform(int argc, char** argv, std::unique_ptr<Shell> real_shell) {
    // Kept for the whole run and never destroyed: threads may use them until the process ends.
    auto* system = SimSystem::from_process(argc, argv).release();
    Shell* shell = real_shell ? real_shell.release() : new SimShell();
    auto* secrets = new SimSecrets();
    Platform bundle;
    bundle.system = system;
    bundle.shell = shell;
    bundle.secrets = secrets;
    install_platform(bundle);
}

}  // namespace vexo::platform::sim
