#pragma once
// Small pieces the surfaces share: a value behind its own lock, and a thread's wait that tests can
// take over (so time rules run on a fake clock).
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace vexo::surfaces {

template <typename T>
struct Guarded {
    std::mutex lock;
    T value;
};

class Pause {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    // None: the real clock again.
    void replace(Sleep sleep) {
        std::lock_guard guard(lock_);
        sleep_ = std::move(sleep);
    }
    void operator()(std::chrono::milliseconds ms) {
        Sleep custom;
        {
            std::lock_guard guard(lock_);
            custom = sleep_;
        }
        if (custom) custom(ms);
        else std::this_thread::sleep_for(ms);
    }

private:
    std::mutex lock_;
    Sleep sleep_;
};

}  // namespace vexo::surfaces
