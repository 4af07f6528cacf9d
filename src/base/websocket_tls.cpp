// The WebSocket client over TLS (wss://): connecting.
#include "base/websocket_client_connect.hpp"

namespace vexo::websocket_detail {
namespace {

// One client context serves every wss connection and is built on first use by the function-local
// static. It loads the system's default trust paths and demands that the server's certificate
// verify.
ssl::context& tls_context() {
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return ctx;
}

}  // namespace

// This follows the same steps as dial_plain, except that the client's stream is built over the
// shared TLS context before dial takes over.
asio::awaitable<ConnectResult> dial_tls(Dial where) {
    auto ex = co_await asio::this_coro::executor;
    auto client = std::make_shared<Client<TlsStream>>(ex, ex, tls_context());
    co_return co_await dial(client, std::move(where));
}

}  // namespace vexo::websocket_detail
