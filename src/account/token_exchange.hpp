#pragma once
// Sign-in's last step: the code from the browser callback is traded for the session's tokens,
// which are stored; the rest of the program is then told someone is signed in.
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

// Posts the code and verifier, stores the tokens, and runs the follow-ups (configuration fetch,
// warm live session, tray and pill, settings page reload, Settings at "general") through
// `follow_ups` in that order. Answers the error that was logged and notified, if any.
Task<Result<void>> exchange_code(std::string api_origin, std::string code, std::string verifier,
                                 std::shared_ptr<FollowUps> follow_ups);

// Starts `exchange_code` on the runtime without keeping the task.
void spawn_exchange_code(Runtime& runtime, std::string api_origin, std::string code, std::string verifier,
                         std::shared_ptr<FollowUps> follow_ups);

}  // namespace vexo
