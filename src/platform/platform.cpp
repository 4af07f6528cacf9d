#include "platform/platform.hpp"

#include <atomic>

namespace vexo::platform {
namespace {
Platform g_platform;
std::atomic<bool> g_installed{false};
}  // namespace

bool install_platform(const Platform& bundle) {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return false;
    g_platform = bundle;
    return true;
}

const Platform& platform() { return g_platform; }

}  // namespace vexo::platform
