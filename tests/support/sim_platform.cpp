#include "support/sim_platform.hpp"

namespace vexo::test {

SimPlatform& sim_platform() {
    static SimPlatform* sims = [] {
        auto* s = new SimPlatform();
        platform::Platform bundle;
        bundle.system = &s->system;
        bundle.shell = &s->shell;
        platform::install_platform(bundle);
        return s;
    }();
    return *sims;
}

}  // namespace vexo::test
