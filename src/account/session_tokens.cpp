/*
 * Keeps the access and refresh tokens in the secret store under account names tied to the control
 * plane, and reads them back for the rest of the program. When the keyring will not keep a token,
 * the write falls back to memory for the run. The access token's payload is decoded only to read
 * its expiry and e-mail. The last two readers use the organisation's configuration snapshot and
 * the preferences.
 */
#include "account/session_tokens.hpp"

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "shared/org_config.hpp"
#include "shared/prefs.hpp"
#include "shared/process_values.hpp"
#include "shared/secrets.hpp"

namespace vexo {
namespace {

// The text between the first and the second "." (or the end); none without a ".".
std::optional<std::string_view> payload_segment(std::string_view token) {
    // For "h.p.s" and "h.p" the segment is "p"; for "hps" there is none.
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = token.substr(first + 1);
    auto second = rest.find('.');
    return second == std::string_view::npos ? rest : rest.substr(0, second);
}

std::optional<Json> decode_payload(std::string_view segment) {
    // Decoded as unpadded base64url; email_from_access_token strips trailing "=" before calling
    // this.
    auto bytes = base64_decode(segment, Base64::UrlSafeNoPad);
    if (!bytes) return std::nullopt;
    auto json = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!json) return std::nullopt;
    return std::move(*json);
}

}  // namespace

std::string secret_service() { return profile_name(app_identifier); }

Result<std::string> session_token_account(std::string_view name) {
    auto origin = control_plane_origin();
    if (!origin) return fail("the keychain was reached before the control plane was named");
    // For example "refresh_token@" followed by the origin, so each control plane keeps its own
    // pair of entries.
    return std::string(name) + "@" + *origin;
}

std::optional<std::string> read_session_token(std::string_view name) {
    auto account = session_token_account(name);
    if (!account) return std::nullopt;
    // Read from the keyring once; the rest of the run answers from memory.
    auto found = secret_get(secret_service(), *account, Recall::KeepForTheRun);
    if (!found.is_found()) return std::nullopt;
    return std::move(found.text);
}

Result<void> write_session_token(std::string_view name, std::string_view value) {
    auto account = session_token_account(name);
    if (!account) return fail(account.error());
    // Without a keyring the sign-in still holds until the program ends.
    return secret_set(secret_service(), *account, value, WhenNotKept::ThisRun, Recall::KeepForTheRun);
}

bool session_lasts_this_run_only() {
    // True when either token is held only in memory.
    for (auto name : {access_token_name, refresh_token_name}) {
        auto account = session_token_account(name);
        if (account && kept_for_this_run_only(secret_service(), *account)) return true;
    }
    return false;
}

Result<void> store_session_tokens(std::string_view access_token, const std::optional<std::string>& refresh_token) {
    if (auto r = write_session_token(access_token_name, access_token); !r) return r;
    if (refresh_token) return write_session_token(refresh_token_name, *refresh_token);
    return {};
}

void delete_session_tokens() {
    for (auto name : {access_token_name, refresh_token_name}) {
        auto account = session_token_account(name);
        if (!account) continue;
        secret_delete(secret_service(), *account);
    }
}

std::optional<std::int64_t> access_token_expiry(std::string_view token) {
    auto segment = payload_segment(token);
    if (!segment) return std::nullopt;
    auto payload = decode_payload(*segment);
    if (!payload || !payload->is_object()) return std::nullopt;
    auto it = payload->find("exp");
    if (it == payload->end()) return std::nullopt;
    return json_i64(*it);
}

bool access_token_usable(std::string_view token, std::uint64_t now_seconds) {
    auto exp = access_token_expiry(token);
    // A missing, zero or negative exp is unusable; requiring a positive exp also keeps the cast to
    // unsigned exact.
    if (!exp || *exp <= 0) return false;
    // Sixty seconds of margin: with now at 1000, an exp of 1060 is rejected and 1061 is accepted.
    return now_seconds + 60 < static_cast<std::uint64_t>(*exp);
}

std::optional<std::string> stored_access_token() {
    if (auto override_token = self_test_token()) return override_token;
    auto token = read_session_token(access_token_name);
    if (!token || !access_token_usable(*token, now_ms() / 1000)) return std::nullopt;
    return token;
}

bool is_signed_in() {
    // A refresh token alone counts, since the session can be renewed after the access token
    // expires.
    if (read_session_token(refresh_token_name)) return true;
    return stored_access_token().has_value();
}

std::optional<std::string> email_from_access_token() {
    // Read without an expiry check, so an expired token still yields its e-mail.
    auto token = read_session_token(access_token_name);
    if (!token) return std::nullopt;
    auto segment = payload_segment(*token);
    if (!segment) return std::nullopt;
    std::string_view s = *segment;
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    auto payload = decode_payload(s);
    if (!payload || !payload->is_object()) return std::nullopt;
    auto it = payload->find("email");
    if (it == payload->end()) return std::nullopt;
    return json_text(*it);
}

std::optional<std::string> dictation_off_reason() {
    auto config = assist_config_snapshot();
    // Only dictation that is switched off with a non-empty reason gives text. No snapshot,
    // dictation on, or an empty reason all give none.
    if (!config || config->dictation.on || config->dictation.reason.empty()) return std::nullopt;
    return config->dictation.reason;
}

std::optional<std::string> dictation_language() {
    auto prefs = prefs_snapshot();
    if (prefs.language) {
        // An empty preference also hides the organisation's language: a preference of "" with an
        // organisation language of "de" gives none.
        if (prefs.language->empty()) return std::nullopt;
        return prefs.language;
    }
    auto config = assist_config_snapshot();
    if (config && config->language && !config->language->empty()) return config->language;
    return std::nullopt;
}

}  // namespace vexo
