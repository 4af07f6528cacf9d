#pragma once
// Keeping the session fresh: the token getter every authenticated request goes through, the one
// refresh request that trades the refresh token for new tokens, and the lock that makes refreshes
// one at a time.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vexo {

struct SessionError {
    enum class Kind {
        Ended,      // the session is over (tokens deleted or none): sign in again
        Retryable,  // the service was out of reach or answered oddly: the next request tries again
    };
    Kind kind;
    std::string message;  // also the display form
    bool operator==(const SessionError&) const = default;
};

using TokenResult = std::expected<std::string, SessionError>;

// The refresh answer: `token` required, `refreshToken` a string or null.
struct Refreshed {
    std::string token;
    std::optional<std::string> refreshToken;
};
Result<Refreshed> read_refreshed(std::string_view body);

// The one process-wide token-refresh lock, held across the whole refresh request.
AsyncMutex& token_refresh_lock();

// Trades the stored refresh token for new tokens and stores them. The caller holds the
// token-refresh lock. Without a refresh token nothing is sent.
Task<TokenResult> refresh_session(std::string api_origin);

// The stored access token while usable; otherwise one refresh under the lock (callers that waited
// for it take the token it stored). A failure is logged once per call as "[auth] " + message.
Task<TokenResult> access_token_for_request(std::string api_origin);

}  // namespace vexo
