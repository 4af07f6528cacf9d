#pragma once
// A thread with a chosen stack size and name through POSIX threads: what `System::spawn_thread`
// is on Linux (and in the stand-in, wherever POSIX threads exist).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/system.hpp"

namespace vexo::platform {

// The name is cut to the 15 characters a thread name holds. The error text when it cannot start.
Result<std::unique_ptr<ThreadHandle>> spawn_posix_thread(std::string name, std::size_t stack_bytes,
                                                         std::function<void()> body);

}  // namespace vexo::platform
