// The speech socket's WebSocket accept.
#include "devservice/speech_socket_impl.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace vexo::devservice::speech_detail {

// The accept is awaited through redirect_error, so a failed handshake comes back as the returned
// error code rather than as an exception.
asio::awaitable<error_code> accept_speech(SpeechStream& ws, const http::request<http::string_body>& req) {
    error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace vexo::devservice::speech_detail
