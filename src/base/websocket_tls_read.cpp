// The WebSocket client over TLS (wss://): reading.
#include "base/websocket_client_read.hpp"

namespace vexo::websocket_detail {

// These explicit instantiations compile the reading members of Client<TlsStream> here, from
// websocket_client_read.hpp, so other files call them through declarations alone.
template void Client<TlsStream>::start_reader();
template asio::awaitable<void> Client<TlsStream>::read_loop();
template std::optional<WsEvent> Client<TlsStream>::queued_event();
template asio::awaitable<std::optional<WsEvent>> Client<TlsStream>::next_event_until(std::chrono::steady_clock::time_point);
template void Client<TlsStream>::wake();
template void Client<TlsStream>::drop();

}  // namespace vexo::websocket_detail
