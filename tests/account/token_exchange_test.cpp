/*
 * Tests exchanging a sign-in code for session tokens against a scripted local auth service. The
 * CodeExchange fixture replaces every follow-up hook with one that appends a tag to `calls`, so a
 * test can assert which follow-ups ran and in what order. `exchange` runs `exchange_code` to
 * completion on the fixture's runtime before `calls` is read. The cases cover reading the token
 * response, the shared HTTP client's helpers, how each server answer maps to an error text and to
 * the stored tokens, the exact request, storage failure, log quoting, and a full login round trip
 * with a fresh verifier and challenge.
 */
#include <gtest/gtest.h>

#include "account/session_tokens.hpp"
#include "account/token_exchange.hpp"
#include "base/crypto.hpp"
#include "base/url.hpp"
#include "shared/follow_ups.hpp"
#include "shared/http_client.hpp"
#include "support/auth_service_fixture.hpp"

using namespace vexo;
using devservice::Answer;

namespace {

// Every exchange test scripts its answer for POST to this path and reads back the requests sent
// there.
constexpr const char* token_path = "/api/v1/oauth/token";

class CodeExchange : public testsupport::AuthServiceTest {
protected:
    void SetUp() override {
        AuthServiceTest::SetUp();
        // Each hook records a tag. The notice keeps only its title and open_settings keeps its
        // section, so a test can compare the whole sequence as one vector.
        follow_ups->install([this](FollowUpPorts& h) {
            h.notify_user = [this](const std::string& title, const std::string&) { calls.push_back("notify:" + title); };
            h.reload_settings_page = [this] { calls.push_back("reload"); };
            h.refresh_assist_config = [this] { calls.push_back("assist"); };
            h.refresh_tray_and_pill = [this] { calls.push_back("tray"); };
            h.open_settings = [this](const std::string& section) { calls.push_back("settings:" + section); };
        });
    }
    // The defaults serve tests that only care about the server's answer. The warm callback records
    // the origin it receives as `warm:<origin>`, which puts it in the same sequence as the hooks.
    Result<void> exchange(std::string code = "c1", std::string verifier = "v1") {
        return run(exchange_code(origin(), std::move(code), std::move(verifier), follow_ups,
                                 [this](const std::string& o) { calls.push_back("warm:" + o); }));
    }
    std::vector<std::string> calls;  // hooks run on the runtime's thread; read after `run` returns
};

struct Pkce {
    std::string verifier, challenge, state;
};
// Builds a PKCE triple for the S256 method: the challenge is the unpadded URL-safe base64 of the
// SHA-256 of the verifier text. 32 random bytes give a 43-character verifier, and 16 give a
// 22-character state.
Pkce make_pkce() {
    Pkce p;
    p.verifier = base64_encode(*random_bytes(32), Base64::UrlSafeNoPad);
    p.challenge = base64_encode(sha256(p.verifier), Base64::UrlSafeNoPad);
    p.state = base64_encode(*random_bytes(16), Base64::UrlSafeNoPad);
    return p;
}

}  // namespace

// An absent or null refresh token reads as empty. The refusals show that the reader needs an
// object with a text access token, no duplicate keys, a text or null refresh token, and nothing
// after the closing brace.
TEST(TokenResponse, Reading) {
    auto both = read_token_response(R"({"access_token":"a","refresh_token":"r","token_type":"Bearer"})");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->access_token, "a");
    EXPECT_EQ(both->refresh_token, "r");
    EXPECT_FALSE(read_token_response(R"({"access_token":"a"})")->refresh_token);
    EXPECT_FALSE(read_token_response(R"({"access_token":"a","refresh_token":null})")->refresh_token);
    for (const char* bad : {R"({"refresh_token":"r"})", R"({"access_token":null})", R"({"access_token":1})",
                            R"({"access_token":"a","access_token":"b"})", R"({"access_token":"a","refresh_token":7})",
                            R"({"access_token":"a"}])", "null", ""})
        EXPECT_FALSE(read_token_response(bad)) << bad;
}

// `http_client` returns the same shared instance on each call. `api_url` joins base and path with
// one slash even when the base ends in two. `status_text` pairs a code with its reason phrase and
// uses a placeholder for codes it does not know, such as 599.
TEST(HttpClient, SharedClientAndHelpers) {
    auto client = http_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client, http_client());
    EXPECT_EQ(client->options().user_agent, "Vorlo/1.0.5 (Windows)");
    EXPECT_EQ(api_url("https://api.vx.test//", "/api/v1/health"), "https://api.vx.test/api/v1/health");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST_F(CodeExchange, AnswerTable) {
    struct Case {
        Answer answer;
        std::optional<std::string> error;  // none: signed in
        std::optional<std::string> access_after, refresh_after;
    } cases[] = {
        {Answer::json(200, Json{{"access_token", "a2"}, {"refresh_token", "r2"}}), std::nullopt, "a2", "r2"},
        // An answer without a refresh token (or with null) keeps the stored one: the session can
        // still be renewed when the new access token expires.
        {Answer::json(200, Json{{"access_token", "a2"}}), std::nullopt, "a2", "r1"},
        {Answer::json(200, Json{{"access_token", "a2"}, {"refresh_token", nullptr}}), std::nullopt, "a2", "r1"},
        {Answer::text(200, R"({"access_token":"a2","access_token":"a3"})", "application/json"),
         "the sign-in response could not be read: ", "a1", "r1"},
        {Answer::text(200, "<html>"), "the sign-in response could not be read: ", "a1", "r1"},
        {Answer::text(401, " \n\t "), "sign-in was refused (401 Unauthorized): ", "a1", "r1"},
        {Answer::json(400, Json{{"error", "invalid_grant"}}), R"(sign-in was refused (400 Bad Request): {"error":"invalid_grant"})",
         "a1", "r1"},
        {Answer::text(599, " odd "), "sign-in was refused (599 <unknown status code>): odd", "a1", "r1"},
        {Answer::dropped(), "the sign-in server could not be reached: ", "a1", "r1"},
    };
    // Every row starts from cleared secrets and hooks and a stored a1/r1 pair, so no row can leak
    // tokens or calls into the next.
    for (auto& c : cases) {
        secrets.reset();
        calls.clear();
        ASSERT_TRUE(store_session_tokens("a1", std::string("r1")));
        service.script("POST", token_path, c.answer);
        auto got = exchange();
        auto label = std::to_string(c.answer.status) + " " + c.answer.body;
        if (c.error) {
            ASSERT_FALSE(got) << label;
            // A 401 with a blank body ends exactly at the colon and space.
            if (c.error->ends_with(": ") && c.answer.status != 401) {
                // Where the detail after the colon comes from the parser or the network layer (the
                // unreadable and unreachable rows), only the prefix is fixed.
                EXPECT_TRUE(got.error().starts_with(*c.error)) << got.error();
            } else {
                EXPECT_EQ(got.error(), *c.error);
            }
            // Any failure shows one notice and reloads the settings page, and does nothing else.
            EXPECT_EQ(calls, (std::vector<std::string>{"notify:Sign-in did not finish", "reload"})) << label;
        } else {
            ASSERT_TRUE(got) << label << ": " << got.error();
            // On success the follow-ups run in this fixed order: the warm callback comes between
            // the assist and tray refreshes, and settings opens on its general section.
            EXPECT_EQ(calls, (std::vector<std::string>{"assist", "warm:" + origin(), "tray", "reload", "settings:general"}));
        }
        EXPECT_EQ(read_session_token(access_token_name), c.access_after) << label;
        EXPECT_EQ(read_session_token(refresh_token_name), c.refresh_after) << label;
    }
}

TEST_F(CodeExchange, RequestCarriesTheThreeKeysAndNoAuthorization) {
    // An access token is stored first, so the missing Authorization header shows that the exchange
    // never sends the stored token.
    ASSERT_TRUE(store_session_tokens("older-access", std::nullopt));
    service.script("POST", token_path, Answer::json(200, Json{{"access_token", "a"}}));
    ASSERT_TRUE(exchange("the-code", "the-verifier"));
    auto sent = service.requests_to("POST", token_path);
    ASSERT_EQ(sent.size(), 1u);
    // The body holds exactly the client id, the code and the verifier, in that key order.
    EXPECT_EQ(sent[0].body, R"({"client_id":"vexo-dictation","code":"the-code","code_verifier":"the-verifier"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].header("Authorization"));
    EXPECT_EQ(sent[0].header("User-Agent"), "Vorlo/1.0.5 (Windows)");
}

TEST_F(CodeExchange, RefusedKeychainIsNotifiedAndNothingElseFollows) {
    // With writes refused and no app data folder in scope, the tokens have nowhere to go. The
    // exchange fails after the server said yes, shows one notice, and runs none of the other
    // follow-ups.
    secrets.refuse_writes("locked");
    testsupport::ProcessScope<AppFolders> no_folder{app_folders()};
    service.script("POST", token_path, Answer::json(200, Json{{"access_token", "a"}, {"refresh_token", "r"}}));
    auto got = exchange();
    ASSERT_FALSE(got);
    EXPECT_EQ(calls, std::vector<std::string>{"notify:Signed in, but it could not be kept"});
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               "[auth] signed in, but the keychain refused to store it: the keychain refused (locked) "
                               "and there is no app data folder"});
}

TEST_F(CodeExchange, LogLinesQuoteTheServiceSafely) {
    // The service's newline is written as a backslash and `n`, so its text stays on one log line.
    service.script("POST", token_path, Answer::text(500, "line one\nline two"));
    ASSERT_FALSE(exchange());
    EXPECT_EQ(log_lines(), std::vector<std::string>{
                               "[auth] sign-in failed: sign-in was refused (500 Internal Server Error): line one\\nline two"});
}

// Walks the full login: the site is asked for a code under a fresh challenge, the code and state
// are read from its redirect, and the code is then exchanged.
TEST_F(CodeExchange, CodeFromTheSiteIsExchangedOnceWithItsVerifier) {
    auto pkce = make_pkce();
    auto client = http_client();
    HttpRequest login;
    // The redirect URI is percent-encoded because it sits inside the query. The challenge and
    // state are URL-safe base64 and need no encoding.
    login.url = origin() + "/login?deviceLogin=true&prompt=none&client_id=vexo-dictation&redirect_uri=" +
                percent_encode("vexo-dictation://auth/callback") + "&code_challenge=" + pkce.challenge +
                "&code_challenge_method=S256&state=" + pkce.state;
    login.timeout = std::chrono::seconds(5);
    auto redirect = client->send_blocking(login);
    ASSERT_TRUE(redirect) << redirect.error().text;
    // The site answers 302, and its Location opens the app's callback scheme with the code and the
    // echoed state.
    ASSERT_EQ(redirect->status, 302u);
    auto location = redirect->header("Location");
    ASSERT_TRUE(location);
    auto link = parse_url(*location);
    ASSERT_TRUE(link) << *location;
    EXPECT_EQ(link->scheme, "vexo-dictation");
    EXPECT_TRUE(location->starts_with("vexo-dictation://auth/callback?code="));
    std::string query = link->query.value_or("");
    auto param = [&](std::string_view name) { return query_param(query, name).value_or(""); };
    EXPECT_EQ(param("state"), pkce.state);
    // The auth fixture saw exactly one login, under the challenge that was sent.
    ASSERT_EQ(auth->logins().size(), 1u);
    EXPECT_EQ(auth->logins()[0].challenge, pkce.challenge);

    auto code = param("code");
    EXPECT_FALSE(exchange(code, "wrong-verifier"));  // a wrong verifier spends the code too
    // A new code for the same challenge is needed, because the failed attempt spent the first one.
    auto second = auth->issue_code(pkce.challenge);
    ASSERT_TRUE(exchange(second, pkce.verifier));
    // The stored access token is the one the service issued last, and the session now reads as
    // signed in.
    EXPECT_EQ(read_session_token(access_token_name), auth->issued_access_tokens().back());
    EXPECT_TRUE(read_session_token(refresh_token_name));
    EXPECT_TRUE(stored_access_token());
    EXPECT_TRUE(is_signed_in());
    EXPECT_EQ(email_from_access_token(), "ada@example.test");
    // Replaying a code that has already succeeded is refused with 400.
    auto again = exchange(second, pkce.verifier);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("sign-in was refused (400 Bad Request): "));
}
