/*
 * Checks how a recorded clip becomes an upload and how each answer becomes either words or one
 * notice. The pure helpers come first: wav_bytes builds a 44-byte PCM header ahead of the samples,
 * upload_body lays out the multipart parts, and read_upload_answer and retry_after_seconds turn a
 * status and body into an outcome. The Upload fixture then runs upload_clip against a dev service
 * whose transcribe route records each request and plays scripted answers, with tokens stored
 * through sign_in before any call that should reach the route. Those tests follow a clip through a
 * retry after a dropped connection, one token refresh on a 401, and the ways a failed refresh or a
 * missing session end.
 */
#include <gtest/gtest.h>

#include "account/session_tokens.hpp"
#include "devservice/transcribe_route.hpp"
#include "dictation/offline.hpp"
#include "dictation/upload.hpp"
#include "shared/org_config.hpp"
#include "shared/prefs.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/tokens.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using devservice::Answer;
using devservice::TranscribeRoute;

namespace {

// Reads four bytes at `at` as a little-endian unsigned 32-bit value; the top byte is widened to
// uint32 before its 24-bit shift, since the promoted int could not hold a byte of 0x80 or more
// shifted that far.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Flattens an outcome to one comparable string: the words of an UploadText, or "notice " followed
// by the notice's code, so one table column can hold either.
std::string text_of(const UploadOutcome& outcome) {
    auto* words = std::get_if<UploadText>(&outcome);
    return words ? words->text : "notice " + notice_code(std::get<NoticeKind>(outcome));
}

// A Config whose only set field is workspaceId; an empty id is used below to show the workspace
// part dropped.
Config config_with_workspace(std::string id) {
    Config config;
    config.workspaceId = std::move(id);
    return config;
}

}  // namespace

TEST(WavBytes, HeaderAndSamples) {
    // An empty clip still gets the full 44-byte header: the RIFF size is 36 plus the data bytes,
    // the byte rate is 16000 samples × 2 bytes = 32000, and block align 2 and 16 bits share one
    // 32-bit word.
    auto empty = wav_bytes({});
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(empty, 4), 36u);
    EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(empty, 16), 16u);
    EXPECT_EQ(u32_at(empty, 20), 1u | (1u << 16));  // PCM, one channel
    EXPECT_EQ(u32_at(empty, 24), 16000u);
    EXPECT_EQ(u32_at(empty, 28), 32000u);
    EXPECT_EQ(u32_at(empty, 32), 2u | (16u << 16));
    EXPECT_EQ(std::string(empty.begin() + 36, empty.begin() + 40), "data");
    EXPECT_EQ(u32_at(empty, 40), 0u);

    // Four samples make 8 data bytes, so the file is 52 bytes and the RIFF size 44; each sample is
    // stored little-endian, e.g. -1 as FF FF and -32768 as 00 80.
    std::vector<std::int16_t> samples{1, -1, 32767, -32768};
    auto wav = wav_bytes(samples);
    ASSERT_EQ(wav.size(), 52u);
    EXPECT_EQ(u32_at(wav, 4), 44u);
    EXPECT_EQ(u32_at(wav, 40), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 44, wav.end()),
              (std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}));
}

TEST(UploadBody, PartsInOrderAndOptionalOnes) {
    // The fake audio holds a NUL and a CR (13), to show the bytes go into the body as they are
    // rather than as text.
    std::vector<std::uint8_t> wav{'R', 'I', 'F', 'F', 0, 13};
    auto body = upload_body("B", wav, UploadFields{1234, "desktop_dictation", "ws_1", "de"});
    std::string expected =
        "--B\r\nContent-Disposition: form-data; name=\"durationMs\"\r\n\r\n1234\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"feature\"\r\n\r\ndesktop_dictation\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"workspaceId\"\r\n\r\nws_1\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"dictation.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\nRIFF";
    // Built with an explicit length because a string literal would end at the NUL.
    expected += std::string("\0\r", 2);
    expected += "\r\n--B--\r\n";
    EXPECT_EQ(body, expected);

    // An empty workspace id and no language leave both parts out.
    auto bare = upload_body("B", wav, UploadFields{5, "f", "", std::nullopt});
    EXPECT_EQ(bare.find("workspaceId"), std::string::npos);
    EXPECT_EQ(bare.find("language"), std::string::npos);
}

TEST(UploadAnswer, EveryAnswerIsATextOrOneNotice) {
    struct Case {
        unsigned status;
        std::string body;
        std::string expected;  // the text, or "notice " + its code
    } cases[] = {
        {200, R"({"text":"Hello there.","model":"m1"})", "Hello there."},
        {201, R"({"text":"ok"})", "ok"},
        {200, R"({"model":"m1"})", ""},
        {200, R"({"text":5})", ""},
        {200, "[1,2]", ""},
        // Not JSON although successful: kept for the offline queue instead of ending quiet.
        {200, "<html>gateway</html>", "notice offline"},
        {200, "", "notice offline"},
        {400, R"({"code":"bad_audio"})", "notice bad_audio"},
        {401, R"({"error":"unauthorized"})", "notice unauthorized"},
        {413, "too large", "notice http_413"},
        {429, R"({"error":"rate_limited"})", "notice rate_limited"},
        {429, R"({"code":7})", "notice http_429"},
        {429, R"({"code":7,"error":"rate_limited"})", "notice http_429"},
        {402, R"({"code":"dictation_words_used"})", "notice dictation_words_used"},
        {500, "", "notice http_500"},
        {503, R"({"code":"overloaded"})", "notice overloaded"},
    };
    // An error status takes the body's string code, else its error, else http_<status>; a code
    // that is not a string still blocks the fallback to error, as the two 429 cases with code 7
    // show.
    for (const auto& c : cases) EXPECT_EQ(text_of(read_upload_answer(c.status, c.body)), c.expected) << c.status << " " << c.body;

    // The model name travels with the words, and a server notice keeps both its code and its
    // status.
    auto words = std::get<UploadText>(read_upload_answer(200, R"({"text":"a","model":"m1"})"));
    EXPECT_EQ(words.model, "m1");
    EXPECT_EQ(std::get<NoticeKind>(read_upload_answer(503, R"({"code":"x"})")), NoticeKind::server("x", 503));
}

// A body the service sends goes into the log line escaped: CR, LF and bytes that are not UTF-8.
TEST(UploadAnswer, AServiceBodyInTheLogIsEscaped) {
    testsupport::LogCapture log;
    // The body mixes invalid bytes, a CRLF and a cut-short UTF-8 sequence; escaped, its "[auth]"
    // text stays inside this one line instead of starting a log line of its own.
    read_upload_answer(200, "<h1>Bad \xff\xfegateway</h1>\r\n[auth] signed in \xe2\x80");
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[dictation] the service answered 200 with a body that is not JSON: the clip is kept "
                               "(<h1>Bad \\xff\\xfegateway</h1>\\r\\n[auth] signed in \\xe2\\x80)\n"});
}

namespace {

class Upload : public testsupport::AuthServiceTest {
protected:
    void SetUp() override {
        AuthServiceTest::SetUp();
        // The route records every transcribe request and answers with the scripted replies, or
        // with its default words once none are left.
        route = TranscribeRoute::install(service);
    }
    // Stores the access token with a refresh token the auth fixture issued, and keeps the access
    // token to compare against each Authorization header.
    void sign_in(std::string access = testsupport::jwt_expiring_in(3600)) {
        token = access;
        ASSERT_TRUE(store_session_tokens(access, auth->issue_refresh_token()));
    }
    // Uploads a clip of the given samples as the desktop_dictation feature with a duration of 800
    // ms; an empty origin_text means the fixture's own origin.
    UploadOutcome upload(std::vector<std::int16_t> samples = {1, 2, 3}, std::string origin_text = "") {
        return run(upload_clip(wav_bytes(samples), origin_text.empty() ? origin() : origin_text, "desktop_dictation", 800));
    }
    std::size_t refreshes() const { return service.requests_to("POST", "/api/v1/auth/refresh").size(); }

    std::shared_ptr<TranscribeRoute> route;
    std::string token;
};

}  // namespace

TEST_F(Upload, SendsTheClipAsMultipartWithItsKey) {
    sign_in();
    route->script_words("First words.", "m-a");
    // An origin with trailing slashes must still reach the exact transcribe path counted below.
    auto first = upload({1, 2, 3}, origin() + "//");
    ASSERT_TRUE(std::holds_alternative<UploadText>(first));
    EXPECT_EQ(std::get<UploadText>(first).text, "First words.");
    EXPECT_EQ(std::get<UploadText>(first).model, "m-a");
    EXPECT_EQ(text_of(upload()), "Hello from the dev service.");

    auto seen = route->uploads();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(service.requests_to("POST", "/api/v1/speech/transcribe").size(), 2u);  // one "/" before "api"
    for (const auto& s : seen) {
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(s.authorization, "Bearer " + token);
        EXPECT_EQ(s.part_names, (std::vector<std::string>{"durationMs", "feature", "audio"}));
        EXPECT_EQ(s.fields.at("durationMs"), "800");
        EXPECT_EQ(s.fields.at("feature"), "desktop_dictation");
        EXPECT_EQ(s.audio_filename, "dictation.wav");
        EXPECT_EQ(s.audio_type, "audio/wav");
        auto wav = wav_bytes(std::vector<std::int16_t>{1, 2, 3});
        EXPECT_EQ(s.audio, std::string(wav.begin(), wav.end()));
        // The key is derived from the WAV bytes, so the two uploads of the same samples carry the
        // same key.
        EXPECT_EQ(s.idempotency_key, upload_idempotency_key(wav));
        // Each boundary is the 15-character prefix plus 16 more characters, and it differs between
        // the two uploads.
        EXPECT_EQ(s.boundary.substr(0, 15), "vexo-dictation-");
        EXPECT_EQ(s.boundary.size(), 31u);
    }
    EXPECT_EQ(seen[0].idempotency_key->size(), 32u);
    EXPECT_NE(seen[0].boundary, seen[1].boundary);
}

TEST_F(Upload, WorkspaceAndLanguageGoAlongWhenKnown) {
    sign_in();
    lock_assist_config().slot.config = config_with_workspace("ws_9");
    {
        auto prefs = lock_prefs();
        Prefs p = default_prefs();
        p.language = "fr";
        prefs.value = p;
    }
    (void)upload();
    // With the workspace cleared the second upload drops that part, while the language from the
    // prefs still goes along.
    lock_assist_config().slot.config = config_with_workspace("");
    (void)upload();
    auto seen = route->uploads();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].part_names, (std::vector<std::string>{"durationMs", "feature", "workspaceId", "language", "audio"}));
    EXPECT_EQ(seen[0].fields.at("workspaceId"), "ws_9");
    EXPECT_EQ(seen[0].fields.at("language"), "fr");
    EXPECT_EQ(seen[1].part_names, (std::vector<std::string>{"durationMs", "feature", "language", "audio"}));
}

// A refusal for now is told apart whatever its body names: any 5xx, a 429, any answer with a
// Retry-After.
TEST_F(Upload, ARefusalForNowIsToldApartWhateverItsBody) {
    sign_in();
    struct Case {
        unsigned status;
        Json body;
        const char* retry_after;  // none: no such header
        bool for_now;
        std::optional<std::uint32_t> wait_s;  // the wait it carries
    } cases[] = {
        {503, Json{{"code", "unavailable"}}, "5", true, 5},
        {502, Json{{"code", "upstream_failed"}}, nullptr, true, std::nullopt},
        {500, Json::object(), nullptr, true, std::nullopt},
        {429, Json::object(), nullptr, true, std::nullopt},
        {400, Json{{"code", "bad_audio"}}, "30", true, 30},
        // A date names no number of seconds: the queue's own back-off decides.
        {503, Json::object(), "Wed, 21 Oct 2026 07:28:00 GMT", true, 0},
        {400, Json{{"code", "bad_audio"}}, nullptr, false, std::nullopt},
        {403, Json{{"code", "quota_exceeded"}}, nullptr, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Cleared per case so no scripted answer is left over for the next one.
        route->clear();
        auto answer = Answer::json(c.status, c.body);
        if (c.retry_after) answer.header("Retry-After", c.retry_after);
        route->script(answer);
        auto outcome = upload();
        ASSERT_TRUE(std::holds_alternative<NoticeKind>(outcome)) << text_of(outcome);
        const auto& notice = std::get<NoticeKind>(outcome);
        EXPECT_EQ(passing_refusal(notice), c.for_now) << notice_code(notice);
        // retry_after_s stays empty without the header and is 0 when the header's value names no
        // seconds.
        EXPECT_EQ(notice.retry_after_s, c.wait_s);
    }
}

TEST(UploadAnswer, RetryAfterSeconds) {
    struct Case {
        const char* value;
        std::uint32_t seconds;
    } cases[] = {
        {"5", 5},       {" 120 ", 120}, {"0", 0},          {"86400", 86400}, {"999999999999999999999", 86400},
        {"-5", 0},      {"1.5", 0},     {"", 0},           {"soon", 0},      {"Wed, 21 Oct 2026 07:28:00 GMT", 0},
    };
    // Whitespace is trimmed and the value capped at 86400 s, one day, even when it overflows;
    // anything not a whole non-negative number reads as 0.
    for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << c.value;
}

TEST_F(Upload, NoAnswerIsTriedOnceMore) {
    sign_in();
    // One dropped connection: the single retry gets the route's default words and the failure is
    // logged.
    route->script(Answer::dropped());
    EXPECT_EQ(text_of(upload()), "Hello from the dev service.");
    bool logged = false;
    for (auto& line : log_lines()) logged = logged || line.starts_with("[dictation] upload did not get through (");
    EXPECT_TRUE(logged);

    route->clear();
    // Two drops: the clip ends as offline after exactly two attempts, with no third try.
    route->script(Answer::dropped());
    route->script(Answer::dropped());
    EXPECT_EQ(text_of(upload()), "notice offline");
    EXPECT_EQ(route->uploads().size(), 2u);
}

TEST_F(Upload, UnauthorizedRefreshesOnceUnderTheLock) {
    sign_in();
    // The 401 leads to one refresh; the retry carries the new access token and the same
    // idempotency key as the first try.
    route->script_status(401, "expired");
    EXPECT_EQ(text_of(upload()), "Hello from the dev service.");
    EXPECT_EQ(refreshes(), 1u);
    auto seen = route->uploads();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].authorization, seen[0].authorization);
    EXPECT_EQ(seen[1].authorization, "Bearer " + *stored_access_token());
    EXPECT_EQ(seen[1].idempotency_key, seen[0].idempotency_key);

    // A second 401 is the service's answer, not the end of the session.
    route->clear();
    route->script_status(401, "expired");
    route->script_status(401, "still_no");
    auto again = upload();
    EXPECT_EQ(std::get<NoticeKind>(again), NoticeKind::server("still_no", 401));
    // The tokens stay stored, so the second 401 does not sign the user out.
    EXPECT_TRUE(stored_access_token().has_value());
}

TEST_F(Upload, UnauthorizedUsesATokenStoredMeanwhile) {
    sign_in();
    auto newer = testsupport::jwt_expiring_in(7200);
    std::atomic<int> calls{0};
    // The first answer comes after another task's refresh stored a new token.
    service.route("POST", "/api/v1/speech/transcribe", [&](const devservice::Request& r) {
        auto answer = route->handle(r);
        if (calls++ > 0) return answer;
        EXPECT_TRUE(store_session_tokens(newer, std::nullopt));
        return Answer::json(401, Json::object());
    });
    // The upload finds a token other than the one it sent and retries with it instead of
    // refreshing.
    EXPECT_EQ(text_of(upload()), "Hello from the dev service.");
    EXPECT_EQ(refreshes(), 0u);
    auto seen = route->uploads();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].authorization, "Bearer " + newer);
}

TEST_F(Upload, RefreshFailureEndsAsSignedOutOrOffline) {
    struct Case {
        Answer refresh_answer;
        std::string expected;
    } cases[] = {
        {Answer::json(401, Json{{"error", "revoked"}}), "notice signed_out"},
        {Answer::text(503, "down"), "notice offline"},
    };
    for (auto& c : cases) {
        // Stored secrets and scripted answers are cleared so each case signs in afresh.
        secrets.reset();
        route->clear();
        sign_in();
        // A 401 on the upload sends it to refresh: a refused refresh ends as signed_out, an
        // unreachable one as offline, and the clip is not sent a second time.
        route->script_status(401);
        service.script("POST", "/api/v1/auth/refresh", c.refresh_answer);
        EXPECT_EQ(text_of(upload()), c.expected);
        EXPECT_EQ(route->uploads().size(), 1u);
    }
}

TEST_F(Upload, WithoutATokenNothingIsSent) {
    EXPECT_EQ(text_of(upload()), "notice signed_out");  // no session at all
    // A token that expired 10 s ago must be refreshed before sending, and the refresh is scripted
    // to fail with 502.
    ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(-10), "r-unknown"));
    service.script("POST", "/api/v1/auth/refresh", Answer::text(502, "bad gateway"));
    EXPECT_EQ(text_of(upload()), "notice offline");  // the sign-in server out of reach
    EXPECT_TRUE(route->uploads().empty());
}
