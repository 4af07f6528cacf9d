#pragma once
// Secrets on Windows: the Credential Manager for the (service, account) pairs, and DPAPI for the
// current user's protection of bytes.
//
// An entry is a generic credential of this computer's user (not roaming) whose target name is
// "service:account" and whose user name is the account; its password is the secret's UTF-8 bytes
// as they stand. Windows' Credential Manager takes at most 2560 bytes (Wine's takes more): a longer
// secret is refused with its own text, as any refusal is, and the caller keeps it elsewhere.
#include "platform/secrets.hpp"

namespace vexo::platform::windows_desktop {

// GetLastError of a credential that does not exist (ERROR_NOT_FOUND).
inline constexpr unsigned long kCredentialNotFound = 1168;

class WindowsSecrets final : public Secrets {
public:
    CredentialRead credential_get(std::string_view service, std::string_view account) override;
    Result<void> credential_set(std::string_view service, std::string_view account,
                                std::string_view secret) override;
    Result<void> credential_delete(std::string_view service, std::string_view account) override;
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override;
};

// The target name of the pair; an error when the service holds the ':' that would let two pairs
// share a target.
Result<std::string> credential_target(std::string_view service, std::string_view account);

}  // namespace vexo::platform::windows_desktop
