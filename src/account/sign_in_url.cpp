/*
 * Builds one browser sign-in attempt and the address that starts it. new_pkce draws a random
 * verifier and state and derives the S256 challenge from the verifier text. sign_in_url joins the
 * site origin, the fixed client and redirect, that challenge and state, and a device name and id
 * into one query string. The verifier never goes into the address; the caller keeps it for the
 * later code exchange.
 */
#include "account/sign_in_url.hpp"

#include "base/crypto.hpp"
#include "base/url.hpp"
#include "shared/helpers.hpp"

namespace vexo {

// The hash is taken over the verifier's encoded text, not the raw random bytes, so the exchange
// must later send that same text as code_verifier.
std::string pkce_challenge(std::string_view verifier) {
    auto digest = sha256(verifier);
    return base64_encode(std::span<const std::uint8_t>(digest), Base64::UrlSafeNoPad);
}

Result<PendingSignIn> new_pkce() {
    // If either random draw fails, the error is passed on and no partial attempt is returned.
    auto verifier_bytes = random_bytes(32);
    if (!verifier_bytes) return fail(verifier_bytes.error());
    auto state_bytes = random_bytes(16);
    if (!state_bytes) return fail(state_bytes.error());
    PendingSignIn out;
    out.verifier = base64_encode(std::span<const std::uint8_t>(*verifier_bytes), Base64::UrlSafeNoPad);
    out.challenge = pkce_challenge(out.verifier);
    out.state = base64_encode(std::span<const std::uint8_t>(*state_bytes), Base64::UrlSafeNoPad);
    return out;
}

std::string computer_name(platform::System& system) {
    if (auto name = platform::env_text(system, "COMPUTERNAME")) return *name;
    if (auto name = platform::env_text(system, "HOSTNAME")) return *name;
    return "Vorlo";
}

// The id depends only on the name, so a computer keeps the same id while its name is unchanged;
// the 8 digest bytes become 16 hex characters after "vdict_".
std::string device_id(std::string_view device_name) {
    auto digest = sha256(device_name);
    return "vdict_" + hex_lower(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string sign_in_url(std::string_view site_origin, std::string_view challenge, std::string_view state,
                        std::string_view device_name) {
    while (!site_origin.empty() && site_origin.back() == '/') site_origin.remove_suffix(1);
    std::string url(site_origin);
    url += "/login?deviceLogin=true&prompt=none&client_id=";
    url += percent_encode(sign_in_client_id);
    url += "&redirect_uri=";
    url += percent_encode(sign_in_redirect_uri);
    url += "&code_challenge=";
    url += percent_encode(challenge);
    url += "&code_challenge_method=S256&state=";
    url += percent_encode(state);
    url += "&device_id=";
    url += percent_encode(device_id(device_name));
    url += "&device_name=";
    url += percent_encode(device_name);
    return url;
}

std::string sign_in_url(platform::System& system, std::string_view challenge, std::string_view state) {
    return sign_in_url(site_origin(), challenge, state, computer_name(system));
}

}  // namespace vexo
