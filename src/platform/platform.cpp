#include "platform/platform.hpp"

#include <atomic>

namespace vexo::platform {
namespace {
enum class Slot { empty, filling, filled };
Platform g_platform;
const Platform g_none;
// The bundle is published only once it is whole: a thread that asks while another installs sees
// the empty bundle, never a half-written one.
std::atomic<Slot> g_slot{Slot::empty};
}  // namespace

bool install_platform(const Platform& bundle) {
    Slot expected = Slot::empty;
    if (!g_slot.compare_exchange_strong(expected, Slot::filling)) return false;
    g_platform = bundle;
    g_slot.store(Slot::filled, std::memory_order_release);
    return true;
}

const Platform& platform() {
    return g_slot.load(std::memory_order_acquire) == Slot::filled ? g_platform : g_none;
}

}  // namespace vexo::platform
