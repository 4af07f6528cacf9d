#pragma once
// The session's two tokens as kept in the secret store, and the readers that tell the rest of the
// program who is signed in: whether the stored access token can be used now, the signed-in test,
// the person's e-mail address, the organisation's dictation-off reason and the dictation language.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vexo {

inline constexpr std::string_view access_token_name = "access_token";
inline constexpr std::string_view refresh_token_name = "refresh_token";

// The credential-store service of the program's secrets.
std::string secret_service();
// The entry name, "@" and the control-plane origin; an error before the origin is recorded.
Result<std::string> session_token_account(std::string_view name);

// The stored text; none when the account cannot be formed, the entry is missing or unreadable.
std::optional<std::string> read_session_token(std::string_view name);
Result<void> write_session_token(std::string_view name, std::string_view value);
// True while a token lives only in memory because the keyring would not keep it.
bool session_lasts_this_run_only();

// Writes the access token, then (only when that worked) the refresh token when one is given. An
// answer without a refresh token leaves the stored one in place: the session can still be renewed
// once the new access token expires.
Result<void> store_session_tokens(std::string_view access_token, const std::optional<std::string>& refresh_token);
// Removes both tokens from both places; every failure is ignored.
void delete_session_tokens();

// The JWT payload's integer `exp`, when the second segment is strict unpadded base64url JSON.
std::optional<std::int64_t> access_token_expiry(std::string_view token);
// Usable when `exp` is more than 60 s after `now_seconds`.
bool access_token_usable(std::string_view token, std::uint64_t now_seconds);
// The self-test override when set (no expiry check); else the stored access token while usable.
std::optional<std::string> stored_access_token();

bool is_signed_in();
std::optional<std::string> email_from_access_token();

// The organisation's reason when it switched dictation off; else none.
std::optional<std::string> dictation_off_reason();
// A present preference wins (an empty one means no language); else the organisation's when set
// and not empty.
std::optional<std::string> dictation_language();

}  // namespace vexo
