#pragma once
// Single-instance hand-over over a local socket. The first copy of a program holds a lock file and
// listens on a Unix socket in a per-user folder that only its owner can enter (mode 0700, checked
// on every start); each connection's peer is checked to be the same user as well. A later copy
// finds the lock taken, hands its arguments and working folder over and ends.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/hand_over.hpp"

namespace vexo::platform {

class InstanceListener {
public:
    virtual ~InstanceListener() = default;  // stops listening and releases the lock
};

struct InstanceClaim {
    // Set when this process is the first copy; it lives as long as the hand-over is wanted.
    std::unique_ptr<InstanceListener> listener;
    bool handed_over() const { return !listener; }
};

struct SingleInstanceOptions {
    std::string name;  // the program's identifier; names the folder
    // Where the per-user folder is made: the runtime known folder, else the system's temporary folder.
    std::optional<std::filesystem::path> runtime_root;
};

// Becomes the first copy (the handler then runs on the listener's thread once per later launch)
// or hands `self` to the first copy. Fails when the folder is not private to this user or the
// running copy cannot be reached.
Result<InstanceClaim> claim_single_instance(const SingleInstanceOptions& options, const LaunchHandOver& self,
                                            std::function<void(LaunchHandOver)> on_launch);

}  // namespace vexo::platform
