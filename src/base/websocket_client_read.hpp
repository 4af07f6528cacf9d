/*
 * One reader coroutine per connection, started by start_reader, turns each finished read into a
 * WsEvent and appends it to the queue; callers take events through queued_event or
 * next_event_until. The two timers act as signals: cancelling arrived wakes a waiting
 * next_event_until, and cancelling space wakes a reader blocked on a full queue. Everything runs
 * on the client's single executor, so the queue and flags need no lock, and wake posts onto that
 * executor. The reader stops after queueing Close, Eof or Error, or earlier once drop sets down.
 */
#pragma once
// The WebSocket client's reading: the reader coroutine, its queue and the waits on it. Included
// only by the read file of each transport (websocket_plain_read.cpp, websocket_tls_read.cpp).
#include "base/websocket_client.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace vexo::websocket_detail {

template <class WS>
void Client<WS>::start_reader() {
    // The spawned coroutine owns a shared_ptr, so the client lives at least as long as its reader.
    auto self = this->shared_from_this();
    asio::co_spawn(executor, [self]() -> asio::awaitable<void> { co_await self->read_loop(); }, asio::detached);
}

template <class WS>
asio::awaitable<void> Client<WS>::read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
        error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        WsEvent ev;
        if (!ec) {
            ev.kind = ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
            ev.data = beast::buffers_to_string(buffer.data());
            // Emptied so that the next message does not append to this one.
            buffer.consume(buffer.size());
        } else if (ec == websocket::error::closed) {
            ev.kind = WsEvent::Kind::Close;
            auto r = ws.reason();
            // A close frame without a status becomes 1005, WsEvent's default.
            ev.code = r.code == websocket::close_code::none ? 1005 : std::uint16_t(r.code);
            ev.reason = std::string(r.reason.data(), r.reason.size());
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                   ec == beast::http::error::end_of_stream) {
            ev.kind = WsEvent::Kind::Eof;
        } else {
            ev.kind = WsEvent::Kind::Error;
            ev.data = ec.message();
        }
        // With 256 events queued, the reader parks with no expiry until queued_event frees a slot
        // or drop sets down; no read runs meanwhile.
        while (queue.size() >= kQueueLimit && !down) {
            space.expires_at(asio::steady_timer::time_point::max());
            error_code ignored;
            co_await space.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // If the client was dropped while the reader waited, the event is discarded.
        if (down) co_return;
        queue.push_back(std::move(ev));
        arrived.cancel();
        // Any error, the close included, ends reading after its event is queued.
        if (ec) {
            reader_done = true;
            write_watch.cancel();  // nothing keeps the executor busy once the connection is gone
            co_return;
        }
    }
}

template <class WS>
std::optional<WsEvent> Client<WS>::queued_event() {
    if (queue.empty()) return std::nullopt;
    WsEvent ev = std::move(queue.front());
    queue.pop_front();
    space.cancel();
    return ev;
}

template <class WS>
asio::awaitable<std::optional<WsEvent>> Client<WS>::next_event_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // exchange consumes the flag, so one wake answers one call. The deadline is checked before
        // the queue, so a passed deadline wins even when events are waiting.
        if (std::exchange(woken, false) || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        if (auto ev = queued_event()) co_return ev;
        // After the reader's last event nothing more comes: this simply waits out the deadline.
        arrived.expires_at(deadline);
        error_code ignored;
        co_await arrived.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

template <class WS>
void Client<WS>::wake() {
    // Posting keeps the flag and timer on the executor's thread; the weak pointer lets a client
    // that is gone ignore the wake.
    asio::post(executor, [weak = std::weak_ptr(this->shared_from_this())] {
        if (auto self = weak.lock()) {
            self->woken = true;
            self->arrived.cancel();
        }
    });
}

template <class WS>
void Client<WS>::drop() {
    // down makes a reader waiting for space return; closing the socket fails any pending read, and
    // the reader then returns without queueing its event.
    down = true;
    space.cancel();
    write_watch.cancel();
    close_lowest(ws);
}

}  // namespace vexo::websocket_detail
