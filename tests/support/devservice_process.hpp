#pragma once
// The stand-in service as a process of its own (tools/devservice/vexo-devservice), for tests that
// run the real executable against it. It lives until `stop` or the end of the scope.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vexo::testsupport {

class DevServiceProcess {
public:
    DevServiceProcess() = default;
    ~DevServiceProcess();
    DevServiceProcess(const DevServiceProcess&) = delete;
    DevServiceProcess& operator=(const DevServiceProcess&) = delete;

    // Starts it with these arguments and waits for the port on its first line; an error when it
    // could not be started or ended without printing one.
    Result<std::uint16_t> start(const std::vector<std::string>& args = {});
    // Tells a service started with "--refuse-upload" that it recovered: the clip uploads it holds
    // are answered. False when it does not run.
    bool recover();
    // Closes its standard input, which stops it, and waits; its wait status.
    int stop();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
};

// The stand-in service's fixed port (the one the programs built for it reach): one user at a time
// on this machine. The end-to-end tests, the desktop tests and scripts/main-job.sh take it.
class LocalPortLock {
public:
    LocalPortLock();
    ~LocalPortLock();
    LocalPortLock(const LocalPortLock&) = delete;
    LocalPortLock& operator=(const LocalPortLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace vexo::testsupport
