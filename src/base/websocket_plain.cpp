// The WebSocket client over plain TCP (ws://).
#include "base/websocket_client.hpp"

namespace vexo::websocket_detail {

asio::awaitable<ConnectResult> dial_plain(Dial where) {
    auto ex = co_await asio::this_coro::executor;
    using WS = websocket::stream<beast::tcp_stream>;
    auto client = std::make_shared<Client<WS>>(ex, ex);
    co_return co_await dial(client, std::move(where));
}

}  // namespace vexo::websocket_detail
