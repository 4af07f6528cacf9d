#pragma once
// The ports of a test's own live sessions: a fixed access token and a computer in use; the
// language stays the program's unless the test sets one.
#include <cstdint>
#include <optional>
#include <string>

#include "dictation/live_session.hpp"

namespace vexo::testsupport {

inline LivePorts live_ports(std::string token) {
    LivePorts ports;
    ports.access_token = [token = std::move(token)] { return std::optional<std::string>(token); };
    ports.idle_seconds = [] { return std::optional<std::uint64_t>(0); };
    return ports;
}

// The same with no language on the socket.
inline LivePorts live_ports_without_language(std::string token) {
    LivePorts ports = live_ports(std::move(token));
    ports.language = [] { return std::optional<std::string>(); };
    return ports;
}

}  // namespace vexo::testsupport
