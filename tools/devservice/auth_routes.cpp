/*
 * Implements a PKCE-style sign-in flow over three routes. /login records each visit's query,
 * requires an S256 challenge plus the expected client and redirect, and redirects with a one-use
 * code bound to that challenge. The token exchange consumes the code, checks the verifier's
 * SHA-256 against the challenge, and answers an access token plus, unless the options say
 * otherwise, a refresh token. Refresh accepts a known refresh token from a header and can rotate
 * it. All state sits behind one mutex, which is never held while random text is drawn or a token
 * is built.
 */
#include "devservice/auth_routes.hpp"

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/url.hpp"

namespace vexo::devservice {
namespace {

// /login and the token exchange accept only these exact values; any other redirect_uri or
// client_id is refused.
constexpr std::string_view redirect_uri = "vexo-dictation://auth/callback";
constexpr std::string_view client_id = "vexo-dictation";

// Every failure of the code exchange answers 400 with error invalid_grant and the reason as
// detail, so tests can tell the causes apart.
Answer invalid_grant(std::string why) { return Answer::json(400, Json{{"error", "invalid_grant"}, {"detail", why}}); }

}  // namespace

// The handlers capture the shared pointer, so the state lives as long as the service keeps the
// routes, even if the caller drops the returned pointer.
std::shared_ptr<AuthRoutes> AuthRoutes::install(DevService& service) {
    auto routes = std::make_shared<AuthRoutes>();
    service.route("GET", "/login", [routes](const Request& r) { return routes->login(r); });
    service.route("POST", "/api/v1/oauth/token", [routes](const Request& r) { return routes->token(r); });
    service.route("POST", "/api/v1/auth/refresh", [routes](const Request& r) { return routes->refresh(r); });
    return routes;
}

// The returned handle is discarded; the routes still keep the state alive through their captures,
// but nothing can then steer or inspect it.
void add_auth_routes(DevService& service) { (void)AuthRoutes::install(service); }

void AuthRoutes::set_options(AuthOptions options) {
    std::lock_guard guard(mutex_);
    options_ = std::move(options);
}

// Returns a copy, so callers read several fields consistently without holding the lock.
AuthOptions AuthRoutes::options() const {
    std::lock_guard guard(mutex_);
    return options_;
}

// Encodes `bytes` random bytes as URL-safe base64 without padding: 24 bytes give 32 characters, 9
// give 12 and 32 give 43.
std::string AuthRoutes::random_text(std::size_t bytes) const {
    auto raw = random_bytes(bytes);
    return raw ? base64_encode(*raw, Base64::UrlSafeNoPad) : std::string("not-random");
}

// Random text is drawn before locking; a code already in the map would take the new challenge.
std::string AuthRoutes::issue_code(const std::string& challenge) {
    auto code = random_text(24);
    std::lock_guard guard(mutex_);
    codes_[code] = challenge;
    return code;
}

std::string AuthRoutes::issue_refresh_token() {
    auto token = "rt_" + random_text(24);
    std::lock_guard guard(mutex_);
    refresh_tokens_.insert(token);
    return token;
}

// Builds a three-part token: a fixed HS256 header, a payload with a fixed subject, the configured
// email, exp in epoch seconds and a random jti, then 32 random bytes, each part base64url without
// padding. Example: lifetime 3600 at now_ms 5,000,500 gives exp 5000 + 3600 = 8600.
std::string AuthRoutes::make_access_token(std::int64_t lifetime_s) const {
    std::string email;
    {
        std::lock_guard guard(mutex_);
        email = options_.email;
    }
    Json payload = Json::object();
    payload["sub"] = "user_1";
    payload["email"] = email;
    payload["exp"] = static_cast<std::int64_t>(now_ms() / 1000) + lifetime_s;
    payload["jti"] = random_text(9);
    return base64_encode(std::string_view(R"({"alg":"HS256","typ":"JWT"})"), Base64::UrlSafeNoPad) + "." +
           base64_encode(json_compact(payload), Base64::UrlSafeNoPad) + "." + random_text(32);
}

std::vector<AuthRoutes::LoginSeen> AuthRoutes::logins() const {
    std::lock_guard guard(mutex_);
    return logins_;
}

std::vector<std::string> AuthRoutes::issued_access_tokens() const {
    std::lock_guard guard(mutex_);
    return issued_access_;
}

// The visit is recorded before any check, so refused logins also show up in logins(); absent
// parameters are recorded as empty strings.
Answer AuthRoutes::login(const Request& request) {
    LoginSeen seen{request.query_param("code_challenge").value_or(""), request.query_param("state").value_or(""),
                   request.query_param("redirect_uri").value_or(""),   request.query_param("client_id").value_or(""),
                   request.query_param("device_id").value_or(""),      request.query_param("device_name").value_or("")};
    {
        std::lock_guard guard(mutex_);
        logins_.push_back(seen);
    }
    // An empty challenge, or any method other than S256 (including none given), is refused.
    if (seen.challenge.empty() || request.query_param("code_challenge_method") != "S256")
        return Answer::text(400, "a S256 code challenge is required");
    if (seen.redirect_uri != redirect_uri || seen.client_id != client_id)
        return Answer::text(400, "unknown client or redirect");
    auto code = issue_code(seen.challenge);
    // Code and state are percent-encoded into the redirect; an empty state still yields a trailing
    // "state=".
    auto location = std::string(redirect_uri) + "?code=" + percent_encode(code) + "&state=" + percent_encode(seen.state);
    return Answer::text(302, "").header("Location", location);
}

Answer AuthRoutes::token(const Request& request) {
    auto body = request.json();
    // A body that is not JSON, or not an object, fails before any code is consumed.
    if (!body || !body->is_object()) return invalid_grant("the body is not a JSON object");
    // Missing or non-string fields read as empty, so they fail the comparisons below instead of
    // throwing.
    auto text = [&](const char* key) -> std::string {
        auto it = body->find(key);
        return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("client_id") != client_id) return invalid_grant("unknown client");
    std::string challenge;
    {
        // A code is good once, whatever the outcome of its first use.
        std::lock_guard guard(mutex_);
        auto it = codes_.find(text("code"));
        if (it == codes_.end()) return invalid_grant("unknown or used code");
        challenge = it->second;
        codes_.erase(it);
    }
    auto verifier = text("code_verifier");
    // The challenge must equal the base64url (no padding) SHA-256 of the verifier; an empty
    // verifier is refused outright.
    auto digest = sha256(verifier);
    if (verifier.empty() || base64_encode(digest, Base64::UrlSafeNoPad) != challenge)
        return invalid_grant("the verifier does not match the challenge");

    // Options are copied once, so the lifetime and the refresh-token choice stay consistent within
    // this answer even if a test changes them meanwhile.
    auto opts = options();
    auto access = make_access_token(opts.access_lifetime_s);
    Json answer = Json::object();
    answer["access_token"] = access;
    if (!opts.omit_refresh_token) answer["refresh_token"] = issue_refresh_token();
    answer["token_type"] = "Bearer";
    {
        std::lock_guard guard(mutex_);
        // Recorded only once the answer is built, so a refused exchange never appears in
        // issued_access_tokens().
        issued_access_.push_back(access);
    }
    return Answer::json(200, answer);
}

// Reads the refresh token from the X-Refresh-Token header, not the body; the answer uses the keys
// token and refreshToken, unlike the exchange's access_token and refresh_token.
Answer AuthRoutes::refresh(const Request& request) {
    auto presented = request.header("X-Refresh-Token");
    auto opts = options();
    {
        std::lock_guard guard(mutex_);
        // Checked and retired under one lock, so with rotation on, two concurrent refreshes with
        // the same token cannot both succeed.
        if (!presented || !refresh_tokens_.contains(std::string(*presented)))
            return Answer::json(401, Json{{"error", "the refresh token is not valid"}});
        if (opts.rotate_refresh) refresh_tokens_.erase(std::string(*presented));
    }
    auto access = make_access_token(opts.access_lifetime_s);
    Json answer = Json::object();
    answer["token"] = access;
    // Without rotation the old token stays valid and refreshToken is null; with rotation a new
    // token is issued after the old one was erased.
    answer["refreshToken"] = opts.rotate_refresh ? Json(issue_refresh_token()) : Json(nullptr);
    {
        std::lock_guard guard(mutex_);
        issued_access_.push_back(access);
    }
    return Answer::json(200, answer);
}

}  // namespace vexo::devservice
