/*
 * Makes the simulated platform once and installs its facilities as the process's platform.
 */
#include "support/sim_platform.hpp"

#include <cstdio>
#include <cstdlib>

namespace vexo::testsupport {

SimPlatform& sim_platform() {
    // Static local, built on first call only and never deleted, so it outlives every test; a
    // refused install aborts the run.
    static SimPlatform* sims = [] {
        auto* made = new SimPlatform();
        if (auto installed = platform::install_platform(made->facilities()); !installed) {
            std::fprintf(stderr, "the tests' platform: %s\n", installed.error().c_str());
            std::abort();
        }
        return made;
    }();
    return *sims;
}

}  // namespace vexo::testsupport
