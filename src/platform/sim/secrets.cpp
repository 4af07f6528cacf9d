/*
 * SimSecrets is an in-memory credential store keyed by service and account. It also seals bytes
 * with protect/unprotect, using a libsodium secretbox under a random per-user key. Every method
 * takes the one mutex, and the scripted failures set through refuse_writes, fail_reads,
 * fail_deletes and fail_protection are checked before any real work.
 */
#include "platform/sim/secrets.hpp"

#include <sodium.h>

#include "base/crypto.hpp"

namespace vexo::platform::sim {
namespace {

std::vector<std::uint8_t> new_user_key() {
    // crypto_ready runs before the random generator is used, and the key is
    // crypto_secretbox_KEYBYTES random bytes.
    crypto_ready();
    std::vector<std::uint8_t> key(crypto_secretbox_KEYBYTES);
    randombytes_buf(key.data(), key.size());
    return key;
}

}  // namespace

SimSecrets::SimSecrets() : user_key_(new_user_key()) {}

CredentialRead SimSecrets::credential_get(std::string_view service, std::string_view account) {
    std::lock_guard guard(mutex_);
    // The call is counted before any scripted failure, so refused reads still show in get_calls.
    ++get_calls_;
    if (fail_reads_) return CredentialRead::failed(*fail_reads_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return CredentialRead::not_found();
    return CredentialRead::found(it->second);
}

Result<void> SimSecrets::credential_set(std::string_view service, std::string_view account,
                                        std::string_view secret) {
    std::lock_guard guard(mutex_);
    // The call is counted even when refused, and an existing entry is overwritten.
    ++set_calls_;
    if (refuse_writes_) return fail(*refuse_writes_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
}

Result<void> SimSecrets::credential_delete(std::string_view service, std::string_view account) {
    std::lock_guard guard(mutex_);
    // Deleting a missing entry succeeds, and deletes are not counted.
    if (fail_deletes_) return fail(*fail_deletes_);
    entries_.erase({std::string(service), std::string(account)});
    return {};
}

// Sealed with the user's key: a nonce, then the authenticated ciphertext. Bytes sealed under
// another key (another user) or changed on disk do not open.
Result<std::vector<std::uint8_t>> SimSecrets::protect(std::span<const std::uint8_t> plain) {
    std::lock_guard guard(mutex_);
    if (protect_fails_) return fail("the protection service refused");
    // The layout is nonce, then MAC, then ciphertext as long as plain, so 5 plain bytes give
    // NONCEBYTES + MACBYTES + 5. A fresh random nonce on each call makes two seals of the same
    // bytes differ.
    std::vector<std::uint8_t> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), out.data(),
                          user_key_.data());
    return out;
}

Result<std::vector<std::uint8_t>> SimSecrets::unprotect(std::span<const std::uint8_t> sealed) {
    std::lock_guard guard(mutex_);
    if (unprotect_fails_) return fail("the protection service refused");
    // Shorter input cannot hold a nonce and MAC, so it is rejected before the size is subtracted
    // below.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return fail("the data is invalid");
    std::vector<std::uint8_t> out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
    // Opening verifies the MAC over the bytes after the nonce. A different key or any changed byte
    // makes it fail, and out is discarded.
    if (crypto_secretbox_open_easy(out.data(), sealed.data() + crypto_secretbox_NONCEBYTES,
                                   sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(),
                                   user_key_.data()) != 0)
        return fail("the data is invalid");
    return out;
}

void SimSecrets::refuse_writes(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    refuse_writes_ = std::move(error);
}

void SimSecrets::fail_reads(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    fail_reads_ = std::move(error);
}

void SimSecrets::fail_deletes(std::optional<std::string> error) {
    std::lock_guard guard(mutex_);
    fail_deletes_ = std::move(error);
}

void SimSecrets::fail_protection(bool protect_fails, bool unprotect_fails) {
    std::lock_guard guard(mutex_);
    protect_fails_ = protect_fails;
    unprotect_fails_ = unprotect_fails;
}

void SimSecrets::change_user() {
    std::lock_guard guard(mutex_);
    // Entries are kept; only bytes sealed before become unreadable.
    user_key_ = new_user_key();
}

std::optional<std::string> SimSecrets::entry(std::string_view service, std::string_view account) const {
    std::lock_guard guard(mutex_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// Bypasses refuse_writes_ and is not counted in set_calls.
void SimSecrets::put_entry(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard guard(mutex_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
}

std::size_t SimSecrets::entry_count() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

std::size_t SimSecrets::set_calls() const {
    std::lock_guard guard(mutex_);
    return set_calls_;
}

std::size_t SimSecrets::get_calls() const {
    std::lock_guard guard(mutex_);
    return get_calls_;
}

// The user key is kept, so bytes protected before a reset still open.
void SimSecrets::reset() {
    std::lock_guard guard(mutex_);
    entries_.clear();
    refuse_writes_.reset();
    fail_reads_.reset();
    fail_deletes_.reset();
    protect_fails_ = unprotect_fails_ = false;
    set_calls_ = 0;
    get_calls_ = 0;
}

}  // namespace vexo::platform::sim
