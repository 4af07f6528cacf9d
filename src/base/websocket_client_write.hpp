#pragma once
// The WebSocket client's writing: sending a message within its bound, and the close. Included
// only by the write file of each transport (websocket_plain_write.cpp, websocket_tls_write.cpp).
#include "base/websocket_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::websocket_detail {

template <class WS>
void Client<WS>::watch_writes(asio::steady_timer::time_point at) {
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

template <class WS>
asio::awaitable<Result<void>> Client<WS>::send(bool binary, asio::const_buffer data, std::chrono::milliseconds bound) {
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

// Not coroutines themselves: each hands over `send`'s own, so a frame costs one coroutine, not two.
template <class WS>
asio::awaitable<Result<void>> Client<WS>::send_binary(std::span<const std::uint8_t> bytes, std::chrono::milliseconds bound) {
    return send(true, asio::buffer(bytes.data(), bytes.size()), bound);
}

template <class WS>
asio::awaitable<Result<void>> Client<WS>::send_text(std::string_view text, std::chrono::milliseconds bound) {
    return send(false, asio::buffer(text.data(), text.size()), bound);
}

template <class WS>
void Client<WS>::close_now() {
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

}  // namespace vexo::websocket_detail
