#include <gtest/gtest.h>

#include "base/gcc12_coroutines.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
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

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io(1);
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return f.get();
}

std::string url_of(devservice::SpeechSocketServer& s) {
    return "ws://127.0.0.1:" + std::to_string(s.port()) + "/api/v1/speech/listen?feature=desktop_dictation";
}

}  // namespace

TEST(WebSocket, ConnectFailuresTellATimeoutFromARefusal) {
    devservice::SpeechSocketServer server;
    ASSERT_TRUE(server.start().has_value());
    SpeechScript silent;
    silent.answer_handshake = false;
    SpeechScript refused;
    refused.http_status = 401;
    server.set_scripts({silent, refused});

    auto slow = run([&]() -> asio::awaitable<std::string> {
        auto c = co_await WsClient::connect(url_of(server), "Bearer t", 200ms);
        co_return c ? std::string("connected") : (c.error().timed_out ? "timeout" : "error: " + c.error().text);
    }());
    EXPECT_EQ(slow, "timeout");
    auto denied = run([&]() -> asio::awaitable<std::string> {
        auto c = co_await WsClient::connect(url_of(server), "Bearer t", 2000ms);
        co_return c ? std::string("connected") : (c.error().timed_out ? "timeout" : "error: " + c.error().text);
    }());
    EXPECT_TRUE(denied.starts_with("error: ")) << denied;

    server.stop();
    auto nobody = run([&]() -> asio::awaitable<std::string> {
        auto c = co_await WsClient::connect(url_of(server), "Bearer t", 2000ms);
        co_return c ? std::string("connected") : (c.error().timed_out ? "timeout" : "error: " + c.error().text);
    }());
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
        std::vector<std::uint8_t> audio(3200, 1);
        (void)co_await ws->send_binary(audio, 1000ms);
        (void)co_await ws->send_text(R"({"type":"vexo.commit"})", 1000ms);
        while (out.size() < 3) {
            auto ev = co_await ws->next_event_until(std::chrono::steady_clock::now() + 2s);
            if (!ev || ev->kind != WsEvent::Kind::Text) break;
            out.push_back(ev->data);
        }
        // A passed deadline answers none at once, even with events queued.
        auto none = co_await ws->next_event_until(std::chrono::steady_clock::now() - 1ms);
        if (none) out.push_back("unexpected");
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
    s.ready_after_ms = std::nullopt;  // nothing comes from the service
    server.set_scripts({s});
    auto woke = run([&]() -> asio::awaitable<std::string> {
        auto c = co_await WsClient::connect(url_of(server), "Bearer t", 2000ms);
        if (!c) co_return "no connection";
        auto ws = *c;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::jthread waker([ws] { ws->wake(); });  // from another thread, as the finish does
        auto ev = co_await ws->next_event_until(deadline);
        std::string out = ev ? "an event" : std::chrono::steady_clock::now() < deadline ? "woken" : "deadline";
        ws->drop();
        co_return out;
    }());
    EXPECT_EQ(woke, "woken");
}
