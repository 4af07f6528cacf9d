#include "account/sealed_bytes.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "shared/process_values.hpp"

namespace vexo {
namespace {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == sealed_nonce_size);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == sealed_tag_size);

// Making the key is serialised process-wide: the key is one entry of the credential store for the
// whole profile, reached by every history object and by the offline queue's clips, so two callers
// that both found it missing must not store two different keys, or whatever was sealed under the
// first could never be opened again.
std::mutex g_key_creation;

std::optional<HistoryKey> decode_stored_key(std::string_view stored) {
    auto decoded = base64_decode(trim(stored), Base64::Standard);
    if (!decoded || decoded->size() != 32) return std::nullopt;
    HistoryKey key{};
    std::memcpy(key.data(), decoded->data(), key.size());
    sodium_memzero(decoded->data(), decoded->size());
    return key;
}

// The history file (or a write of it cut short) or any saved clip's audio.
bool sealed_data_kept(const std::optional<std::filesystem::path>& history_file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (const auto& history = history_file) {
        if (fs::exists(*history, ec) || fs::exists(history->string() + ".new", ec)) return true;
    }
    if (auto folder = pending_folder()) {
        for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".bin") return true;
    }
    return false;
}

}  // namespace

std::optional<std::filesystem::path> pending_folder() { return kept_path(platform::KeptFile::PendingDictations); }

std::optional<Bytes> seal_bytes(const HistoryKey& key, std::span<const std::uint8_t> plain) {
    if (!crypto_ready()) return std::nullopt;
    Bytes out(plain.size() + sealed_overhead);
    if (!random_source().fill(std::span(out.data(), sealed_nonce_size))) return std::nullopt;
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + sealed_nonce_size, &written, plain.data(), plain.size(),
                                                  nullptr, 0, nullptr, out.data(), key.data()) != 0 ||
        written != plain.size() + sealed_tag_size)
        return std::nullopt;
    return out;
}

std::optional<Bytes> open_sealed(const HistoryKey& key, std::span<const std::uint8_t> sealed) {
    if (sealed.size() < sealed_overhead || !crypto_ready()) return std::nullopt;
    Bytes out(sealed.size() - sealed_overhead);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data() + sealed_nonce_size,
                                                  sealed.size() - sealed_nonce_size, nullptr, 0, sealed.data(),
                                                  key.data()) != 0)
        return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<HistoryKey> history_key_from(const KeyStoreAccess& store) {
    // A waiting history is said once per run where the store asks for that, at every call otherwise.
    auto say_waiting = [&store](const std::string& line) {
        if (store.told && store.told->exchange(true)) return;
        log_line("history", line);
        if (store.tell) store.tell();
    };
    auto settle = [&](const SecretLookup& lookup) -> std::optional<std::optional<HistoryKey>> {
        switch (lookup.kind) {
            case SecretLookup::Kind::Found:
                if (auto key = decode_stored_key(lookup.text)) return key;
                log_line("history", "this computer's key is there and is not a key: nothing was changed");
                return std::optional<HistoryKey>{};
            case SecretLookup::Kind::Failed:
                say_waiting("this computer's key could not be read (" + log_peer(lookup.text) +
                            "): history and saved clips wait");
                return std::optional<HistoryKey>{};
            case SecretLookup::Kind::Missing: break;
        }
        if (store.sealed_data_exists && store.sealed_data_exists()) {
            say_waiting("this computer's key is not in the keyring, but dictations sealed with it are: nothing was "
                        "changed, history and saved clips wait");
            return std::optional<HistoryKey>{};
        }
        return std::nullopt;  // missing: make one
    };

    if (auto answer = settle(store.get())) return *answer;

    std::lock_guard lock(g_key_creation);
    // Another caller may have stored a key while this one waited.
    if (auto answer = settle(store.get())) return *answer;

    HistoryKey key{};
    if (!random_source().fill(key)) return std::nullopt;
    std::string text = base64_encode(key, Base64::Standard);
    auto stored = store.set(text);
    sodium_memzero(text.data(), text.size());
    if (!stored) {
        sodium_memzero(key.data(), key.size());
        return std::nullopt;
    }
    return key;
}

std::optional<HistoryKey> history_key(const std::function<std::optional<std::filesystem::path>()>& history_file) {
    // Process-wide: the person is told once per run that the key cannot be had, whichever part
    // of the program asked for it.
    static std::atomic<bool> told{false};
    const std::string service = profile_name(app_identifier);
    return history_key_from(KeyStoreAccess{
        [&service] { return secret_get(service, history_key_account); },
        [&service](const std::string& text) { return secret_set(service, history_key_account, text); },
        [&history_file] { return sealed_data_kept(history_file ? history_file() : std::nullopt); },
        &told,
        tell_keyring_unavailable,
    });
}

}  // namespace vexo
