/*
 * Tests the route for "/api/v1/speech/transcribe". It checks which uploads the route refuses, with
 * what status and recorded error, and that scripted answers are served in order before the default
 * words. SetUp installs the route on the fixture's service, and `post()` sends a body with any
 * content type, with or without a bearer token. The route records every upload, even a refused
 * one, with its parse error and form fields, and the tests read those records through `uploads()`.
 */
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "devservice/transcribe_route.hpp"
#include "support/devservice_fixture.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using devservice::TranscribeRoute;

namespace {

class Transcribe : public vexo::testing::DevServiceTest {
protected:
    // The base SetUp runs first so that the service exists before the route is installed on it.
    void SetUp() override {
        DevServiceTest::SetUp();
        route = TranscribeRoute::install(service);
    }
    // The content type and body are sent exactly as given, so a test can send a malformed upload.
    // The bearer token, when sent, is "Bearer t".
    HttpResult post(std::string content_type, std::string body, bool bearer = true) {
        static auto client = HttpClient::create({}).value();
        HttpRequest request;
        request.method = "POST";
        request.url = url("/api/v1/speech/transcribe");
        if (bearer) request.header("Authorization", "Bearer t");
        request.body = std::move(body);
        request.content_type = std::move(content_type);
        request.timeout = 5s;
        return client->send_blocking(request);
    }
    std::shared_ptr<TranscribeRoute> route;
};

// "RIFF" followed by 40 zero bytes, 44 bytes in all.
const std::string kWav = std::string("RIFF") + std::string(40, '\0');

// Two parts: a durationMs field of "10", and an audio file part with a file name and content type.
std::string audio_body(const std::string& boundary) {
    return multipart_body(boundary, {{"durationMs", "10"},
                                     {"audio", kWav, std::string("dictation.wav"), std::string("audio/wav")}});
}

}  // namespace

// The route is cleared before each case, so each case records exactly one upload. The "no bearer"
// and "no audio" cases are refused with an empty recorded error, so the error holds only failures
// to parse the body. A quoted boundary may contain a space.
TEST_F(Transcribe, RefusesWhatIsNotAWellFormedUpload) {
    struct Case {
        const char* name;
        std::string content_type, body;
        bool bearer;
        unsigned status;
        std::string error;  // as recorded
    } cases[] = {
        {"well formed", "multipart/form-data; boundary=b1", audio_body("b1"), true, 200, ""},
        {"quoted boundary", "multipart/form-data; boundary=\"b 2\"", audio_body("b 2"), true, 200, ""},
        {"no bearer", "multipart/form-data; boundary=b1", audio_body("b1"), false, 401, ""},
        {"not multipart", "application/json", "{}", true, 400, "the body is not multipart/form-data"},
        {"no boundary", "multipart/form-data", audio_body("b1"), true, 400, "the content type names no boundary"},
        {"other boundary", "multipart/form-data; boundary=zz", audio_body("b1"), true, 400,
         "the body does not start with the boundary"},
        {"cut short", "multipart/form-data; boundary=b1", audio_body("b1").substr(0, 60), true, 400,
         "the body is not well-formed multipart"},
        {"no audio", "multipart/form-data; boundary=b1", multipart_body("b1", {{"durationMs", "1"}}), true, 400, ""},
    };
    for (auto& c : cases) {
        route->clear();
        auto answer = post(c.content_type, c.body, c.bearer);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name;
        ASSERT_EQ(route->uploads().size(), 1u);
        EXPECT_EQ(route->uploads()[0].error, c.error) << c.name;
    }
    // The last case recorded is "no audio", and its durationMs of "1" was kept, so fields are
    // recorded even for a refused upload.
    auto seen = route->uploads()[0];
    EXPECT_EQ(seen.fields["durationMs"], "1");
}

// The three scripts are used up one per post, in order: words with a model, then a 429 status,
// then a dropped answer. After that, the default words are sent with the model "dev-upload-model".
// The dropped post still counts as an upload, which makes four.
TEST_F(Transcribe, ScriptedAnswersComeFirstInOrder) {
    route->script_words("one", "m1");
    route->script_status(429, "rate_limited");
    route->script(devservice::Answer::dropped());
    auto first = post("multipart/form-data; boundary=b", audio_body("b"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, R"({"text":"one","model":"m1"})");
    auto second = post("multipart/form-data; boundary=b", audio_body("b"));
    EXPECT_EQ(second->status, 429u);
    EXPECT_EQ(second->body, R"({"code":"rate_limited"})");
    // The dropped answer gives the client no HTTP answer at all, only an error.
    EXPECT_FALSE(post("multipart/form-data; boundary=b", audio_body("b")).has_value());
    route->set_default_words("default words");
    auto fourth = post("multipart/form-data; boundary=b", audio_body("b"));
    EXPECT_EQ(fourth->body, R"({"text":"default words","model":"dev-upload-model"})");
    EXPECT_TRUE(route->wait_for_uploads(4, 1s));
}
