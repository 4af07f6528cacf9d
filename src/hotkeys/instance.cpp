#include "hotkeys/instance.hpp"

#include <mutex>

namespace vexo::hotkeys {
namespace {

// The process's one service, installed by set-up and reached from the parts that find it here.
// Never destroyed: the service's own thread, and the pipeline's and the pill's threads that call
// into it, may still run while the process exits.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<Hotkeys> service;
};
Installed& installed() {
    static auto* slot = new Installed;
    return *slot;
}

}  // namespace

bool install_hotkeys(std::shared_ptr<Hotkeys> service) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    if (slot.service || !service) return false;
    slot.service = std::move(service);
    return true;
}

Hotkeys* hotkeys_service() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    return slot.service.get();
}

}  // namespace vexo::hotkeys
