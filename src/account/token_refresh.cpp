/*
 * Gets the access token that authenticated requests carry. access_token_for_request returns the
 * stored token when there is one. Otherwise it takes the process-wide lock and calls
 * refresh_session, which posts the stored refresh token, reads the answer through read_refreshed
 * and stores the new pair. Failures split into two kinds. Ended means the tokens are gone or were
 * refused, so the person signs in again. Retryable covers a missing client, a network error, an
 * unreadable answer and any other status.
 */
#include "account/token_refresh.hpp"

#include "account/session_tokens.hpp"
#include "account/token_pair.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "shared/http_client.hpp"
#include "shared/process_values.hpp"

namespace vexo {
namespace {

SessionError ended(std::string message) { return {SessionError::Kind::Ended, std::move(message)}; }
SessionError retryable(std::string message) { return {SessionError::Kind::Retryable, std::move(message)}; }

}  // namespace

Result<Refreshed> read_refreshed(std::string_view body) {
    auto pair = read_token_pair(body, "Refreshed", "token", "refreshToken");
    if (!pair) return fail(pair.error());
    Refreshed out;
    out.token = std::move(pair->access);
    out.refreshToken = std::move(pair->refresh);
    return out;
}

AsyncMutex& token_refresh_lock() {
    // Never destroyed: the program's runtime is never stopped, and a refresh still running when the
    // process ends lets go of the lock after the process's clean-up has begun.
    static auto* lock = new AsyncMutex();
    return *lock;
}

Task<TokenResult> refresh_session(std::string api_origin) {
    // The self-test dictates only with the token it was handed: the person's refresh token is
    // neither sent nor put at risk (a refused refresh deletes the stored tokens).
    if (self_test_token()) co_return std::unexpected(ended("the self-test's token is not refreshed"));
    auto refresh_token = read_session_token(refresh_token_name);
    if (!refresh_token) co_return std::unexpected(ended("there is no session to refresh"));

    auto client = http_client();
    // A missing HTTP client counts as Retryable rather than Ended, so the stored tokens stay.
    if (!client) co_return std::unexpected(retryable("the sign-in server could not be reached: no HTTP client"));
    HttpRequest request;
    request.method = "POST";
    request.url = api_url(api_origin, "/api/v1/auth/refresh");
    request.header("X-Refresh-Token", *refresh_token);
    request.timeout = timeouts::token_refresh;
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::unexpected(retryable("the sign-in server could not be reached: " + answer.error().text));

    if (answer->success()) {
        auto refreshed = read_refreshed(answer->body);
        if (!refreshed) co_return std::unexpected(retryable("the refresh response could not be read: " + refreshed.error()));
        // The server has already accepted the refresh here, yet a failure to store the new pair
        // ends the session.
        if (auto stored = store_session_tokens(refreshed->token, refreshed->refreshToken); !stored)
            co_return std::unexpected(ended(stored.error()));
        co_return std::move(refreshed->token);
    }
    // The trimmed body is quoted at the end of both failure messages below.
    std::string text(trim(answer->body));
    // Only 400, 401 and 403 delete the stored tokens. A 500 or a 429, for example, falls through
    // to Retryable and keeps them.
    if (answer->status == 400 || answer->status == 401 || answer->status == 403) {
        delete_session_tokens();
        co_return std::unexpected(ended("the session has ended \u2014 sign in again (" + text + ")"));
    }
    co_return std::unexpected(retryable("the sign-in server answered " + std::to_string(answer->status) +
                                        " \u2014 will try again (" + text + ")"));
}

Task<TokenResult> access_token_for_request(std::string api_origin) {
    if (auto token = stored_access_token()) co_return std::move(*token);
    auto guard = co_await token_refresh_lock().lock();
    // The check is repeated after the lock is taken. A caller that waited while another caller
    // refreshed finds the stored token and sends no second refresh.
    if (auto token = stored_access_token()) co_return std::move(*token);
    auto refreshed = co_await refresh_session(std::move(api_origin));
    // Only the refresh path logs. A call that finds a stored token returns without writing a log
    // line.
    if (!refreshed) log_line("auth", log_peer(refreshed.error().message));
    co_return refreshed;
}

}  // namespace vexo
