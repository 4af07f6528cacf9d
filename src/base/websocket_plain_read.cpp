// The WebSocket client over plain TCP (ws://): reading.
#include "base/websocket_client_read.hpp"

namespace vexo::websocket_detail {

// These explicit instantiations compile the reading members of Client<PlainStream> in this file
// alone, from the template bodies in websocket_client_read.hpp, so callers link against them
// through declarations.
template void Client<PlainStream>::start_reader();
template asio::awaitable<void> Client<PlainStream>::read_loop();
template std::optional<WsEvent> Client<PlainStream>::queued_event();
template asio::awaitable<std::optional<WsEvent>> Client<PlainStream>::next_event_until(std::chrono::steady_clock::time_point);
template void Client<PlainStream>::wake();
template void Client<PlainStream>::drop();

}  // namespace vexo::websocket_detail
