#pragma once
// What fakes were asked to do, in order, from any thread; tests wait for an entry to arrive.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::testsupport {

class CallLog {
public:
    // Notifies under the lock: a waiter that returns may destroy the log at once, and must not
    // do so while this call still touches it.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t count(std::string_view entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }
    // Waits until `entry` has been added `times` times in all; false when it did not come.
    bool wait_for(std::string_view entry, std::size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= times;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
};

}  // namespace vexo::testsupport
