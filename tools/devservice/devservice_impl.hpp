/*
 * Holds the service's shared state and the coroutines that carry a request through it.
 * answer_requests reads each request and records it. It hands WebSocket upgrades on plain
 * connections to their route; otherwise it picks an answer (script, route or 404), passes it
 * through the filter and applies delay, hold and drop. It then writes the answer whole, or hands
 * it to stream_answer. The mutex guards routes, upgrades, scripts, record and filter; helpers copy
 * what they need under it and run handlers and filters after releasing it.
 */
#pragma once
// The service's connection code, shared by devservice.cpp and the files of each transport: the
// answering of requests (devservice_plain.cpp, devservice_tls.cpp) and the sending of an answer
// slowly, cut short or stalled (devservice_plain_stream.cpp, devservice_tls_stream.cpp) are each
// compiled once per transport, in parallel.
#include "devservice/devservice.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <exception>
#include <sstream>

#include "base/log.hpp"
#include "devservice/upgrade.hpp"

namespace vexo::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Makes each awaited operation return its error code in a tuple instead of throwing, so every
// failure here is checked as a value.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using RouteKey = std::pair<std::string, std::string>;

struct DevService::Impl {
    // io and acceptor are created by start and reset by stop.
    std::unique_ptr<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::unique_ptr<asio::ssl::context> tls;  // serving https when set
    std::thread thread;
    bool running = false;

    mutable std::mutex mutex;
    // Notified by remember() after each recorded request; wait_for_requests waits on it.
    mutable std::condition_variable arrived;
    std::map<RouteKey, Handler> routes;
    std::map<std::string, UpgradeHandler> upgrades;
    // Scripted answers per method and path, consumed front first, before the route's handler.
    std::map<RouteKey, std::deque<Answer>> scripts;
    std::vector<Request> record;
    AnswerFilter filter;

    // The filter is copied under the lock and called outside it, so a filter can take its own lock
    // (as Conditions does) and filter_answers can swap it meanwhile.
    Answer filtered(const Request& request, Answer answer) {
        AnswerFilter f;
        {
            std::lock_guard lock(mutex);
            f = filter;
        }
        return f ? f(request, std::move(answer)) : answer;
    }

    // The scripted answer when one is queued, else the route's, else 404.
    Answer answer_for(const Request& request) {
        // The handler is copied out so it runs without the service mutex held, and may itself call
        // route or script.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            auto script = scripts.find({request.method, request.path});
            // A queue emptied by earlier answers is skipped, so the route answers once its script
            // runs out.
            if (script != scripts.end() && !script->second.empty()) {
                Answer answer = std::move(script->second.front());
                script->second.pop_front();
                return answer;
            }
            auto route = routes.find({request.method, request.path});
            if (route == routes.end()) return Answer::json(404, Json{{"error", "not found"}});
            handler = route->second;
        }
        // A throwing handler becomes a 500 and a log line instead of ending the connection's
        // coroutine.
        try {
            return handler(request);
        } catch (const std::exception& e) {
            log_line("devservice", std::string("handler failed: ") + e.what());
            return Answer::json(500, Json{{"error", "handler failed"}});
        }
    }

    void remember(const Request& request) {
        {
            std::lock_guard lock(mutex);
            record.push_back(request);
        }
        // Notifies after releasing the lock, so a woken waiter can take it at once.
        arrived.notify_all();
    }

    UpgradeHandler upgrade_for(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = upgrades.find(path);
        // An empty handler means there is no upgrade route; the caller tests it as false.
        return it == upgrades.end() ? UpgradeHandler() : it->second;
    }

    Task<void> accept_loop();
    // Sends the headers, then the body as the answer says (slowly, cut short or stalled), and
    // closes the connection.
    template <typename Stream>
    Task<void> stream_answer(Stream& stream, bhttp::response<bhttp::string_body>& response, const Answer& answer);
    Task<void> serve(tcp::socket socket);
    // Answers requests on one connection until it closes; `tls_name` is the client's SNI name.
    template <typename Stream>
    Task<void> answer_requests(Stream& stream, beast::flat_buffer& buffer, const std::string& tls_name);
};

// The service's record of a request.
Request to_record(const bhttp::request<bhttp::string_body>& message);

template <typename Stream>
Task<void> DevService::Impl::answer_requests(Stream& stream, beast::flat_buffer& buffer, const std::string& tls_name) {
    // The TCP layer beneath any TLS wrapper, used for timers and for shutting the socket.
    auto& lowest = beast::get_lowest_layer(stream);
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // Request bodies up to 512 MiB are accepted, well above Beast's default limit.
        parser.body_limit(512 * 1024 * 1024);
        auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
        (void)read;
        // Any read error, including the client closing, ends the connection.
        if (read_ec) co_return;
        auto message = parser.release();
        Request request = to_record(message);
        request.tls_server_name = tls_name;
        // Recorded before answering, so a request counts for wait_for_requests even when it is
        // dropped, scripted or upgraded.
        remember(request);

        // Only plain connections are checked for upgrades; on TLS an upgrade request is answered
        // like any other.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            if (beast::websocket::is_upgrade(message)) {
                if (auto handler = upgrade_for(request.path)) {
                    // The stream, parsed message, leftover buffer and record move into the
                    // Upgrade, so the handler owns the connection; the loop ends when the handler
                    // returns or throws.
                    Upgrade upgrade{std::move(stream), std::move(message), std::move(buffer), std::move(request)};
                    try {
                        co_await handler(upgrade);
                    } catch (const std::exception& e) {
                        log_line("devservice", std::string("upgrade route failed: ") + e.what());
                    }
                    co_return;
                }
            }
        }

        // The filter sees the answer chosen by script or route and may replace it, so a refusal
        // overrides a script for the transcribe path.
        Answer answer = filtered(request, answer_for(request));
        // The delay applies to dropped answers too, so a drop after 200 ms looks like a connection
        // that dies late.
        if (answer.delay.count() > 0) {
            asio::steady_timer timer(lowest.get_executor(), answer.delay);
            co_await timer.async_wait(tuple_awaitable);
        }
        // Looked at again every few milliseconds: the flag is set from another thread.
        while (answer.held_until && !answer.held_until->load()) {
            asio::steady_timer timer(lowest.get_executor(), std::chrono::milliseconds(20));
            auto [held_ec] = co_await timer.async_wait(tuple_awaitable);
            // A timer error, such as one from the io_context stopping, ends the connection without
            // an answer.
            if (held_ec) co_return;
        }
        if (answer.drop) {
            boost::system::error_code ignored;
            // Shuts both directions and closes the socket without sending a single response byte.
            lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
            lowest.socket().close(ignored);
            co_return;
        }

        bhttp::response<bhttp::string_body> response;
        response.version(message.version());
        response.result(answer.status);
        for (const auto& h : answer.headers) response.insert(h.name, h.value);
        response.body() = std::move(answer.body);
        // A streamed answer never keeps the connection, because stream_answer closes the socket; a
        // whole answer keeps it only if the client asked.
        response.keep_alive(message.keep_alive() && !answer.streamed());
        // Sets Content-Length from the full body, so a cut or stalled answer still announces every
        // byte.
        response.prepare_payload();
        if (answer.streamed()) {
            co_await stream_answer(stream, response, answer);
            co_return;
        }
        auto [write_ec, written] = co_await bhttp::async_write(stream, response, tuple_awaitable);
        (void)written;
        // After a write error or a non-keep-alive answer, only the send side is shut, so the
        // client can still read what arrived.
        if (write_ec || !response.keep_alive()) {
            boost::system::error_code ignored;
            lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

template <typename Stream>
Task<void> DevService::Impl::stream_answer(Stream& stream, bhttp::response<bhttp::string_body>& response,
                                           const Answer& answer) {
    auto& lowest = beast::get_lowest_layer(stream);
    // The head is serialised by hand so the body can then be written in pieces rather than all at
    // once by Beast.
    std::ostringstream head;
    head << response.base();
    const std::string head_text = head.str();
    auto [head_ec, head_n] = co_await asio::async_write(stream, asio::buffer(head_text), tuple_awaitable);
    (void)head_n;
    const std::string& body = response.body();
    // The cut point is clamped to the body: with a 10-byte body, cut_after 4 sends 4 bytes and
    // cut_after 20 sends 10.
    const std::size_t limit = std::min(answer.cut_after.value_or(body.size()), body.size());
    // Without a piece size the body goes out in one write, and the max with 1 keeps the step
    // nonzero when the limit is 0. Example: limit 10 with piece 4 writes 4, 4 and 2 bytes, pausing
    // by pace between writes but not before the first.
    const std::size_t step = answer.piece > 0 ? answer.piece : std::max<std::size_t>(limit, 1);
    for (std::size_t at = 0; !head_ec && at < limit; at += step) {
        if (at > 0 && answer.pace.count() > 0) {
            asio::steady_timer timer(lowest.get_executor(), answer.pace);
            co_await timer.async_wait(tuple_awaitable);
        }
        auto [ec, n] = co_await asio::async_write(
            stream, asio::buffer(body.data() + at, std::min(step, limit - at)), tuple_awaitable);
        (void)n;
        // A write error returns at once, skipping the stall and the shutdown below.
        if (ec) co_return;
    }
    if (answer.stall) {
        // Silent until the client closes its end.
        char sink[256];
        for (;;) {
            // Reads and discards whatever the client sends until it closes or an error occurs, so
            // the connection stays open while nothing more is sent.
            auto [ec, n] = co_await lowest.socket().async_read_some(asio::buffer(sink), tuple_awaitable);
            (void)n;
            if (ec) break;
        }
    }
    boost::system::error_code ignored;
    // Shuts both directions, so the client sees the connection end right after the last body byte
    // sent.
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.socket().close(ignored);
}

// Compiled in devservice_plain.cpp and devservice_tls.cpp.
extern template Task<void> DevService::Impl::answer_requests(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                             const std::string& tls_name);
extern template Task<void> DevService::Impl::answer_requests(beast::ssl_stream<beast::tcp_stream>& stream,
                                                             beast::flat_buffer& buffer, const std::string& tls_name);
// Compiled in devservice_plain_stream.cpp and devservice_tls_stream.cpp.
extern template Task<void> DevService::Impl::stream_answer(beast::tcp_stream& stream,
                                                           bhttp::response<bhttp::string_body>& response,
                                                           const Answer& answer);
extern template Task<void> DevService::Impl::stream_answer(beast::ssl_stream<beast::tcp_stream>& stream,
                                                           bhttp::response<bhttp::string_body>& response,
                                                           const Answer& answer);

}  // namespace vexo::devservice
