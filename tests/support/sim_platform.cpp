#include "support/sim_platform.hpp"

namespace vexo::testsupport {

SimPlatform& sim_platform() {
    static SimPlatform* sims = [] {
        auto* made = new SimPlatform();
        platform::Platform bundle;
        bundle.secrets = &made->secrets;
        bundle.system = &made->system;
        bundle.shell = &made->shell;
        bundle.desktop = &made->desktop;
        platform::install_platform(bundle);
        return made;
    }();
    return *sims;
}

}  // namespace vexo::testsupport
