/*
 * Connects a client's stream. dial resolves the host, opens TCP, sets the server name and
 * host-name verification and runs the TLS handshake on a TLS stream, then sends the WebSocket
 * upgrade, all under one deadline timer. prepare has to run before the WebSocket handshake,
 * because the decorator it installs shapes the upgrade request. Only after every step succeeds are
 * the stream's own timeouts cleared and the reader started, so no event is queued for a connection
 * that failed.
 */
#pragma once
// The WebSocket client's connecting: resolve, TCP, TLS, the handshake. Included only by the file
// of each transport (websocket_plain.cpp, websocket_tls.cpp).
#include "base/websocket_client.hpp"

#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vexo::websocket_detail {

template <class WS>
void prepare(WS& ws, const std::string& authorization) {
    // Caps one incoming message at kMaxMessage (8 MiB); a larger one fails the read instead of
    // growing the buffer.
    ws.read_message_max(kMaxMessage);
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        // Only the one header of our own: no User-Agent from the library.
        req.erase(beast::http::field::user_agent);
        req.set("authorization", authorization);
    }));
}

template <class WS>
asio::awaitable<ConnectResult> dial(std::shared_ptr<Client<WS>> client, Dial where) {
    using Out = ConnectResult;
    auto ex = co_await asio::this_coro::executor;
    const std::string& host = where.host;
    const std::uint16_t port = where.port;
    const std::string& host_header = where.host_header;
    const std::string& target = where.target;
    const std::string& authorization = where.authorization;

    // Shared with the guard's handler, so that a step which completes just as the deadline fires
    // is still treated as timed out.
    auto timed_out = std::make_shared<bool>(false);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer guard(ex, where.deadline);

    auto weak = std::weak_ptr(client);
    // On expiry the guard cancels the resolve and closes the socket, which makes whichever step is
    // pending fail. It holds only a weak pointer, so it never keeps the client alive.
    guard.async_wait([weak, resolver, timed_out](error_code ec) {
        if (ec) return;
        *timed_out = true;
        resolver->cancel();
        if (auto c = weak.lock()) close_lowest(c->ws);
    });
    // After a timeout the report says "timed out" rather than the cancellation error that the step
    // returned.
    auto fail_with = [&](const error_code& ec) {
        guard.cancel();
        return Out(std::unexpect, WsConnectError{*timed_out, *timed_out ? std::string("timed out") : ec.message()});
    };
    error_code ec;
    auto results = co_await resolver->async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *timed_out) co_return fail_with(ec);
    co_await beast::get_lowest_layer(client->ws).async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *timed_out) co_return fail_with(ec);
    // Frames go out as they are written: a small frame is not held back waiting for the
    // peer's delayed acknowledgement of the one before.
    beast::get_lowest_layer(client->ws).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<WS, TlsStream>) {
        auto& stream = client->ws.next_layer();
        // Sets the server name for SNI; a failure is reported with OpenSSL's pending error code.
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
            co_return fail_with(error_code(int(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        stream.set_verify_callback(ssl::host_name_verification(host));
        ec = co_await tls_handshake(stream);
        if (ec || *timed_out) co_return fail_with(ec);
    }
    prepare(client->ws, authorization);
    ec = co_await ws_handshake(client->ws, host_header, target);
    if (ec || *timed_out) co_return fail_with(ec);
    guard.cancel();
    // From here Beast applies no handshake or idle timeout and sends no keep-alive pings: reads
    // wait until the connection ends, and callers bound their own waits.
    client->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                          websocket::stream_base::none(), false});
    client->start_reader();
    co_return Out(std::shared_ptr<WsClient>(client));
}

}  // namespace vexo::websocket_detail
