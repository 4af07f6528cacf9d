#pragma once
// The system's credential store (a password per service and account) and per-user protection of
// bytes (only the same user on the same computer can turn them back).
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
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

// A credential store that could not be reached, remembered for a while: a desktop without a
// keyring answers every read only after the bus has said so again (and the session bus may first
// try to start one), so within `absent_for` of a failed connection the store is not asked, and
// after it the next call asks again, which notices a keyring that came back.
class StoreAbsence {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds absent_for{30};

    // The failure to answer without asking, while the absence is remembered at `now`.
    std::optional<std::string> absent(Clock::time_point now) const {
        std::lock_guard guard(lock_);
        if (!since_ || now - *since_ >= absent_for || now < *since_) return std::nullopt;
        return why_;
    }
    void failed(Clock::time_point now, std::string why) {
        std::lock_guard guard(lock_);
        since_ = now;
        why_ = std::move(why);
    }
    void reached() {
        std::lock_guard guard(lock_);
        since_.reset();
    }

private:
    mutable std::mutex lock_;
    std::optional<Clock::time_point> since_;
    std::string why_;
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
