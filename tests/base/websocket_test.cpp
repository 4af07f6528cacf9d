/*
 * Tests WsClient against two peers. The first is the in-process SpeechSocketServer, steered per
 * connection by SpeechScript settings (a handshake left unanswered, an HTTP status, scripted
 * words, a reader that stops, no ready message). The second is RawPeer, which parses frames by
 * hand to record every handshake key and masking key. Each client coroutine runs to its end on a
 * private one-thread io_context through run, and the test then checks what the client saw, what
 * the server recorded, or both.
 */
#include <gtest/gtest.h>

#include "base/gcc12_coroutines.hpp"

#include <set>
#include <thread>

#include <openssl/evp.h>
#include <sodium.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/websocket.hpp"
#include "devservice/speech_socket.hpp"

using namespace vexo;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using devservice::SpeechScript;

namespace {

// Spawns the coroutine on a fresh io_context and runs it until no work is left; get() then hands
// back the result, or rethrows what the coroutine threw.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io(1);
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return f.get();
}

// The server listens on a port it chose itself, so the URL is built from port() after start().
std::string url_of(devservice::SpeechSocketServer& s) {
    return "ws://127.0.0.1:" + std::to_string(s.port()) + "/api/v1/speech/listen?feature=desktop_dictation";
}

}  // namespace

TEST(WebSocket, ConnectFailuresTellATimeoutFromARefusal) {
    devservice::SpeechSocketServer server;
    ASSERT_TRUE(server.start().has_value());
    // Each attempt gets its own io_context through run, and its outcome is folded into a string so
    // that cases compare as text; timed_out is what separates a deadline from any other failure.
    auto attempt = [&](std::chrono::milliseconds deadline) {
        return run([&]() -> asio::awaitable<std::string> {
            auto c = co_await WsClient::connect(url_of(server), "Bearer t", deadline);
            co_return c ? std::string("connected") : (c.error().timed_out ? "timeout" : "error: " + c.error().text);
        }());
    };

    // The service's scripts go to connections in the order their upgrade requests arrive, and a
    // client that gives up before its request is out never takes one; so each case has the
    // service to itself with one script, and a late request of an earlier case changes nothing.
    SpeechScript silent;
    // The upgrade is never answered, so only the 200 ms deadline can end this attempt.
    silent.answer_handshake = false;
    server.set_scripts({silent});
    EXPECT_EQ(attempt(200ms), "timeout");

    // These end at once: the deadline only bounds a test that went wrong.
    SpeechScript refused;
    // An HTTP 401 in place of the upgrade makes the connect fail with an error rather than a
    // timeout.
    refused.http_status = 401;
    server.set_scripts({refused});
    auto denied = attempt(30s);
    EXPECT_TRUE(denied.starts_with("error: ")) << denied;

    // With the server stopped nothing listens on the port, so this connect fails as well, without
    // a timeout.
    server.stop();
    auto nobody = attempt(30s);
    EXPECT_TRUE(nobody.starts_with("error: ")) << nobody;
}

TEST(WebSocket, MessagesInOrderAndACloseWithoutCode) {
    devservice::SpeechSocketServer server;
    ASSERT_TRUE(server.start().has_value());
    SpeechScript s;
    s.words = {"one"};
    server.set_scripts({s});
    auto got = run([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto c = co_await WsClient::connect(url_of(server), "Bearer t", 2000ms);
        if (!c) co_return out;
        auto ws = *c;
        // 3200 bytes of audio; the server later reports commits of {3200}, so it counted exactly
        // these bytes before the commit message.
        std::vector<std::uint8_t> audio(3200, 1);
        (void)co_await ws->send_binary(audio, 1000ms);
        (void)co_await ws->send_text(R"({"type":"vexo.commit"})", 1000ms);
        // Three text events are expected (ready, a non-final result, then the final words); a
        // missing or non-text event breaks out, so the size check below fails instead of the loop
        // waiting again.
        while (out.size() < 3) {
            auto ev = co_await ws->next_event_until(std::chrono::steady_clock::now() + 2s);
            if (!ev || ev->kind != WsEvent::Kind::Text) break;
            out.push_back(ev->data);
        }
        // A passed deadline answers none at once, even with events queued.
        auto none = co_await ws->next_event_until(std::chrono::steady_clock::now() - 1ms);
        if (none) out.push_back("unexpected");
        // The 300 ms wait gives the server time to see the close before connections() is read
        // outside the coroutine.
        ws->close_now();
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return out;
    }());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].find("vexo.ready") != std::string::npos);
    EXPECT_TRUE(got[1].find(R"("final":false)") != std::string::npos);
    EXPECT_TRUE(got[2].find(R"("text":"one")") != std::string::npos);
    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_TRUE(conns[0].closed_by_client);
    EXPECT_EQ(conns[0].commits, std::vector<std::size_t>{3200});
}

TEST(WebSocket, AWriteToAServerThatStoppedReadingIsBounded) {
    devservice::SpeechSocketServer server;
    ASSERT_TRUE(server.start().has_value());
    SpeechScript s;
    s.stop_reading = true;
    server.set_scripts({s});
    auto error = run([&]() -> asio::awaitable<std::string> {
        auto c = co_await WsClient::connect(url_of(server), "Bearer t", 2000ms);
        if (!c) co_return "no connection";
        // 200 frames of 1 MiB is far more than the socket buffers can absorb once the server stops
        // reading, so some send must stall; each send is bounded at 300 ms.
        std::vector<std::uint8_t> big(1 << 20, 7);
        for (int i = 0; i < 200; ++i) {
            auto r = co_await (*c)->send_binary(big, 300ms);
            if (!r) co_return r.error();
        }
        co_return "never blocked";
    }());
    EXPECT_EQ(error, "the write did not finish in time");
}

TEST(WebSocket, AWakeUpEndsAWaitBeforeItsDeadline) {
    devservice::SpeechSocketServer server;
    ASSERT_TRUE(server.start().has_value());
    SpeechScript s;
    // With no ready message, only the wake-up or the 60 s deadline can end the wait.
    s.ready_after_ms = std::nullopt;  // nothing comes from the service
    server.set_scripts({s});
    auto woke = run([&]() -> asio::awaitable<std::string> {
        auto c = co_await WsClient::connect(url_of(server), "Bearer t", 2000ms);
        if (!c) co_return "no connection";
        auto ws = *c;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The wake may land before next_event_until is even called, so expecting "woken" requires
        // a wake-up to be kept for the next wait.
        std::jthread waker([ws] { ws->wake(); });  // from another thread, as the finish does
        auto ev = co_await ws->next_event_until(deadline);
        // No event and a clock still short of the deadline means the wait ended through the
        // wake-up.
        std::string out = ev ? "an event" : std::chrono::steady_clock::now() < deadline ? "woken" : "deadline";
        ws->drop();
        co_return out;
    }());
    EXPECT_EQ(woke, "woken");
}

namespace {

// A bare WebSocket peer on a thread of its own: it answers each upgrade and reads the client's
// frames raw, keeping the handshake key of every connection and the masking key of every frame.
class RawPeer {
public:
    // Binding port 0 on loopback lets the system pick a free port, and address_ is read after the
    // bind so url() names the real one. The serving thread starts only once every member is ready;
    // it serves up to connections clients one after another and stops at the first one that fails.
    explicit RawPeer(int connections)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), address_(acceptor_.local_endpoint()) {
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i)
                if (!serve_one()) break;
        });
    }
    // After finish() the thread is already joined, so there is nothing to wake.
    ~RawPeer() {
        if (!thread_.joinable()) return;
        // A client that gave up early: a connection that says nothing ends the serving.
        boost::system::error_code ignored;
        asio::ip::tcp::socket poke(io_);
        poke.connect(address_, ignored);
        poke.close(ignored);
        thread_.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(address_.port()) + "/"; }
    // Waits until every connection was served to its end.
    void finish() { thread_.join(); }

    // Written only by the serving thread; the test reads these after finish() has joined it.
    std::vector<std::string> keys;
    std::vector<std::uint32_t> masks;
    // Counts frames whose mask bit was clear.
    std::size_t unmasked = 0;

private:
    bool serve_one() {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec) return false;
        asio::streambuf in;
        // read_until may read past the blank line; head counts up to the delimiter only, so frames
        // that came in right after stay in the buffer for take.
        const std::size_t head = asio::read_until(socket, in, "\r\n\r\n", ec);
        if (ec) return false;
        std::string request(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + std::ptrdiff_t(head));
        in.consume(head);
        const std::string field = "Sec-WebSocket-Key: ";
        auto at = request.find(field);
        if (at == std::string::npos) return false;
        // Example: with "Sec-WebSocket-Key: abc\r\n" at 0, substr(19, 22 - 0 - 19) gives "abc".
        auto key = request.substr(at + field.size(), request.find("\r\n", at) - at - field.size());
        keys.push_back(key);
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + accept_of(key) + "\r\n\r\n";
        asio::write(socket, asio::buffer(answer), ec);
        if (ec) return false;
        // Frames until the client goes.
        for (;;) {
            auto bytes = take(socket, in, 2);
            // No header bytes means the client went away between frames, which is a normal end.
            if (!bytes) return true;
            // The low seven bits hold the length; 126 and 127 announce a big-endian length of 2 or
            // 8 more bytes. A 320-byte frame, for instance, has 0xFE here, then 0x01 0x40.
            std::uint64_t length = std::uint8_t((*bytes)[1]) & 0x7f;
            const bool masked = std::uint8_t((*bytes)[1]) & 0x80;
            if (length >= 126) {
                auto ext = take(socket, in, length == 126 ? 2 : 8);
                if (!ext) return false;
                length = 0;
                for (char c : *ext) length = (length << 8) | std::uint8_t(c);
            }
            if (masked) {
                auto key = take(socket, in, 4);
                if (!key) return false;
                std::uint32_t mask = 0;
                // The four mask bytes are packed big-endian into one value, so the set can compare
                // masks directly.
                for (char c : *key) mask = (mask << 8) | std::uint8_t(c);
                masks.push_back(mask);
            } else {
                ++unmasked;
            }
            // The payload is read and dropped; only the masks are kept.
            if (!take(socket, in, std::size_t(length))) return false;
        }
    }

    // Reads at least the missing count and may read more, which stays buffered for the next call;
    // the error code is ignored because the size check alone decides the outcome.
    static std::optional<std::string> take(asio::ip::tcp::socket& socket, asio::streambuf& in, std::size_t n) {
        if (in.size() < n) {
            boost::system::error_code ec;
            asio::read(socket, in, asio::transfer_at_least(n - in.size()), ec);
            if (in.size() < n) return std::nullopt;
        }
        std::string out(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + std::ptrdiff_t(n));
        in.consume(n);
        return out;
    }

    // The accept value is the base64 of the SHA-1 of the key joined with the protocol's fixed
    // string; the 20-byte digest gives 28 characters, which fits the 64-byte buffer with its
    // terminator.
    static std::string accept_of(const std::string& key) {
        const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
        char out[64];
        sodium_bin2base64(out, sizeof out, digest, size, sodium_base64_VARIANT_ORIGINAL);
        return out;
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    const asio::ip::tcp::endpoint address_;
    std::thread thread_;
};

}  // namespace

TEST(WebSocket, HandshakeKeysAndFrameMasksNeverRepeat) {
    // Handshakes back to back first, then sockets that each send many frames.
    constexpr int bare = 16;
    constexpr int sockets = 64;
    constexpr int frames = 64;
    // Sized to the exact number of connections, so the serving thread ends after the last one and
    // finish() can join it.
    RawPeer peer(bare + sockets);
    auto sent = run([&]() -> asio::awaitable<int> {
        int count = 0;
        const std::vector<std::uint8_t> audio(320, 3);
        for (int s = 0; s < bare + sockets; ++s) {
            auto c = co_await WsClient::connect(peer.url(), "Bearer t", 5000ms);
            // An early return leaves the count short, so the ASSERT below fails and the peer's
            // destructor wakes its thread.
            if (!c) co_return count;
            // The first bare connections send no frames, so 64 × 64 = 4096 masks are expected in
            // all.
            for (int f = 0; s >= bare && f < frames; ++f)
                if (co_await (*c)->send_binary(audio, 5000ms)) ++count;
            (*c)->drop();
        }
        co_return count;
    }());
    ASSERT_EQ(sent, sockets * frames);
    peer.finish();

    ASSERT_EQ(peer.keys.size(), std::size_t(bare + sockets));
    EXPECT_EQ(std::set<std::string>(peer.keys.begin(), peer.keys.end()).size(), peer.keys.size());
    // Every frame a client sends must carry a mask, so any unmasked one counts against it.
    EXPECT_EQ(peer.unmasked, 0u);
    ASSERT_EQ(peer.masks.size(), std::size_t(sockets * frames));
    // A sound 32-bit source repeats a mask among 4096 by chance in about one run of 500, and three
    // times in about one run of a thousand million; a generator that cycles repeats thousands.
    const std::size_t repeats = peer.masks.size() - std::set<std::uint32_t>(peer.masks.begin(), peer.masks.end()).size();
    // Example: 4096 masks with 4095 distinct values give one repeat, which passes.
    EXPECT_LE(repeats, 2u);
}
