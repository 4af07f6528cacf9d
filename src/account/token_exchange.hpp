#pragma once
// Sign-in's last step: the code from the browser callback is traded for the session's tokens,
// which are stored; the rest of the program is then told someone is signed in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shared/follow_ups.hpp"

namespace vexo {

inline constexpr std::string_view oauth_client_id = "vexo-dictation";

// The exchange answer: `access_token` required, `refresh_token` a string or null.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
};
Result<TokenResponse> read_token_response(std::string_view body);

// {"client_id","code","code_verifier"} in that (ascending) order.
Json exchange_request_body(std::string_view code, std::string_view verifier);

// What a new session warms: a live session at the origin given.
using WarmLive = std::function<void(const std::string& api_origin)>;

// Posts the code and verifier, stores the tokens, and runs the follow-ups in this order: the
// configuration fetch (`follow_ups`), the live session warmed (`warm_live`, when given), then the
// tray and pill, the settings page reload and Settings at "general" (`follow_ups`). Answers the
// error that was logged and notified, if any.
Task<Result<void>> exchange_code(std::string api_origin, std::string code, std::string verifier,
                                 std::shared_ptr<FollowUps> follow_ups, WarmLive warm_live);

// Starts `exchange_code` on the runtime without keeping the task.
void spawn_exchange_code(Runtime& runtime, std::string api_origin, std::string code, std::string verifier,
                         std::shared_ptr<FollowUps> follow_ups, WarmLive warm_live);

}  // namespace vexo
