#include "support/sim_platform.hpp"

#include <cstdio>
#include <cstdlib>

namespace vexo::testsupport {

SimPlatform& sim_platform() {
    static SimPlatform* sims = [] {
        auto* made = new SimPlatform();
        platform::Platform bundle;
        bundle.secrets = &made->secrets;
        bundle.system = &made->system;
        bundle.shell = &made->shell;
        bundle.desktop = &made->desktop;
        bundle.clipboard = &made->clipboard;
        bundle.input = &made->input;
        bundle.audio = &made->audio;
        if (auto installed = platform::install_platform(bundle); !installed) {
            std::fprintf(stderr, "the tests' platform: %s\n", installed.error().c_str());
            std::abort();
        }
        return made;
    }();
    return *sims;
}

}  // namespace vexo::testsupport
