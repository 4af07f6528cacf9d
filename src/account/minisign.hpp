#pragma once
// Minisign public keys and signatures on libsodium: the key file, the signature file with its
// trusted comment, and the check of both of its Ed25519 signatures. Pre-hashed signatures ("ED")
// sign the BLAKE2b-512 digest of the data, legacy ones ("Ed") the data itself.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vexo {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

enum class MinisignAlgorithm { Legacy, Prehashed };

struct MinisignSignature {
    MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    // The text after "trusted comment: ", covered by the global signature.
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const MinisignKeyId& id);

// A public-key file ("untrusted comment: ..." then the base64 key line), or the key line alone.
Result<MinisignKey> read_minisign_key(std::string_view text);
// The standard base64 of a public-key file, as the updater's configuration holds it.
Result<MinisignKey> read_minisign_key_base64(std::string_view text);

// A signature file: untrusted comment, signature line, trusted comment, global signature line.
Result<MinisignSignature> read_minisign_signature(std::string_view text);
// The standard base64 of a signature file, as the update feed carries it.
Result<MinisignSignature> read_minisign_signature_base64(std::string_view text);

// Checks that the key made the signature, that the signature covers `data` and that the trusted
// comment is the one that was signed.
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);

// The value of a "name:value" field of a trusted comment (fields are separated by tabs or
// spaces); none when the comment has no such field.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace vexo
