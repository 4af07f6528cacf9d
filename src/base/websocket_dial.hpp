#pragma once
// The WebSocket client's connection over each transport, one file each (websocket_plain.cpp,
// websocket_tls.cpp): the library's templates for the two are compiled in parallel.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/websocket.hpp"

namespace vexo::websocket_detail {

using ConnectResult = std::expected<std::shared_ptr<WsClient>, WsConnectError>;

// Where to connect, read from the URL, and within what time.
struct Dial {
    std::string host;  // IPv6 literals without brackets
    std::uint16_t port = 0;
    std::string host_header;
    std::string target;
    std::string authorization;
    std::chrono::milliseconds deadline{0};
};

boost::asio::awaitable<ConnectResult> dial_plain(Dial where);
boost::asio::awaitable<ConnectResult> dial_tls(Dial where);

}  // namespace vexo::websocket_detail
