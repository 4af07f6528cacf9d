#pragma once
// A loopback TCP relay that stands for a network with delay: every connection made to its port is
// passed on to a target port on 127.0.0.1, and each piece of traffic, in either direction, is
// delivered a random 10-30 ms (by default) after it arrived, never out of order. Closes pass
// through the same way, after the traffic before them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vexo::testsupport {

class LatencyRelay {
public:
    explicit LatencyRelay(std::uint16_t target_port, std::chrono::milliseconds min_delay = std::chrono::milliseconds(10),
                          std::chrono::milliseconds max_delay = std::chrono::milliseconds(30));
    ~LatencyRelay();
    LatencyRelay(const LatencyRelay&) = delete;
    LatencyRelay& operator=(const LatencyRelay&) = delete;

    std::uint16_t port() const;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::testsupport
