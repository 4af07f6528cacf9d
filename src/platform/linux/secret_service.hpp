#pragma once
// Secrets on the desktop's Secret Service (gnome-keyring, KWallet and others, through libsecret).
// A credential is an item of the default collection with the attributes "service" and "account".
// Per-user protection is authenticated encryption (libsodium's secretbox: XSalsa20-Poly1305) under
// a random 32-byte key kept as an item of its own, so protected files open only where this user's
// keyring is open.
//
// Nothing here ever asks the person: a locked collection or item is a failure ("the keyring is
// locked"), never a prompt, because a prompt with nobody to answer it (no display, no prompter)
// would block the caller for good. Every call blocks on the session bus; callable from any thread.
#include <memory>
#include <mutex>
#include <string>

#include "platform/secrets.hpp"

namespace vexo::platform::linux_desktop {

class SecretServiceStore final : public Secrets {
public:
    // `protection_service` names the item that holds the per-user protection key.
    explicit SecretServiceStore(std::string protection_service);

    CredentialRead credential_get(std::string_view service, std::string_view account) override;
    Result<void> credential_set(std::string_view service, std::string_view account,
                                std::string_view secret) override;
    Result<void> credential_delete(std::string_view service, std::string_view account) override;
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override;

    // The account of the protection key's item.
    static constexpr std::string_view protection_account = "per-user protection key";

private:
    // The protection key; made and stored when `create` and the service has none.
    Result<std::vector<std::uint8_t>> protection_key(bool create);

    std::string protection_service_;
    std::mutex key_creation_;  // one key per user: two first uses must not store two
    StoreAbsence absence_;  // libsecret sets a connection up anew each time, failed or not
};

}  // namespace vexo::platform::linux_desktop
