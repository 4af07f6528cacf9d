#pragma once
// Access tokens for tests: a JWT-shaped text whose payload is the given JSON.
#include <cstdint>
#include <string>
#include <string_view>

namespace vexo::testsupport {

// "eyJ..." header, "." base64url (no "=") of the payload text, "." a fixed signature.
std::string make_jwt(std::string_view payload_json);
// A token whose `exp` is `seconds_from_now` after the current wall clock.
std::string jwt_expiring_in(std::int64_t seconds_from_now, std::string_view email = "ada@example.test");

}  // namespace vexo::testsupport
