#pragma once
// The sign-in side of the stand-in service: the site's device sign-in page (GET /login), the code
// exchange (POST /api/v1/oauth/token) and the token refresh (POST /api/v1/auth/refresh). Codes are
// issued by /login (or by a test), good once, and only with the verifier whose S256 challenge
// /login saw. Answers can be scripted per test with DevService::script before these routes run.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "devservice/devservice.hpp"
#include "devservice/routes.hpp"

namespace vexo::devservice {

struct AuthOptions {
    bool rotate_refresh = false;             // each refresh answers a new refresh token and retires the old
    bool omit_refresh_token = false;         // the exchange answers no refresh token
    std::int64_t access_lifetime_s = 3600;   // `exp` of issued access tokens, from now
    std::string email = "ada@example.test";
};

class AuthRoutes {
public:
    // Installs the three routes; the answer is the state the tests inspect and steer.
    static std::shared_ptr<AuthRoutes> install(DevService& service);

    void set_options(AuthOptions options);
    AuthOptions options() const;

    // As the site does after a login: a fresh code bound to this S256 challenge.
    std::string issue_code(const std::string& challenge);
    // A refresh token the service accepts from now on.
    std::string issue_refresh_token();
    // An access token signed the service's way with `exp` = now + lifetime.
    std::string make_access_token(std::int64_t lifetime_s) const;

    // What /login saw, in order.
    struct LoginSeen {
        std::string challenge, state, redirect_uri, client_id, device_id, device_name;
    };
    std::vector<LoginSeen> logins() const;
    // Access tokens issued so far (exchange and refresh), newest last.
    std::vector<std::string> issued_access_tokens() const;

    // The handlers.
    Answer login(const Request& request);
    Answer token(const Request& request);
    Answer refresh(const Request& request);

private:
    std::string random_text(std::size_t bytes) const;

    mutable std::mutex mutex_;
    AuthOptions options_;
    std::map<std::string, std::string> codes_;  // code -> challenge, removed once used
    std::set<std::string> refresh_tokens_;
    std::vector<LoginSeen> logins_;
    std::vector<std::string> issued_access_;
};

// For the service's route table.
void add_auth_routes(DevService& service);

}  // namespace vexo::devservice
