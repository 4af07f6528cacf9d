#pragma once
// A value behind its own lock, as the surfaces share it between threads.
#include <mutex>

namespace vexo::surfaces {

template <typename T>
struct Guarded {
    std::mutex lock;
    T value;
};

}  // namespace vexo::surfaces
