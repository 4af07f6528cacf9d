// The stand-in service's word settings: kept whole from a PUT, answered by a GET, bearer only.
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "devservice/words_routes.hpp"
#include "support/devservice_fixture.hpp"

using namespace vexo;
using namespace std::chrono_literals;

namespace {

class WordsRoutes : public vexo::testing::DevServiceTest {
protected:
    // Each test installs the routes on its own fixture service.
    WordsRoutes() { devservice::WordsRoutes::install(service); }

    // With no body, the request is sent without one, which the PUT case uses to get a 400.
    HttpResult send(std::string method, std::optional<Json> body, bool bearer = true) {
        static auto client = HttpClient::create({.user_agent = "WordsRoutesTest/1"}).value();
        HttpRequest request;
        request.method = std::move(method);
        request.url = url("/api/v1/dictation/settings");
        if (bearer) request.header("Authorization", "Bearer t");
        if (body) request.json(*body);
        request.timeout = 5s;
        return client->send_blocking(request);
    }
};

// The PUT body is kept whole, including the "extra" key. Both the PUT answer and the next GET
// return it wrapped under "settings".
TEST_F(WordsRoutes, APutIsKeptWholeAndAnsweredByTheNextGet) {
    const Json mine = Json::parse(R"({"vocabulary":["Vorlo"],"extra":{"a":1}})");
    auto put = send("PUT", mine);
    ASSERT_TRUE(put) << put.error().text;
    EXPECT_EQ(put->status, 200u);
    EXPECT_EQ(put->json(), (Json{{"settings", mine}}));
    auto get = send("GET", std::nullopt);
    ASSERT_TRUE(get) << get.error().text;
    EXPECT_EQ(get->json(), (Json{{"settings", mine}}));
}

// Without a bearer token both methods get 401. A PUT with a token but no body gets 400.
TEST_F(WordsRoutes, RefusesCallsWithoutATokenOrABody) {
    EXPECT_EQ(send("GET", std::nullopt, false)->status, 401u);
    EXPECT_EQ(send("PUT", Json::object(), false)->status, 401u);
    EXPECT_EQ(send("PUT", std::nullopt)->status, 400u);
}

}  // namespace
