#pragma once
// The program's few secrets for the signed-in user: in the system's credential store, or, when the
// store refuses one, in a per-user-protected vault file in the local app folder. Reading tells a
// missing secret apart from one that cannot be read. Blocking; callable from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vexo {

struct SecretLookup {
    enum class Kind { Found, Missing, Failed };
    Kind kind = Kind::Missing;
    std::string text;  // the secret when Found, the error when Failed

    static SecretLookup found(std::string secret) { return {Kind::Found, std::move(secret)}; }
    static SecretLookup missing() { return {Kind::Missing, {}}; }
    static SecretLookup failed(std::string error) { return {Kind::Failed, std::move(error)}; }
    bool is_found() const { return kind == Kind::Found; }
    bool operator==(const SecretLookup&) const = default;
};

inline constexpr std::string_view protect_error_text = "Windows could not protect the secret for this user";
inline constexpr std::string_view keychain_read_error_text = "the keychain could not be read";

SecretLookup secret_get(std::string_view service, std::string_view account);
Result<void> secret_set(std::string_view service, std::string_view account, std::string_view secret);
// Forgets the secret in both places; every failure is ignored (nothing there is not an error).
void secret_delete(std::string_view service, std::string_view account);

// <local app folder>/vault/<first 16 bytes of SHA-256 of service "\n" account, hex>.bin; none
// without a local app folder.
std::optional<std::filesystem::path> vault_path(std::string_view service, std::string_view account);

enum class Protection { Protect, Unprotect };
// Per-user protection; every failure (and an empty output) is `protect_error_text`.
Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> bytes, Protection direction);

}  // namespace vexo
