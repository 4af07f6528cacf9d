/*
 * Runs an Asio io_context on one private thread that accepts loopback connections and, for each,
 * connects to the target port and starts four coroutines: a reader and a writer per direction,
 * joined by a Lane queue. Readers stamp each chunk with a random due time no earlier than the
 * previous one and wake the writer by cancelling its timer; writers sleep until that time, then
 * forward the bytes or a send shutdown. Every coroutine holds the Link, which keeps both sockets
 * alive until the last one ends.
 */
#include "support/latency_relay.hpp"

#include "base/gcc12_coroutines.hpp"

#include <algorithm>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vexo::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
    bool end = false;  // the sender closed (or its side failed) after the bytes before this
};

// One direction of one connection: what was read and is waiting for its delivery time.
struct Lane {
    explicit Lane(asio::any_io_executor ex) : wake(ex) {}
    std::deque<Chunk> waiting;
    // Parked at time_point::max while the lane is empty; the reader's cancel() ends that wait.
    asio::steady_timer wake;
    // Due time of the newest chunk, the floor for the next one.
    Clock::time_point last_due{};
};

struct Link {
    Link(tcp::socket c, asio::any_io_executor ex) : client(std::move(c)), server(ex) {}
    tcp::socket client;
    tcp::socket server;
    void close() {
        boost::system::error_code ignored;
        client.close(ignored);
        server.close(ignored);
    }
};

}  // namespace

struct LatencyRelay::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t target;
    std::chrono::milliseconds min_delay, max_delay;
    // Fixed seed: each run of the relay draws the same sequence of delays.
    std::minstd_rand random{20261213};
    std::thread thread;

    Clock::duration delay() {
        // Both bounds are inclusive: with the defaults 10 and 30, each chunk waits from 10 to 30
        // ms after it was read.
        std::uniform_int_distribution<long> pick(min_delay.count(), max_delay.count());
        return std::chrono::milliseconds(pick(random));
    }

    // Each side holds the link, so its sockets live as long as either side still runs.
    asio::awaitable<void> read_side([[maybe_unused]] std::shared_ptr<Link> link, std::shared_ptr<Lane> lane,
                                    tcp::socket& from) {
        std::vector<char> buffer(16384);
        for (;;) {
            // Any error, end of stream included, becomes an end chunk queued behind the data, so
            // the close reaches the other side in order.
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
            Chunk chunk;
            // Never before the chunk ahead of it: a network with delay does not reorder a stream.
            chunk.due = std::max(Clock::now() + delay(), lane->last_due);
            lane->last_due = chunk.due;
            if (ec) chunk.end = true;
            else chunk.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            lane->waiting.push_back(std::move(chunk));
            // Cancelling completes the writer's wait on an empty lane so it re-checks the queue;
            // with no wait pending it does nothing.
            lane->wake.cancel();
            if (ec) co_return;
        }
    }

    asio::awaitable<void> write_side(std::shared_ptr<Link> link, std::shared_ptr<Lane> lane, tcp::socket& to) {
        asio::steady_timer until(io);
        for (;;) {
            // Re-checks after every wake, since the wait ends on any cancel, whatever the queue
            // holds.
            while (lane->waiting.empty()) {
                lane->wake.expires_at(Clock::time_point::max());
                co_await lane->wake.async_wait(tuple_awaitable);
            }
            Chunk chunk = std::move(lane->waiting.front());
            lane->waiting.pop_front();
            // A due time already past completes at once, so a backlog drains without further
            // delay.
            until.expires_at(chunk.due);
            co_await until.async_wait(tuple_awaitable);
            if (chunk.end) {
                boost::system::error_code ignored;
                // Half-closes only the sending side, so the opposite direction keeps flowing until
                // its own end chunk.
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            auto [ec, n] = co_await asio::async_write(to, asio::buffer(chunk.bytes), tuple_awaitable);
            if (ec) {
                // Closing both sockets fails the pending reads; their end chunks then let the
                // other writer finish.
                link->close();
                co_return;
            }
        }
    }

    asio::awaitable<void> serve(tcp::socket client) {
        auto link = std::make_shared<Link>(std::move(client), io.get_executor());
        // The target is reached only after the client was accepted; if that connect fails, the
        // client is closed at once.
        auto [ec] = co_await link->server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target),
                                                         tuple_awaitable);
        if (ec) {
            link->close();
            co_return;
        }
        auto up = std::make_shared<Lane>(io.get_executor());
        auto down = std::make_shared<Lane>(io.get_executor());
        // up carries client-to-target traffic, down the replies.
        asio::co_spawn(io, read_side(link, up, link->client), asio::detached);
        asio::co_spawn(io, write_side(link, up, link->server), asio::detached);
        asio::co_spawn(io, read_side(link, down, link->server), asio::detached);
        asio::co_spawn(io, write_side(link, down, link->client), asio::detached);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
            // Ends when the acceptor fails or is cancelled.
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

LatencyRelay::LatencyRelay(std::uint16_t target_port, std::chrono::milliseconds min_delay,
                           std::chrono::milliseconds max_delay)
    : impl_(std::make_unique<Impl>()) {
    impl_->target = target_port;
    impl_->min_delay = min_delay;
    impl_->max_delay = max_delay;
    // Queued before the thread starts, so run() has work and does not return at once.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LatencyRelay::~LatencyRelay() {
    // stop() makes run() return with coroutines still suspended; the join waits for that before
    // the Impl and its sockets are destroyed.
    impl_->io.stop();
    impl_->thread.join();
}

// The acceptor was bound to port 0, so the system picked a free one; this reads it back.
std::uint16_t LatencyRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace vexo::testsupport
