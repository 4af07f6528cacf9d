// The WebSocket client over plain TCP (ws://): the WebSocket handshake.
#include "base/websocket_client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace vexo::websocket_detail {

asio::awaitable<error_code> ws_handshake(PlainStream& ws, const std::string& host_header, const std::string& target) {
    error_code ec;
    co_await ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace vexo::websocket_detail
