// The WebSocket client over TLS (wss://): writing and closing.
#include "base/websocket_client_write.hpp"

namespace vexo::websocket_detail {

// These explicit instantiations compile the writing and closing members of Client<TlsStream> here,
// from websocket_client_write.hpp, so other files call them through declarations alone.
template void Client<TlsStream>::watch_writes(asio::steady_timer::time_point);
template asio::awaitable<Result<void>> Client<TlsStream>::send(bool, asio::const_buffer, std::chrono::milliseconds);
template asio::awaitable<Result<void>> Client<TlsStream>::send_binary(std::span<const std::uint8_t>, std::chrono::milliseconds);
template asio::awaitable<Result<void>> Client<TlsStream>::send_text(std::string_view, std::chrono::milliseconds);
template void Client<TlsStream>::close_now();

}  // namespace vexo::websocket_detail
