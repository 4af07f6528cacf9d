// The speech socket's opening: the connection recorded, the upgrade request answered as the
// script says (held, delayed, refused with an HTTP status, or accepted).
#include "devservice/speech_socket_impl.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace vexo::devservice::speech_detail {

// The connection is recorded before its script is consulted, so a test waiting on the record sees
// it even when the script then holds, delays or refuses it.
asio::awaitable<void> serve_speech(std::shared_ptr<SpeechState> state, beast::tcp_stream socket,
                                   http::request<http::string_body> req) {
    auto io = co_await asio::this_coro::executor;
    error_code ec;
    // The index is the record count read under the same lock as the push_back, so each connection
    // gets its own slot and keeps it.
    std::size_t index;
    {
        std::lock_guard guard(state->lock);
        index = state->records.size();
        SpeechConnection c;
        c.target = std::string(req.target());
        for (const auto& f : req) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        state->records.push_back(std::move(c));
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    state->changed.notify_all();
    // script_for clamps the index to the last script: with scripts {A, B}, connections 0, 1 and 2
    // get A, B and B; an empty list gives a default script.
    SpeechScript script = state->script_for(index);

    if (!script.answer_handshake) {
        // Holds the connection without a word until the server stops.
        asio::steady_timer forever(io, std::chrono::hours(24));
        // The wait's error is ignored; the socket, owned by this coroutine's frame, closes only
        // when the coroutine returns.
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    if (script.handshake_delay.count() > 0) {
        asio::steady_timer wait(io, script.handshake_delay);
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // A scripted status always wins, and any request that is not an upgrade gets 400; e.g.
    // http_status 401 answers 401, while none and a plain GET answer 400.
    if (script.http_status || !websocket::is_upgrade(req)) {
        http::response<http::string_body> res{http::status(script.http_status.value_or(400)), req.version()};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"error":"unauthorized"})";
        res.prepare_payload();
        // With keep-alive off and both directions shut down, the client sees the connection end
        // right after the refusal.
        res.keep_alive(false);
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        socket.socket().shutdown(tcp::socket::shutdown_both, ec);
        co_return;
    }

    // The stream is shared because the session, the writer and the session's timers all hold it.
    auto ws = std::make_shared<SpeechStream>(std::move(socket));
    ec = co_await accept_speech(*ws, req);
    // A failed accept ends the connection quietly; its record stays.
    if (ec) co_return;
    // Accepted but never read from, so the client's frames go unanswered.
    if (script.stop_reading) {
        asio::steady_timer forever(io, std::chrono::hours(24));
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    co_await speech_session(std::move(state), index, std::move(script), std::move(ws));
}

}  // namespace vexo::devservice::speech_detail
