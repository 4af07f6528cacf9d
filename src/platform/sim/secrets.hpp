#pragma once
// In-process credential store and per-user protection. Tests tell it to refuse writes, fail reads
// or deletes, or fail protection, and look at what it holds.
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/secrets.hpp"

namespace vexo::platform::sim {

class SimSecrets final : public Secrets {
public:
    SimSecrets();

    CredentialRead credential_get(std::string_view service, std::string_view account) override;
    Result<void> credential_set(std::string_view service, std::string_view account,
                                std::string_view secret) override;
    Result<void> credential_delete(std::string_view service, std::string_view account) override;
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override;
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override;

    // Scripting. An empty optional restores normal behaviour.
    void refuse_writes(std::optional<std::string> error);   // credential_set fails with it
    void fail_reads(std::optional<std::string> error);      // credential_get answers Failed
    void fail_deletes(std::optional<std::string> error);    // credential_delete fails with it
    void fail_protection(bool protect_fails, bool unprotect_fails);
    // A new per-user key: bytes protected before can no longer be unprotected (another user).
    void change_user();

    // Direct access for tests.
    std::optional<std::string> entry(std::string_view service, std::string_view account) const;
    void put_entry(std::string_view service, std::string_view account, std::string_view secret);
    std::size_t entry_count() const;
    std::size_t set_calls() const;
    std::size_t get_calls() const;
    // Forgets every entry and script.
    void reset();

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> refuse_writes_, fail_reads_, fail_deletes_;
    bool protect_fails_ = false, unprotect_fails_ = false;
    std::vector<std::uint8_t> user_key_;
    std::size_t set_calls_ = 0;
    std::size_t get_calls_ = 0;
};

}  // namespace vexo::platform::sim
