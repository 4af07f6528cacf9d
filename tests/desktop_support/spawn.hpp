#pragma once
// Starting the helper programs of the test desktop (X server, window manager, session bus, sound
// server...) as children that end with the test process.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vexo::desktoptest {

struct SpawnOptions {
    // Set in the child's environment, over what this process has.
    std::vector<std::pair<std::string, std::string>> env{};
    // Variables of this process the child does not get.
    std::vector<std::string> unset{};
    // The child's standard input; -1: /dev/null.
    int in_fd = -1;
    // The child's standard output; -1: /dev/null like its input and its error output.
    int out_fd = -1;
    // Whether the child writes its errors where this process does, rather than to /dev/null.
    bool keep_error_output = false;
    // One more descriptor the child keeps open (a pipe it answers on); -1: none.
    int keep_fd = -1;
};

// Forks and runs `argv` (looked up on the PATH); the child gets SIGTERM when this process ends.
// The child's pid; -1 when the fork failed (errno tells why). A program that cannot be run ends
// the child with status 127.
pid_t spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace vexo::desktoptest
