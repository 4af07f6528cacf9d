#pragma once
// The system's credential store (a password per service and account) and per-user protection of
// bytes (only the same user on the same computer can turn them back).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vexo::platform {

// What reading a credential can give: its text, a definite "no such entry", or another failure.
struct CredentialRead {
    enum class Kind { Found, NotFound, Failed };
    Kind kind = Kind::NotFound;
    std::string text;  // the secret when Found, the store's error text when Failed

    static CredentialRead found(std::string secret) { return {Kind::Found, std::move(secret)}; }
    static CredentialRead not_found() { return {Kind::NotFound, {}}; }
    static CredentialRead failed(std::string error) { return {Kind::Failed, std::move(error)}; }
};

class Secrets {
public:
    virtual ~Secrets() = default;

    virtual CredentialRead credential_get(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the entry; the error is the store's own text.
    virtual Result<void> credential_set(std::string_view service, std::string_view account,
                                        std::string_view secret) = 0;
    // Removes the entry; a missing entry is not an error.
    virtual Result<void> credential_delete(std::string_view service, std::string_view account) = 0;

    // Per-user protection. An empty output counts as a failure at the caller.
    virtual Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) = 0;
    virtual Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) = 0;
};

}  // namespace vexo::platform
