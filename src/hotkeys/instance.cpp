/*
 * Holds the one hotkey service behind a mutex, so threads can install it once, read shares of it,
 * and take it out at the end.
 */
#include "hotkeys/instance.hpp"

namespace vexo::hotkeys {

bool HotkeysSlot::install(std::shared_ptr<Hotkeys> service) {
    std::lock_guard lock(mutex_);
    if (service_ || !service) return false;
    service_ = std::move(service);
    return true;
}

std::shared_ptr<Hotkeys> HotkeysSlot::service() const {
    std::lock_guard lock(mutex_);
    return service_;
}

std::shared_ptr<Hotkeys> HotkeysSlot::take() {
    std::lock_guard lock(mutex_);
    return std::move(service_);
}

}  // namespace vexo::hotkeys
