#pragma once
// The WebSocket client over one transport: the connection object and its set-up, a template over
// the Beast stream. Included only by the file of each transport (websocket_plain.cpp,
// websocket_tls.cpp), so the library's templates for the two are compiled in parallel.
#include "base/websocket_dial.hpp"

#include "base/gcc12_coroutines.hpp"

#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vexo::websocket_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr std::size_t kMaxMessage = 8 * 1024 * 1024;
constexpr std::size_t kQueueLimit = 256;

// Cancels what is pending before closing: Windows ends pending transfers when a socket closes,
// but Wine keeps a pending send alive after the close, and its completion never arrives.
template <class WS>
void close_lowest(WS& ws) {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.cancel(ignored);
    socket.close(ignored);
}

template <class WS>
class Client : public WsClient, public std::enable_shared_from_this<Client<WS>> {
public:
    template <class... Args>
    explicit Client(asio::any_io_executor ex, Args&&... args)
        : ws(std::forward<Args>(args)...), executor(ex), arrived(ex), space(ex), write_watch(ex) {}

    WS ws;
    asio::any_io_executor executor;
    // The reader's queue; every coroutine of a client runs on one executor without parallelism,
    // so the queue needs no lock. The timers serve as wake-ups.
    std::deque<WsEvent> queue;
    asio::steady_timer arrived;
    asio::steady_timer space;
    bool reader_done = false;
    bool down = false;
    bool woken = false;
    // One write deadline per socket: a send only sets `write_until`, and the watch wakes at a
    // deadline (at most once per bound while sends keep coming) to see whether a write is still
    // running past its own. The watch sleeps while no write runs.
    asio::steady_timer write_watch;
    std::optional<asio::steady_timer::time_point> write_until;  // while a write runs
    bool watching = false;
    bool write_timed_out = false;

    void watch_writes(asio::steady_timer::time_point at) {
        watching = true;
        write_watch.expires_at(at);
        write_watch.async_wait([weak = std::weak_ptr(this->shared_from_this())](error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            self->watching = false;
            // Idle: the next send wakes the watch. Cancelled or early while a write runs: that
            // write keeps its deadline.
            if (!self->write_until) return;
            if (ec || asio::steady_timer::clock_type::now() < *self->write_until)
                return self->watch_writes(*self->write_until);
            self->write_timed_out = true;
            close_lowest(self->ws);
        });
    }

    void start_reader() {
        auto self = this->shared_from_this();
        asio::co_spawn(executor, [self]() -> asio::awaitable<void> { co_await self->read_loop(); }, asio::detached);
    }

    asio::awaitable<void> read_loop() {
        beast::flat_buffer buffer;
        for (;;) {
            error_code ec;
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            WsEvent ev;
            if (!ec) {
                ev.kind = ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
                ev.data = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
            } else if (ec == websocket::error::closed) {
                ev.kind = WsEvent::Kind::Close;
                auto r = ws.reason();
                ev.code = r.code == websocket::close_code::none ? 1005 : std::uint16_t(r.code);
                ev.reason = std::string(r.reason.data(), r.reason.size());
            } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                       ec == beast::http::error::end_of_stream) {
                ev.kind = WsEvent::Kind::Eof;
            } else {
                ev.kind = WsEvent::Kind::Error;
                ev.data = ec.message();
            }
            while (queue.size() >= kQueueLimit && !down) {
                space.expires_at(asio::steady_timer::time_point::max());
                error_code ignored;
                co_await space.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            if (down) co_return;
            queue.push_back(std::move(ev));
            arrived.cancel();
            if (ec) {
                reader_done = true;
                write_watch.cancel();  // nothing keeps the executor busy once the connection is gone
                co_return;
            }
        }
    }

    asio::awaitable<Result<void>> send(bool binary, asio::const_buffer data, std::chrono::milliseconds bound) {
        if (down) co_return fail("the connection is closed");
        auto self = this->shared_from_this();
        write_timed_out = false;
        write_until = asio::steady_timer::clock_type::now() + bound;
        if (!watching) watch_writes(*write_until);
        ws.binary(binary);
        error_code ec;
        co_await ws.async_write(data, asio::redirect_error(asio::use_awaitable, ec));
        write_until.reset();
        if (write_timed_out) co_return fail("the write did not finish in time");
        if (ec) co_return fail(ec.message());
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> send_binary(std::span<const std::uint8_t> bytes, std::chrono::milliseconds bound) override {
        co_return co_await send(true, asio::buffer(bytes.data(), bytes.size()), bound);
    }
    asio::awaitable<Result<void>> send_text(std::string_view text, std::chrono::milliseconds bound) override {
        co_return co_await send(false, asio::buffer(text.data(), text.size()), bound);
    }

    std::optional<WsEvent> queued_event() override {
        if (queue.empty()) return std::nullopt;
        WsEvent ev = std::move(queue.front());
        queue.pop_front();
        space.cancel();
        return ev;
    }

    asio::awaitable<std::optional<WsEvent>> next_event_until(std::chrono::steady_clock::time_point deadline) override {
        for (;;) {
            if (std::exchange(woken, false) || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
            if (auto ev = queued_event()) co_return ev;
            // After the reader's last event nothing more comes: this simply waits out the deadline.
            arrived.expires_at(deadline);
            error_code ignored;
            co_await arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    void wake() override {
        asio::post(executor, [weak = std::weak_ptr(this->shared_from_this())] {
            if (auto self = weak.lock()) {
                self->woken = true;
                self->arrived.cancel();
            }
        });
    }

    void close_now() override {
        if (down) return;
        down = true;
        auto self = this->shared_from_this();
        space.cancel();
        write_watch.cancel();
        asio::co_spawn(
            executor,
            [self]() -> asio::awaitable<void> {
                asio::steady_timer guard(self->executor, std::chrono::seconds(2));
                guard.async_wait([weak = std::weak_ptr(self)](error_code ec) {
                    if (ec) return;
                    if (auto s = weak.lock()) close_lowest(s->ws);
                });
                error_code ec;
                co_await self->ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
                guard.cancel();
                close_lowest(self->ws);
            },
            asio::detached);
    }

    void drop() override {
        down = true;
        space.cancel();
        write_watch.cancel();
        close_lowest(ws);
    }
};

template <class WS>
void prepare(WS& ws, const std::string& authorization) {
    ws.read_message_max(kMaxMessage);
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        // Only the one header of our own: no User-Agent from the library.
        req.erase(beast::http::field::user_agent);
        req.set("authorization", authorization);
    }));
}

// Resolves, connects, shakes hands (TLS first on a TLS stream) and starts the reader, all within
// the deadline.
template <class WS>
asio::awaitable<ConnectResult> dial(std::shared_ptr<Client<WS>> client, Dial where) {
    using Out = ConnectResult;
    auto ex = co_await asio::this_coro::executor;
    const std::string& host = where.host;
    const std::uint16_t port = where.port;
    const std::string& host_header = where.host_header;
    const std::string& target = where.target;
    const std::string& authorization = where.authorization;

    auto timed_out = std::make_shared<bool>(false);
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer guard(ex, where.deadline);

    auto weak = std::weak_ptr(client);
    guard.async_wait([weak, resolver, timed_out](error_code ec) {
        if (ec) return;
        *timed_out = true;
        resolver->cancel();
        if (auto c = weak.lock()) close_lowest(c->ws);
    });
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
    if constexpr (requires { client->ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable); }) {
        auto& stream = client->ws.next_layer();
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
            co_return fail_with(error_code(int(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        stream.set_verify_callback(ssl::host_name_verification(host));
        co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || *timed_out) co_return fail_with(ec);
    }
    prepare(client->ws, authorization);
    co_await client->ws.async_handshake(host_header, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || *timed_out) co_return fail_with(ec);
    guard.cancel();
    client->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                          websocket::stream_base::none(), false});
    client->start_reader();
    co_return Out(std::shared_ptr<WsClient>(client));
}

}  // namespace vexo::websocket_detail
