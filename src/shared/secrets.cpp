/*
 * Keeps per-user secrets in three places: a memory held by the process (`keyring_memory`), the
 * platform credential store, and a vault file sealed with per-user protection. `secret_get`
 * answers first from the memory-only entries, then, when asked, from the per-run recall map, and
 * otherwise reads both the store and the vault and picks between them. `secret_set` goes through
 * `keep_lasting`, which tries the store first and falls back to the vault. Only when both refuse
 * and the store cannot even be read does it keep the secret in memory and raise the one-time
 * notice. Vault writes and removals share one mutex, the memory maps use `KeyringMemory::lock`,
 * and the notice callback uses `g_notice_lock`.
 */
#include "shared/secrets.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/platform.hpp"
#include "platform/secrets.hpp"
#include "shared/process_values.hpp"

namespace vexo {
namespace {

// May return null; every caller here checks before use and treats null as an unreachable store.
platform::Secrets* facility() { return platform::platform().secrets; }

// Vault files are replaced through a sibling file and a rename; one writer at a time so two
// saves of the same secret cannot interleave their temporary files.
std::mutex& vault_write_lock() {
    static std::mutex m;
    return m;
}

// Returns a copy made under the memory's lock, so the caller never holds that lock while it uses
// the secret.
std::optional<std::string> remembered(std::string_view service, std::string_view account) {
    auto memory = keyring_memory().get();
    std::lock_guard guard(memory->lock);
    auto it = memory->entries.find(std::pair(std::string(service), std::string(account)));
    if (it == memory->entries.end()) return std::nullopt;
    return it->second;
}

// Clears both the memory-only entry and the recalled copy, so the next read goes back to the store
// and the vault.
void forget_remembered(std::string_view service, std::string_view account) {
    auto memory = keyring_memory().get();
    std::lock_guard guard(memory->lock);
    memory->entries.erase(std::pair(std::string(service), std::string(account)));
    memory->recalled.erase(std::pair(std::string(service), std::string(account)));
}

std::optional<std::string> recalled(std::string_view service, std::string_view account) {
    auto memory = keyring_memory().get();
    std::lock_guard guard(memory->lock);
    auto it = memory->recalled.find(std::pair(std::string(service), std::string(account)));
    if (it == memory->recalled.end()) return std::nullopt;
    return it->second;
}

// insert_or_assign replaces any earlier recalled value for the same pair.
void recall(std::string_view service, std::string_view account, std::string_view secret) {
    auto memory = keyring_memory().get();
    std::lock_guard guard(memory->lock);
    memory->recalled.insert_or_assign(std::pair(std::string(service), std::string(account)), std::string(secret));
}

// `g_notice` is read and written only under this lock.
std::mutex g_notice_lock;
KeyringNotice g_notice;

// Strict UTF-8 check: it rejects stray continuation bytes and lead bytes of 0xF8 and above,
// truncated sequences, overlong forms, surrogates and code points above 0x10FFFF; an empty string
// is valid.
bool is_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A multibyte lead too close to the end, for example a lone 0xE2 as the last byte, is
        // truncated.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Example: E2 82 AC gives cp 0x2, then 0x82, then 0x20AC; that is at least 0x800 and
            // not a surrogate, so it is accepted.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong example: C0 80 decodes to 0 with len 2, which is below 0x80, so it is rejected.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The span aliases the string's storage and must not outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The newline joins service and account before hashing. Keeping 16 of the digest's 32 bytes gives
// a 32-character hex name.
std::optional<std::filesystem::path> vault_path(std::string_view service, std::string_view account) {
    auto folder = kept_path(platform::KeptFile::Vault);
    if (!folder) return std::nullopt;
    std::string key(service);
    key += '\n';
    key += account;
    auto digest = sha256(key);
    return *folder / (hex_lower(std::span(digest.data(), 16)) + ".bin");
}

Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> bytes, Protection direction) {
    auto* store = facility();
    if (!store) return fail(std::string(protect_error_text));
    auto out = direction == Protection::Protect ? store->protect(bytes) : store->unprotect(bytes);
    // An empty output counts as a failure in either direction, like a missing store.
    if (!out || out->empty()) return fail(std::string(protect_error_text));
    return out;
}

SecretLookup secret_get(std::string_view service, std::string_view account, Recall recall_mode) {
    // Kept in memory only because neither place would take it: newer than anything they hold.
    if (auto kept = remembered(service, account)) return SecretLookup::found(std::move(*kept));
    // The nested AskEachTime read does the real lookup. Only a Found result is recalled, so
    // Missing or Failed are asked again on the next call.
    if (recall_mode == Recall::KeepForTheRun) {
        if (auto known = recalled(service, account)) return SecretLookup::found(std::move(*known));
        auto read = secret_get(service, account, Recall::AskEachTime);
        if (read.is_found()) recall(service, account, read.text);
        return read;
    }
    auto* store = facility();
    // The store is read even when a vault file exists, because a credential hit wins below.
    platform::CredentialRead credential =
        store ? store->credential_get(service, account) : platform::CredentialRead::failed("no credential store");

    std::optional<SecretLookup> vault;
    if (auto path = vault_path(service, account)) {
        // Only a file whose metadata can be read counts; no file means no vault outcome.
        std::error_code ec;
        // A metadata error makes the file count as absent, not as a failed read.
        if (std::filesystem::exists(*path, ec) && !ec) {
            auto bytes = read_whole(*path);
            if (!bytes) {
                vault = SecretLookup::failed(bytes.error());
            } else if (auto plain = protect_for_user(as_bytes(*bytes), Protection::Unprotect); !plain) {
                vault = SecretLookup::failed(plain.error());
            } else {
                std::string text(plain->begin(), plain->end());
                vault = is_utf8(text) ? SecretLookup::found(std::move(text))
                                      : SecretLookup::failed("the stored secret is not valid UTF-8");
            }
        }
    }

    // Priority: a credential Found wins, then any vault outcome, found or failed. With no vault
    // file, NotFound means missing and anything else gives the generic read error. Example: store
    // Failed and vault decodes, so the vault's secret is returned.
    if (credential.kind == platform::CredentialRead::Kind::Found) return SecretLookup::found(std::move(credential.text));
    if (vault) return *vault;
    if (credential.kind == platform::CredentialRead::Kind::NotFound) return SecretLookup::missing();
    return SecretLookup::failed(std::string(keychain_read_error_text));
}

namespace {

// The credential store comes first and the vault file is only the fallback. A vault write also
// deletes the credential entry, so the two never disagree about which value reads return.
Result<void> keep_lasting(std::string_view service, std::string_view account, std::string_view secret) {
    auto* store = facility();
    auto written = store ? store->credential_set(service, account, secret)
                         : Result<void>(fail("no credential store"));
    auto path = vault_path(service, account);
    // After a store write, the vault copy is removed so that an older value there cannot answer if
    // the credential later reads NotFound.
    if (written) {
        if (path) {
            std::lock_guard guard(vault_write_lock());
            std::error_code ec;
            std::filesystem::remove(*path, ec);
        }
        return {};
    }
    const std::string& refusal = written.error();
    if (!path) return fail("the keychain refused (" + refusal + ") and there is no app data folder");
    // The secret is sealed before the folder is made, so a protection failure leaves no new
    // directory behind.
    auto sealed = protect_for_user(as_bytes(secret), Protection::Protect);
    if (!sealed) return fail(sealed.error());
    {
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return fail(ec.message());
    }
    {
        std::lock_guard guard(vault_write_lock());
        // write_atomic runs under the vault lock, so it cannot interleave with another save or a
        // removal of the same file.
        auto saved = write_atomic(*path, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
        if (!saved)
            return fail("the keychain refused (" + refusal + "), and so did " + path->string() + ": " + saved.error());
    }
    // Reads prefer the credential store: an older entry left there would hide the value just saved.
    if (store) (void)store->credential_delete(service, account);
    return {};
}

}  // namespace

Result<void> secret_set(std::string_view service, std::string_view account, std::string_view secret,
                        WhenNotKept when_not_kept, Recall recall_mode) {
    auto kept = keep_lasting(service, account, secret);
    if (kept) {
        // The forget must come before the recall: forget_remembered also erases the recalled copy,
        // so the new value would otherwise be dropped.
        forget_remembered(service, account);
        if (recall_mode == Recall::KeepForTheRun) recall(service, account, secret);
        return kept;
    }
    // With Fail, the lasting-write error goes back unchanged and memory is left untouched.
    if (when_not_kept == WhenNotKept::Fail) return kept;
    // Only a keyring that cannot be reached at all: one that answers reads but refuses this write
    // has said no, and the caller tells the person so.
    auto* store = facility();
    // A probe read that answers Found or NotFound shows the store is reachable, so its refusal
    // stands.
    if (store && store->credential_get(service, account).kind != platform::CredentialRead::Kind::Failed) return kept;
    {
        auto memory = keyring_memory().get();
        std::lock_guard guard(memory->lock);
        // From here secret_get answers from this entry before any store, until a later successful
        // write or a delete clears it.
        memory->entries.insert_or_assign(std::pair(std::string(service), std::string(account)), std::string(secret));
    }
    log_line("keyring", "the keyring would not keep a secret (" + log_peer(kept.error()) +
                            "): it lasts until the program ends");
    tell_keyring_unavailable();
    return {};
}

// True only for the memory-only entries, not for secrets merely recalled for the run.
bool kept_for_this_run_only(std::string_view service, std::string_view account) {
    return remembered(service, account).has_value();
}

void install_keyring_notice(KeyringNotice notice) {
    {
        // The callback is swapped under the lock so that tell_keyring_unavailable never reads it
        // half-assigned.
        std::lock_guard guard(g_notice_lock);
        g_notice = std::move(notice);
    }
    // A reason to tell that came before the way to tell (the history's key is read early at
    // start, and only once a run says so) is told now.
    if (keyring_memory().get()->tell_waiting.exchange(false)) tell_keyring_unavailable();
}

// With no notice installed, it only sets `tell_waiting` and leaves `told` false, so
// install_keyring_notice can tell later. `told.exchange` lets only the first caller through, and
// the callback runs on a copy after the lock is released.
void tell_keyring_unavailable() {
    KeyringNotice notice;
    {
        std::lock_guard guard(g_notice_lock);
        auto memory = keyring_memory().get();
        if (!g_notice) {
            memory->tell_waiting = true;
            return;
        }
        if (memory->told.exchange(true)) return;
        notice = g_notice;
    }
    notice(keyring_unavailable_title, keyring_unavailable_body);
}

ProcessWide<KeyringMemory>& keyring_memory() {
    static auto* slot = new ProcessWide<KeyringMemory>;  // never destroyed: see ProcessWide
    return *slot;
}

// The memory entries are forgotten first and store errors are discarded, so a vault file is still
// removed when the store fails.
void secret_delete(std::string_view service, std::string_view account) {
    forget_remembered(service, account);
    if (auto* store = facility()) (void)store->credential_delete(service, account);
    if (auto path = vault_path(service, account)) {
        std::lock_guard guard(vault_write_lock());
        std::error_code ec;
        std::filesystem::remove(*path, ec);
    }
}

}  // namespace vexo
