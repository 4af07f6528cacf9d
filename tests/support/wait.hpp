#pragma once
// Waits until a condition holds, checking it often; false only when it never did within the
// (generous) limit. For state that changes on other threads without a notification to wait on.
#include <chrono>
#include <thread>

namespace vexo::testsupport {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vexo::testsupport
