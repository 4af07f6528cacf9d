#pragma once
// The browser sign-in address: a fresh PKCE attempt (S256), the site's device sign-in page with
// the client, redirect, challenge, state and this device's name and id.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/system.hpp"

namespace vexo {

// The one outstanding browser sign-in.
struct PendingSignIn {
    std::string verifier;   // 43 characters: 32 random bytes, URL-safe base64 without "="
    std::string challenge;  // 43 characters: SHA-256 of the verifier text, same encoding
    std::string state;      // 22 characters: 16 random bytes, same encoding
};

inline constexpr std::string_view sign_in_client_id = "vexo-dictation";
inline constexpr std::string_view sign_in_redirect_uri = "vexo-dictation://auth/callback";

// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

// A new attempt from the secure random source; an error when the source fails.
Result<PendingSignIn> new_pkce();

// The device name: COMPUTERNAME, else HOSTNAME (each only when set and valid Unicode; an empty
// value counts), else "Vorlo".
std::string computer_name(platform::System& system);

// "vdict_" and the first 8 bytes of the SHA-256 of the name, in lowercase hex.
std::string device_id(std::string_view device_name);

// The site's sign-in page for this challenge and state, named after `system`'s computer.
std::string sign_in_url(platform::System& system, std::string_view challenge, std::string_view state);
// The same with every input given (the site origin may end in "/").
std::string sign_in_url(std::string_view site_origin, std::string_view challenge, std::string_view state,
                        std::string_view device_name);

}  // namespace vexo
