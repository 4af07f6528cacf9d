/*
 * Tests HttpClient against the fixture's scripted local service: each test scripts answers with
 * service.script or service.route, sends through send_blocking or a co_awaited send, and then
 * checks the result and what service.requests_to recorded. The tests cover request and answer
 * bytes, the body helpers, the failure kinds for transport errors, requests refused before
 * sending, many tasks on one Runtime, the stall limit against slow, silent, cut and oversized
 * answers, and a send abandoned by a race.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/http.hpp"
#include "base/runtime.hpp"
#include "support/devservice_fixture.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using devservice::Answer;

namespace {

std::shared_ptr<HttpClient> make_client(std::string user_agent = "Probe/2.0 (Test)") {
    return HttpClient::create({.user_agent = std::move(user_agent)}).value();
}

// Each test gets its own client, and the fixture's service and url() point it at the local
// service.
class Http : public vexo::testing::DevServiceTest {
protected:
    std::shared_ptr<HttpClient> client = make_client();
};

}  // namespace

TEST_F(Http, RequestAndAnswerTravelWhole) {
    // The length is given because the content holds a NUL, so the count keeps bytes that a C
    // string would cut. CR LF and a high byte show the body is carried as raw bytes, not as lines
    // or text.
    std::string binary("a\0b\r\n\xff", 6);
    service.script("POST", "/echo", Answer::text(201, binary, "application/octet-stream").header("X-Trace", "t-1"));

    HttpRequest request;
    request.method = "POST";
    request.url = url("/echo?x=1&y=%20");
    request.header("Authorization", "Bearer abc").header("X-Refresh-Token", "r1");
    request.body = binary;
    request.content_type = "application/octet-stream";
    request.timeout = 5s;
    auto answer = client->send_blocking(request);

    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 201u);
    EXPECT_EQ(answer->reason, "Created");
    EXPECT_EQ(answer->body, binary);
    // Answer header lookup ignores case, as the lower and upper case lookups of one header show.
    EXPECT_EQ(answer->header("x-trace"), "t-1");
    EXPECT_EQ(answer->header("X-TRACE"), "t-1");
    EXPECT_FALSE(answer->header("X-Missing").has_value());
    EXPECT_TRUE(answer->success());

    auto seen = service.requests_to("POST", "/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/echo?x=1&y=%20");
    EXPECT_EQ(seen[0].body, binary);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer abc");
    EXPECT_EQ(seen[0].header("X-Refresh-Token"), "r1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("User-Agent"), "Probe/2.0 (Test)");
    // The Host header carries the port as well as the address.
    EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(service.port()));
}

TEST_F(Http, BodyHelpersAndUserAgentOverride) {
    HttpRequest json_request;
    json_request.method = "PUT";
    json_request.url = url("/json");
    json_request.json(Json{{"b", 1}, {"a", "x"}});
    // A User-Agent header on the request, in any case, takes the place of the client's own.
    json_request.header("user-agent", "Own/1");

    HttpRequest form_request;
    form_request.method = "POST";
    form_request.url = url("/form");
    form_request.multipart("XyZ", {{.name = "meta", .data = "{}", .content_type = "application/json"},
                                   {.name = "audio", .data = "RIFF", .filename = "clip.wav"}});

    HttpRequest empty_post;  // a POST without a body still says how long it is
    empty_post.method = "POST";
    empty_post.url = url("/empty");

    for (const auto* request : {&json_request, &form_request, &empty_post})
        ASSERT_TRUE(client->send_blocking(*request).has_value());

    auto json_seen = service.requests_to("PUT", "/json").at(0);
    EXPECT_EQ(json_seen.body, R"({"b":1,"a":"x"})");
    EXPECT_EQ(json_seen.header("Content-Type"), "application/json");
    EXPECT_EQ(json_seen.header("User-Agent"), "Own/1");

    auto form_seen = service.requests_to("POST", "/form").at(0);
    EXPECT_EQ(form_seen.header("Content-Type"), "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(form_seen.body,
              "--XyZ\r\nContent-Disposition: form-data; name=\"meta\"\r\nContent-Type: application/json\r\n\r\n{}\r\n"
              "--XyZ\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"clip.wav\"\r\n\r\nRIFF\r\n"
              "--XyZ--\r\n");

    auto empty_seen = service.requests_to("POST", "/empty").at(0);
    EXPECT_EQ(empty_seen.header("Content-Length"), "0");
    EXPECT_FALSE(empty_seen.header("Content-Type").has_value());
}

TEST_F(Http, NoAnswerGivesTheTransportError) {
    // A port nobody listens on: take one from a service that then stops.
    devservice::DevService gone;
    // The port is taken from a service that then stops, so nothing listens there when the request
    // is sent.
    auto gone_port = gone.start().value();
    gone.stop();

    service.script("GET", "/slow", Answer::text(200, "late").after(3s));
    service.script("GET", "/drop", Answer::dropped());
    // The second dropped answer closes after a delay, so a connection cut during the wait is also
    // reported as Reset.
    service.script("GET", "/drop-late", Answer::dropped(50ms));

    struct Case {
        std::string url;
        std::chrono::milliseconds timeout;
        HttpFailure kind;
        std::string text_start;
    } cases[] = {
        {url("/slow"), 200ms, HttpFailure::TimedOut, "timed out"},
        {url("/drop"), 5s, HttpFailure::Reset, "connection closed before an answer"},
        {url("/drop-late"), 5s, HttpFailure::Reset, "connection closed before an answer"},
        {"http://127.0.0.1:" + std::to_string(gone_port) + "/", 5s, HttpFailure::Connect, "could not connect to 127.0.0.1:"},
        // A TLS client meeting a plain HTTP server.
        {"https://127.0.0.1:" + std::to_string(service.port()) + "/api/v1/health", 5s, HttpFailure::Tls,
         "TLS handshake failed"},
    };
    // Only the start of each error text is compared, because the rest carries details such as the
    // port.
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = c.url;
        request.timeout = c.timeout;
        auto answer = client->send_blocking(request);
        ASSERT_FALSE(answer.has_value()) << c.url;
        EXPECT_EQ(answer.error().kind, c.kind) << c.url << ": " << answer.error().text;
        EXPECT_EQ(answer.error().text.substr(0, c.text_start.size()), c.text_start) << answer.error().text;
    }
}

// Each case has one defect: CR LF in a header value, a space in a header name, a space in the
// method, a scheme other than http or https, and text that is no URL.
TEST_F(Http, UnsafeOrMalformedRequestsAreNotSent) {
    struct Case {
        std::string method;
        std::string url;
        HttpHeader header;
    } cases[] = {
        {"GET", url("/a"), {"X-Note", "line\r\nX-Forged: 1"}},
        {"GET", url("/a"), {"Bad Name", "v"}},
        {"GE T", url("/a"), {"X-Ok", "v"}},
        {"GET", "ftp://127.0.0.1/a", {"X-Ok", "v"}},
        {"GET", "not a url", {"X-Ok", "v"}},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.url = c.url;
        request.headers.push_back(c.header);
        auto answer = client->send_blocking(request);
        ASSERT_FALSE(answer.has_value()) << c.url;
        EXPECT_EQ(answer.error().kind, HttpFailure::BadRequest) << answer.error().text;
    }
    // None of the refused requests reached the service, so the check happens before any
    // connection.
    EXPECT_TRUE(service.requests().empty());
    // A user agent holding a newline is refused already when the client is created.
    EXPECT_FALSE(HttpClient::create({.user_agent = "Bad\nAgent"}).has_value());
}

TEST_F(Http, ManyTasksShareOneClientOnTheRuntime) {
    Runtime runtime(2, 1);
    auto results = runtime.block_on([](std::shared_ptr<HttpClient> client, std::string base) -> Task<std::vector<unsigned>> {
        // The capacity is above the eight sends, so try_send never finds the channel full.
        Channel<unsigned> done(16);
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 8; ++i) {
            boost::asio::co_spawn(
                ex,
                [&]() -> Task<void> {
                    HttpRequest request;
                    request.url = base + "/api/v1/health";
                    auto answer = co_await client->send(request);
                    done.try_send(answer ? answer->status : 0u);
                },
                boost::asio::detached);
        }
        std::vector<unsigned> statuses;
        while (statuses.size() < 8) statuses.push_back((co_await done.receive()).value_or(1));
        co_return statuses;
    }(client, service.base_url()));
    EXPECT_EQ(results, std::vector<unsigned>(8, 200u));
}

TEST_F(Http, AStallLimitEndsASilentAnswerButNotASlowOne) {
    const std::string body(4000, 'b');
    struct Case {
        const char* name;
        Answer answer;
        std::optional<HttpFailure> failure;
    };
    // The same path is scripted anew each round, so each case sends one request against its own
    // answer.
    const Case cases[] = {
        // About 800 ms in all, a piece every 40 ms: well inside a 400 ms stall limit.
        {"slow but moving", Answer::text(200, body).paced(200, 40ms), std::nullopt},
        {"silent after 100 bytes", Answer::text(200, body).stalled(100), HttpFailure::TimedOut},
        {"cut after 100 bytes", Answer::text(200, body).truncated(100), HttpFailure::Reset},
        {"larger than the request's body limit", Answer::text(200, body), HttpFailure::Protocol},
    };
    for (const auto& c : cases) {
        service.script("GET", "/package", c.answer);
        HttpRequest request;
        request.url = url("/package");
        request.timeout = 30s;
        request.stall_timeout = 400ms;
        // A limit of 1000 is below the 4000-byte body, so only this case must end with Protocol.
        if (c.failure == HttpFailure::Protocol) request.body_limit = 1000;
        // On the service's own thread: a busy machine then holds up the answer's pieces and the
        // client's stall limit alike, and a late piece is no silence of the service.
        auto answer = boost::asio::co_spawn(service.executor(), client->send(request), boost::asio::use_future).get();
        // A case with no failure must deliver the whole body despite its slow pace.
        if (!c.failure) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
            EXPECT_EQ(answer->body, body) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error().kind, *c.failure) << c.name << ": " << answer.error().text;
        }
    }
}

TEST_F(Http, AnAnswerThatCameWhileTheClientWasBusyIsNoStall) {
    // The client's thread also serves a peer of the test's own, which keeps that thread busy
    // while its answer arrives and the stall limit runs out unseen, as on a busy machine.
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    // One thread runs both the peer's handlers and the client's coroutine, so the peer's sleep
    // blocks the client too.
    asio::io_context io(1);
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(io);
    asio::streambuf request_bytes;
    const auto stall = 100ms;
    // Larger than the client's first reads, so that the answer takes several.
    const std::string body(20000, 'b');
    // The fixed Content-Length and Connection: close give the client an exact end for the body.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;

    listener.async_accept(peer, [&](boost::system::error_code ec) {
        if (ec) return;
        // Reads only up to the end of the request headers, which is all a GET without a body
        // sends.
        asio::async_read_until(peer, request_bytes, "\r\n\r\n", [&](boost::system::error_code ec, std::size_t) {
            if (ec) return;
            // The client went on to wait for the answer when its request was out, before this.
            const auto waiting_since = std::chrono::steady_clock::now();
            asio::write(peer, asio::buffer(reply));
            // The peer writes the whole answer and then holds the only thread until the stall
            // limit has passed since it started waiting. When the client runs again, its timer has
            // expired, yet the data is already there, and the test requires the client to take it.
            std::this_thread::sleep_until(waiting_since + stall);
        });
    });
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/package";
    request.timeout = 30s;
    request.stall_timeout = stall;
    std::optional<HttpResult> answer;
    // The completion handler closes the listener and the peer, so io.run() has no work left and
    // returns.
    asio::co_spawn(io, client->send(request), [&](std::exception_ptr, HttpResult result) {
        answer = std::move(result);
        listener.close();
        peer.close();
    });
    io.run();

    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(*answer) << answer->error().text;
    EXPECT_EQ((*answer)->body, body);
}

TEST_F(Http, ARequestAbandonedByARaceEndsSafely) {
    // The deadline and the request's own time limit fall together, so the cancellation often
    // meets a request that is finishing on its own; before, that read freed memory now and then.
    service.route("GET", "/slow", [](const devservice::Request&) { return Answer::text(200, "late").after(30s); });
    Runtime runtime(2, 1);
    auto lost = runtime.block_on([](std::shared_ptr<HttpClient> client, std::string slow) -> Task<int> {
        int deadline_won = 0;
        for (int i = 0; i < 40; ++i) {
            HttpRequest request;
            request.url = slow;
            // Every other round the request could wait 30 s: only the abandonment ends it.
            request.timeout = i % 2 ? 30s : 5ms;
            auto send = client->send(std::move(request));
            auto deadline = sleep_for(5ms);
            // Index 1 of race's result means the 5 ms sleep finished first and the send was
            // abandoned.
            auto raced = co_await race(std::move(send), std::move(deadline));
            if (raced.index() == 1) ++deadline_won;
        }
        co_return deadline_won;
    }(client, url("/slow")));
    // The 20 odd rounds can end only by the deadline, so at least 20 must be counted. Even rounds
    // may go either way.
    EXPECT_GE(lost, 20) << "the rounds the request could not end by itself go to the deadline";
}
