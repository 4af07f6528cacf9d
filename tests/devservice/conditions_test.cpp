// The switchable conditions: a test takes the service away, slows it and makes it refuse uploads,
// then brings it back, all while its clients keep going.
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "devservice/conditions.hpp"
#include "support/devservice_fixture.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using devservice::Conditions;
namespace refusal = devservice::refusal;

namespace {

// Each test gets a fresh service from the fixture and a Conditions bound to it. The `conditions`
// member is built after the base class, so the fixture's `service` already exists when Conditions
// takes it.
class ServiceConditions : public vexo::testing::DevServiceTest {
protected:
    // Sends one request and blocks for its answer, which has a 5 second timeout unless one is
    // given. The client is a function-local static: it is created on the first call and shared by
    // every test in this fixture. Only a POST carries a body ("clip"), so the upload route has
    // something to receive, while a GET has no body.
    HttpResult send(std::string method, std::string_view path, std::chrono::milliseconds timeout = 5s) {
        static auto client = HttpClient::create({}).value();
        HttpRequest request;
        request.method = std::move(method);
        request.url = url(path);
        request.timeout = timeout;
        if (request.method == "POST") request.body = "clip";
        return client->send_blocking(request);
    }
    Conditions conditions{service};
};

}  // namespace

// While the service is unreachable, a connection attempt fails with the Connect kind rather than
// getting an HTTP answer. After `reachable()` succeeds, the port is the same as before, so
// addresses made earlier from `url()` still work.
TEST_F(ServiceConditions, OutOfReachUntilBroughtBackOnTheSamePort) {
    const auto port = service.port();
    conditions.unreachable();
    auto refused = send("GET", "/api/v1/health");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpFailure::Connect);

    ASSERT_TRUE(conditions.reachable());
    EXPECT_EQ(service.port(), port);
    auto back = send("GET", "/api/v1/health");
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(back->status, 200u);
}

// Each refusal applies to the clip upload path alone: after every case the health probe still
// answers 200. Each row pairs an answer with the exact status and body the client must get.
TEST_F(ServiceConditions, RefusalsOfTheClipUploadAndOnlyOfIt) {
    struct Case {
        devservice::Answer answer;
        unsigned status;
        const char* body;
    } cases[] = {
        {refusal::rate_limited(), 429, R"({"code":"rate_limited"})"},
        {refusal::server_error(503), 503, "{}"},
        {refusal::server_error(502, "upstream_failed"), 502, R"({"code":"upstream_failed"})"},
        {refusal::bad_audio(), 400, R"({"code":"bad_audio"})"},
    };
    for (const auto& c : cases) {
        // Each call replaces the earlier refusal: the loop expects the newest case's status, not
        // the first one's.
        conditions.refusing(c.answer);
        auto answer = send("POST", devservice::transcribe_path);
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(send("GET", "/api/v1/health")->status, 200u) << "the health probe is answered as usual";
    }
    // Once the service is accepting again, the upload reaches the scripted 200 answer instead of a
    // refusal.
    conditions.accepting();
    service.script("POST", devservice::transcribe_path, devservice::Answer::json(200, Json{{"text", "hi"}}));
    EXPECT_EQ(send("POST", devservice::transcribe_path)->status, 200u);
}

// A 3 second delay outlasts the 100 ms client timeout, so the failure is TimedOut. A delay of 0 ms
// puts normal answers back.
TEST_F(ServiceConditions, SlowAnswersOutwaitAShortTimeout) {
    conditions.slow(3s);
    auto late = send("GET", "/api/v1/health", 100ms);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, HttpFailure::TimedOut);
    conditions.slow(0ms);
    EXPECT_EQ(send("GET", "/api/v1/health")->status, 200u);
}
