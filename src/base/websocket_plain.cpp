// The WebSocket client over plain TCP (ws://): connecting.
#include "base/websocket_client_connect.hpp"

namespace vexo::websocket_detail {

asio::awaitable<ConnectResult> dial_plain(Dial where) {
    auto ex = co_await asio::this_coro::executor;
    auto client = std::make_shared<Client<PlainStream>>(ex, ex);
    co_return co_await dial(client, std::move(where));
}

}  // namespace vexo::websocket_detail
