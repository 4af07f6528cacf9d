#include "platform/platform.hpp"

#include <atomic>

namespace vexo::platform {
namespace {
enum class Slot { empty, filling, filled };
// The installed bundle stays process-wide: every subsystem reaches the desktop's facilities through
// it, from any thread, until the process ends. It holds only pointers, so nothing of it is
// destroyed at exit while a thread still uses a facility.
Platform g_platform;
const Platform g_none;
// The bundle is published only once it is whole: a thread that asks while another installs sees
// the empty bundle, never a half-written one.
std::atomic<Slot> g_slot{Slot::empty};

// The first facility the bundle lacks, in the order of the struct.
const char* missing_facility(const Platform& bundle) {
    if (!bundle.shell) return "window shell";
    if (!bundle.input) return "keyboard input";
    if (!bundle.desktop) return "desktop";
    if (!bundle.clipboard) return "clipboard";
    if (!bundle.audio) return "audio";
    if (!bundle.secrets) return "secret store";
    if (!bundle.system) return "system";
    return nullptr;
}
}  // namespace

Result<void> install_platform(const Platform& bundle) {
    if (const char* missing = missing_facility(bundle))
        return fail(std::string("the platform bundle has no ") + missing);
    Slot expected = Slot::empty;
    if (!g_slot.compare_exchange_strong(expected, Slot::filling)) return fail("a platform is installed already");
    g_platform = bundle;
    g_slot.store(Slot::filled, std::memory_order_release);
    return {};
}

const Platform& platform() {
    return g_slot.load(std::memory_order_acquire) == Slot::filled ? g_platform : g_none;
}

}  // namespace vexo::platform
