/*
 * Finishes a browser sign-in. request_tokens posts the code and PKCE verifier to the API's token
 * endpoint, and read_token_response takes the access and refresh tokens from the answer.
 * exchange_code stores the tokens and then drives the follow-ups. A refused or unreadable exchange
 * notifies the user and reloads the settings page; a refused store only notifies; success
 * refreshes the configuration, tray and pages. spawn_exchange_code runs all of this on a runtime
 * without waiting for it.
 */
#include "account/token_exchange.hpp"

#include "account/session_tokens.hpp"
#include "account/token_pair.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "shared/http_client.hpp"

namespace vexo {
namespace {

constexpr const char* failed_title = "Sign-in did not finish";
constexpr const char* failed_body =
    "The server would not complete the sign-in, so you are still signed out. Choose Sign in again; if it keeps "
    "happening, check your connection.";
constexpr const char* not_kept_title = "Signed in, but it could not be kept";
constexpr const char* not_kept_body =
    "This computer's keychain would not store the sign-in, so you will be asked again next time. Unlock your "
    "keychain, then choose Sign in again.";

// There are three kinds of failure: no client or no answer, an unreadable success body, and a
// non-success status, whose trimmed body goes into the error.
Task<Result<TokenResponse>> request_tokens(const std::string& api_origin, const std::string& code,
                                           const std::string& verifier) {
    auto client = http_client();
    if (!client) co_return fail("the sign-in server could not be reached: no HTTP client");
    HttpRequest request;
    request.method = "POST";
    request.url = api_url(api_origin, "/api/v1/oauth/token");
    request.json(exchange_request_body(code, verifier));
    request.timeout = timeouts::code_exchange;
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return fail("the sign-in server could not be reached: " + answer.error().text);
    if (answer->success()) {
        auto tokens = read_token_response(answer->body);
        if (!tokens) co_return fail("the sign-in response could not be read: " + tokens.error());
        co_return std::move(*tokens);
    }
    co_return fail("sign-in was refused (" + status_text(answer->status) + "): " + std::string(trim(answer->body)));
}

}  // namespace

Result<TokenResponse> read_token_response(std::string_view body) {
    auto pair = read_token_pair(body, "TokenResponse", "access_token", "refresh_token");
    if (!pair) return fail(pair.error());
    TokenResponse out;
    out.access_token = std::move(pair->access);
    out.refresh_token = std::move(pair->refresh);
    return out;
}

Json exchange_request_body(std::string_view code, std::string_view verifier) {
    Json body = Json::object();
    body["client_id"] = oauth_client_id;
    body["code"] = code;
    body["code_verifier"] = verifier;
    return body;
}

// Every argument is taken by value, so the coroutine frame owns its copies across the suspension
// in request_tokens.
Task<Result<void>> exchange_code(std::string api_origin, std::string code, std::string verifier,
                                 std::shared_ptr<FollowUps> follow_ups, WarmLive warm_live) {
    auto tokens = co_await request_tokens(api_origin, code, verifier);
    if (!tokens) {
        log_line("auth", "sign-in failed: " + log_peer(tokens.error()));
        follow_ups->notify_user(failed_title, failed_body);
        follow_ups->reload_settings_page();
        co_return fail(tokens.error());
    }
    // Tokens are stored before any follow-up runs; when the store refuses, nothing is refreshed
    // and the settings page is not reloaded.
    auto stored = store_session_tokens(tokens->access_token, tokens->refresh_token);
    if (!stored) {
        log_line("auth", "signed in, but the keychain refused to store it: " + log_peer(stored.error()));
        follow_ups->notify_user(not_kept_title, not_kept_body);
        co_return fail(stored.error());
    }
    log_line("auth", "signed in");
    follow_ups->refresh_assist_config();
    // An empty warm_live is skipped.
    if (warm_live) warm_live(api_origin);
    follow_ups->refresh_tray_and_pill();
    follow_ups->reload_settings_page();
    follow_ups->open_settings("general");
    co_return Result<void>{};
}

void spawn_exchange_code(Runtime& runtime, std::string api_origin, std::string code, std::string verifier,
                         std::shared_ptr<FollowUps> follow_ups, WarmLive warm_live) {
    // Inputs are parameters, not captures: captures live in the temporary lambda object, which is
    // destroyed once the call returns, while parameters are moved into the coroutine frame. The
    // result is dropped because exchange_code has already logged the failure and notified the
    // user.
    runtime.spawn([](std::string origin, std::string c, std::string v, std::shared_ptr<FollowUps> f,
                     WarmLive warm) -> Task<void> {
        (void)co_await exchange_code(std::move(origin), std::move(c), std::move(v), std::move(f), std::move(warm));
    }(std::move(api_origin), std::move(code), std::move(verifier), std::move(follow_ups), std::move(warm_live)));
}

}  // namespace vexo
