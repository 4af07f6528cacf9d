#pragma once
// The two token answers of the service (sign-in and refresh) share one shape under different
// key names: a required access token text and an optional refresh token (text or null).
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vexo {

struct TokenPair {
    std::string access;
    std::optional<std::string> refresh;
};

// Strict: the body must be a JSON object; other keys are skipped. Errors name `record`.
Result<TokenPair> read_token_pair(std::string_view body, std::string_view record, std::string_view access_key,
                                  std::string_view refresh_key);

}  // namespace vexo
