/*
 * Tests the HTTP service that runs inside the test process: its health answer, scripted answers
 * queued ahead of a route, the recording of requests and waiting for them, and upgrade routes that
 * take over the raw connection. On POSIX it also runs the service as a separate process.
 * `client()` and `get()` share one HttpClient for blocking GETs with a 5 second timeout. Each
 * fixture test's `service`, and the `url()` built on its port, come from DevServiceTest.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include "base/http.hpp"
#include "devservice/upgrade.hpp"
#include "support/devservice_fixture.hpp"
#ifndef _WIN32
#include "support/devservice_process.hpp"
#endif

using namespace vexo;
using namespace std::chrono_literals;
using devservice::Answer;
using devservice::Request;

namespace {

// Function-local static: the client is created once, on the first call, and every caller shares
// it.
std::shared_ptr<HttpClient> client() {
    static auto c = HttpClient::create({.user_agent = "DevServiceTest/1"}).value();
    return c;
}

// The method is never set, and the service records these requests as GET, so GET is the default.
HttpResult get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.timeout = 5s;
    return client()->send_blocking(request);
}

class DevService : public vexo::testing::DevServiceTest {};

}  // namespace

TEST_F(DevService, HealthAnswersJson) {
    auto answer = get(url("/api/v1/health"));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
    ASSERT_TRUE(answer->json().has_value());
    EXPECT_EQ((*answer->json())["status"], "ok");
}

// The two scripts are used up in order, one per request, and after that the route answers every
// later request. The steps table expects 503, then 402 with its JSON, then the route twice. The
// route's body shows that the query value "a+b" arrives as "a b".
TEST_F(DevService, ScriptsComeFirstInOrderThenTheRoute) {
    service.route("GET", "/thing", [](const Request& r) {
        return Answer::text(200, "route " + r.query_param("name").value_or("?"));
    });
    service.script("GET", "/thing", Answer::text(503, "first"));
    service.script("GET", "/thing", Answer::json(402, Json{{"n", 2}}).header("Retry-After", "7"));

    struct Step {
        unsigned status;
        std::string body;
    } steps[] = {{503, "first"}, {402, R"({"n":2})"}, {200, "route a b"}, {200, "route a b"}};
    for (const auto& step : steps) {
        auto answer = get(url("/thing?name=a+b"));
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->status, step.status);
        EXPECT_EQ(answer->body, step.body);
    }
    // Every request is recorded, including the ones a script answered.
    EXPECT_EQ(service.requests_to("GET", "/thing").size(), 4u);

    auto missing = get(url("/nowhere"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404u);
    // Unknown paths are recorded too, so a test sees what the program asked for.
    EXPECT_EQ(service.requests_to("GET", "/nowhere").size(), 1u);
}

// The request is sent from another thread, so `wait_for_requests` really waits for it to arrive,
// up to 5 seconds. The header is read back in lower case although it was sent as
// "X-Refresh-Token", so the lookup ignores case. The body is empty because none was set.
TEST_F(DevService, RecordKeepsTheRequestAndWaitsForArrivals) {
    std::thread sender([&] {
        HttpRequest request;
        request.method = "POST";
        request.url = url("/api/v1/auth/refresh");
        request.header("X-Refresh-Token", "tok");
        client()->send_blocking(request);
    });
    EXPECT_TRUE(service.wait_for_requests("POST", "/api/v1/auth/refresh", 1, 5s));
    sender.join();
    auto seen = service.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/v1/auth/refresh");
    EXPECT_EQ(seen.header("x-refresh-token"), "tok");
    EXPECT_EQ(seen.body, "");
    service.clear_requests();
    EXPECT_TRUE(service.requests().empty());
    // After clearing, nothing new arrives, so a 10 ms wait for one request returns false.
    EXPECT_FALSE(service.wait_for_requests("POST", "/api/v1/auth/refresh", 1, 10ms));
}

// The handler gets the request as recorded and the stream itself. It writes a 101 reply and a
// short text, then shuts down its sending side so that the client's read-until-end stops at eof.
TEST_F(DevService, UpgradeRouteTakesTheConnection) {
    service.upgrade_route("/raw", [](devservice::Upgrade& up) -> Task<void> {
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhi " +
                            std::string(up.recorded.header("X-Who").value_or("?"));
        co_await boost::asio::async_write(up.stream, boost::asio::buffer(reply), boost::asio::use_awaitable);
        up.stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    });

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    // A plain TCP socket sends the upgrade request as raw bytes, bypassing HttpClient.
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), service.port()});
    std::string request =
        "GET /raw HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Who: me\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string received;
    boost::system::error_code ec;
    // This reads until the stream ends. eof is the expected way it ends, and any other error fails
    // the next check.
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 101 ")) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\nhi me")) << received;
    // Upgraded connections are recorded like ordinary requests.
    EXPECT_EQ(service.requests_to("GET", "/raw").size(), 1u);
}

// The service as a process of its own is started through POSIX calls here; the Windows build's
// service process is started by scripts/wine-self-test.sh.
#ifndef _WIN32
TEST(DevServiceProcess, PrintsItsPortAndAnswersHealth) {
    testsupport::DevServiceProcess process;
    // Gives the port the process reported, or an error text.
    auto port = process.start();
    ASSERT_TRUE(port.has_value()) << port.error();
    auto answer = get("http://127.0.0.1:" + std::to_string(*port) + "/api/v1/health");
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 200u);

    // Closing its standard input stops it.
    int status = process.stop();
    // `stop()` returns the process's wait status, and it must be a normal exit with code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif
