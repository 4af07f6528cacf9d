#pragma once
// One HTTP request's connection and its exchange. Writing the request and reading the answer are
// each compiled once per transport in a file of their own (http_<transport>_write.cpp,
// http_<transport>_read.cpp), so the library's templates for the four are compiled in parallel.
#include "base/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace vexo::http_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

inline HttpError error(HttpFailure kind, std::string text) { return HttpError{kind, std::move(text)}; }

inline bool is_reset(const boost::system::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::eof ||
           ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == ssl::error::stream_truncated || ec == asio::error::connection_aborted;
}

// The connection of one request. The deadline timer's handler shares it, so it stays alive until
// both the request and the timer are done; everything runs on one strand.
struct Exchange : std::enable_shared_from_this<Exchange> {
    explicit Exchange(const asio::strand<Executor>& strand, ssl::context* tls)
        : resolver(strand), plain(strand), timer(strand) {
        if (tls) secure.emplace(strand, *tls);
    }

    // (Re)starts the deadline: the whole request's end, or sooner when a stall limit is set.
    void arm() {
        const auto now = std::chrono::steady_clock::now();
        auto at = deadline;
        const bool stall_first = stall && now + *stall < deadline;
        if (stall_first) at = now + *stall;
        timer.expires_at(at);
        // An expiry already on its way when the timer is armed again cannot be cancelled any more:
        // its handler still runs, with success, and must see that it was overtaken.
        const auto round = ++armed;
        timer.async_wait([self = shared_from_this(), round, stall_first](const boost::system::error_code& ec) {
            if (ec || round != self->armed) return;
            // Bytes that came but wait unread are no stall of the other side: this side was late
            // (a busy machine), so the silence is counted again from now.
            if (stall_first && self->unread() > 0) {
                self->arm();
                return;
            }
            self->timed_out = true;
            self->abort();
        });
    }
    // Something moved: a stall limit starts again from now.
    void progress() {
        if (stall && !timed_out) arm();
    }

    std::size_t unread() {
        boost::system::error_code ec;
        const auto waiting = lowest().socket().available(ec);
        return ec ? 0 : waiting;
    }

    beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : plain; }

    void abort() {
        resolver.cancel();
        boost::system::error_code ignored;
        // Cancel first: under Wine a send still pending at the close never completes.
        lowest().socket().cancel(ignored);
        lowest().socket().close(ignored);
    }

    tcp::resolver resolver;
    beast::tcp_stream plain;  // the connection for http; unused for https
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    std::optional<std::chrono::milliseconds> stall;
    std::uint64_t armed = 0;  // how often the timer was armed; its handler acts for the latest only
    bool timed_out = false;
};

// Sends the request over the connected stream; one file per transport instantiates it (see
// write_request).
template <typename Stream>
Task<boost::system::error_code> write_request_over(Stream& stream, bhttp::request<bhttp::string_body>& request) {
    auto [write_ec, written] = co_await bhttp::async_write(stream, request, tuple_awaitable);
    (void)written;
    co_return write_ec;
}

// Reads the answer over the connected stream; one file per transport instantiates it (see
// read_answer).
template <typename Stream>
Task<HttpResult> read_answer_over(Exchange& ex, Stream& stream, std::size_t body_limit) {
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(body_limit);
    parser.header_limit(64 * 1024);
    // Piece by piece, so that every piece that arrives counts as progress.
    while (!parser.is_done()) {
        auto [read_ec, read] = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
        (void)read;
        if (read_ec) {
            if (ex.timed_out) co_return std::unexpected(error(HttpFailure::TimedOut, "timed out"));
            if (is_reset(read_ec) && parser.is_header_done())
                co_return std::unexpected(
                    error(HttpFailure::Reset, "connection closed before the answer's end: " + read_ec.message()));
            if (is_reset(read_ec))
                co_return std::unexpected(
                    error(HttpFailure::Reset, "connection closed before an answer: " + read_ec.message()));
            co_return std::unexpected(error(HttpFailure::Protocol, "unreadable answer: " + read_ec.message()));
        }
        ex.progress();
    }

    auto& message = parser.get();
    HttpResponse response;
    response.status = message.result_int();
    response.reason = std::string(message.reason());
    for (const auto& field : message)
        response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    response.body = std::move(message.body());
    co_return response;
}

// write_request_over and read_answer_over for each transport, each compiled in its own file
// (http_<transport>_write.cpp, http_<transport>_read.cpp).
Task<boost::system::error_code> write_request(beast::tcp_stream& stream, bhttp::request<bhttp::string_body>& request);
Task<boost::system::error_code> write_request(beast::ssl_stream<beast::tcp_stream>& stream,
                                              bhttp::request<bhttp::string_body>& request);
Task<HttpResult> read_answer(Exchange& ex, beast::tcp_stream& stream, std::size_t body_limit);
Task<HttpResult> read_answer(Exchange& ex, beast::ssl_stream<beast::tcp_stream>& stream, std::size_t body_limit);

}  // namespace vexo::http_detail
