// The WebSocket client over TLS (wss://): the TLS and WebSocket handshakes.
#include "base/websocket_client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vexo::websocket_detail {

// Runs the client side of the TLS handshake. Through redirect_error, a failure comes back as the
// returned error code rather than as a thrown exception.
asio::awaitable<error_code> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream) {
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// The WebSocket upgrade for the TLS stream, with the same body as the plain-stream version; a
// failure is returned as the error code, not thrown.
asio::awaitable<error_code> ws_handshake(TlsStream& ws, const std::string& host_header, const std::string& target) {
    error_code ec;
    co_await ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace vexo::websocket_detail
