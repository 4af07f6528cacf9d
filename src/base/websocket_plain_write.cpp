// The WebSocket client over plain TCP (ws://): writing and closing.
#include "base/websocket_client_write.hpp"

namespace vexo::websocket_detail {

// These explicit instantiations compile the writing and closing members of Client<PlainStream>
// here; send_binary and send_text are instantiated beside send, which takes a text-or-binary flag
// and one buffer.
template void Client<PlainStream>::watch_writes(asio::steady_timer::time_point);
template asio::awaitable<Result<void>> Client<PlainStream>::send(bool, asio::const_buffer, std::chrono::milliseconds);
template asio::awaitable<Result<void>> Client<PlainStream>::send_binary(std::span<const std::uint8_t>, std::chrono::milliseconds);
template asio::awaitable<Result<void>> Client<PlainStream>::send_text(std::string_view, std::chrono::milliseconds);
template void Client<PlainStream>::close_now();

}  // namespace vexo::websocket_detail
