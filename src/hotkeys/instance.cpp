#include "hotkeys/instance.hpp"

#include <mutex>

namespace vexo::hotkeys {
namespace {
std::mutex g_mutex;
std::shared_ptr<Hotkeys> g_service;
}  // namespace

bool install_hotkeys(std::shared_ptr<Hotkeys> service) {
    std::lock_guard lock(g_mutex);
    if (g_service || !service) return false;
    g_service = std::move(service);
    return true;
}

Hotkeys* hotkeys_service() {
    std::lock_guard lock(g_mutex);
    return g_service.get();
}

}  // namespace vexo::hotkeys
