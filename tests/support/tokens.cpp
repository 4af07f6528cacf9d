/*
 * Builds unsigned JWT-shaped tokens from JSON payload text.
 */
#include "support/tokens.hpp"

#include "base/clock.hpp"
#include "base/crypto.hpp"

namespace vexo::testsupport {

// The third part is fixed text, so the token has the shape of a signed one without a real
// signature.
std::string make_jwt(std::string_view payload_json) {
    return base64_encode(std::string_view(R"({"alg":"HS256","typ":"JWT"})"), Base64::UrlSafeNoPad) + "." +
           base64_encode(payload_json, Base64::UrlSafeNoPad) + ".c2lnbmF0dXJl";
}

std::string jwt_expiring_in(std::int64_t seconds_from_now, std::string_view email) {
    // Whole seconds since the epoch; a negative seconds_from_now gives an already expired token.
    // The email goes in unescaped.
    auto exp = static_cast<std::int64_t>(now_ms() / 1000) + seconds_from_now;
    return make_jwt(R"({"email":")" + std::string(email) + R"(","exp":)" + std::to_string(exp) + "}");
}

}  // namespace vexo::testsupport
