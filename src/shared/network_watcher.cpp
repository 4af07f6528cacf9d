/*
 * Runs the loop that turns network-address change notifications into wake-ups of the offline
 * watcher, pausing after a failed wait.
 */
#include "shared/network_watcher.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/system.hpp"

namespace vexo {

WakeUp& connection_wakeup() {
    // Built on first call, and every later caller shares the same wake-up.
    static WakeUp wakeup;
    return wakeup;
}

void watch_network_changes(const NetworkChangeWait& wait, const std::function<void()>& signal,
                           std::stop_token stop, std::chrono::milliseconds error_pause) {
    std::mutex m;
    // Nothing notifies this variable; with the always-false predicate only the pause running out
    // or a stop request ends the wait.
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        if (!wait()) {
            std::unique_lock lock(m);
            cv.wait_for(lock, stop, error_pause, [] { return false; });
            if (stop.stop_requested()) return;
        }
        signal();
    }
}

void watch_network_changes(platform::System& system) {
    watch_network_changes([&system]() -> Result<void> { return system.wait_network_change(); },
                          [] { connection_wakeup().wake(); });
}

}  // namespace vexo
