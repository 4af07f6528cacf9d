#pragma once
// The online state, and the network watcher: a plain thread that waits for the system to report a change of the
// computer's network addresses and then wakes the offline watcher, so it probes the service at
// once instead of at its next scheduled probe.
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/system.hpp"

namespace vexo {

// False when the service was last found out of reach; written only through set_online.
inline std::atomic<bool> online{true};
// A browser sign-in was asked for while offline; set_online takes it when the service is back.
inline std::atomic<bool> sign_in_wanted{false};

// The offline watcher's early wake-up: one permit at most, safe to signal from any thread.
WakeUp& connection_wakeup();

// One blocking wait for a change of the address table; an error when the system reports one.
using NetworkChangeWait = std::function<Result<void>()>;

// Forever (until `stop`): wait; after an error pause (30 s), so a wait that always fails becomes
// one wake-up per pause; then signal.
void watch_network_changes(const NetworkChangeWait& wait, const std::function<void()>& signal,
                           std::stop_token stop = {},
                           std::chrono::milliseconds error_pause = std::chrono::seconds(30));
// The watcher thread's body in the program: `system`'s network-change wait, then
// `connection_wakeup`, forever.
void watch_network_changes(platform::System& system);

}  // namespace vexo
