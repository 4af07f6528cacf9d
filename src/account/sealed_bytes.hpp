#pragma once
// Sealed bytes and the history key. Everything kept about what a person said (the history file,
// the saved offline clips) is sealed with ChaCha20-Poly1305 under one per-profile key:
//   12-byte random nonce | ciphertext | 16-byte tag, no associated data.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/crypto.hpp"
#include "base/result.hpp"
#include "shared/secrets.hpp"

namespace vexo {

using HistoryKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t sealed_nonce_size = 12;
inline constexpr std::size_t sealed_tag_size = 16;
inline constexpr std::size_t sealed_overhead = sealed_nonce_size + sealed_tag_size;

// The credential-store account of the key (the service is the application identifier).
inline constexpr const char* history_key_account = "dictation_history_key";

// Where the saved clips, sealed under the key, are kept (whether or not they open now); none
// without a local app folder.
std::optional<std::filesystem::path> pending_folder();

// None when the random source or the cipher fails.
std::optional<Bytes> seal_bytes(const HistoryKey& key, std::span<const std::uint8_t> plain);
// None when the input is shorter than 28 bytes or does not verify under the key.
std::optional<Bytes> open_sealed(const HistoryKey& key, std::span<const std::uint8_t> sealed);

// The key from the secret store, made and stored on first use. None when it cannot be read, is
// not a key, is missing while sealed data is kept, or a new one cannot be made or stored (logged
// where the cause matters). Blocking. Sealed data counts as kept when the file `history_file`
// names is there or any saved clip is (the program's own history: dictation_history.hpp).
std::optional<HistoryKey> history_key(const std::function<std::optional<std::filesystem::path>()>& history_file);

// What history_key needs of the secret store, so its decisions can run against any store.
struct KeyStoreAccess {
    std::function<SecretLookup()> get;
    std::function<Result<void>(const std::string& text)> set;
    // Whether something sealed is already kept (the history, saved clips). A missing key is then
    // not made anew: whatever was sealed under the old one would never open again, and the next
    // write would replace it. Unset: nothing is kept.
    std::function<bool()> sealed_data_exists;
    // Set for the program's own key: the person is told once per run that the history waits
    // (a notice and one log line) instead of a log line at every call.
    std::atomic<bool>* told = nullptr;
    std::function<void()> tell;
};
std::optional<HistoryKey> history_key_from(const KeyStoreAccess& store);

}  // namespace vexo

