/*
 * Reads public keys and signatures in the minisign text layout and checks a signature over data
 * with libsodium's Ed25519. Reading splits the text into lines, base64-decodes each data line with
 * an exact size check and copies fields from fixed offsets; the _base64 variants first decode a
 * whole file given as base64. verify_minisign checks the key id, then the signature over the data
 * or over its BLAKE2b hash, then the global signature binding the trusted comment to it.
 * trusted_comment_field then reads name:value fields out of that comment.
 */
#include "account/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/crypto.hpp"

namespace vexo {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n"); a final line end adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b"; "a\n\nb" keeps the empty middle line; empty text gives no
    // lines.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

Result<Bytes> decode_line(std::string_view line, std::size_t size, std::string_view what) {
    auto bytes = base64_decode(line, Base64::Standard);
    // Both failures name `what`, so the caller's error says which part was bad.
    if (!bytes) return fail(std::string(what) + " is not valid base64");
    if (bytes->size() != size)
        return fail(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, not " +
                    std::to_string(size));
    return bytes;
}

Result<std::string> decode_file(std::string_view text, std::string_view what) {
    auto bytes = base64_decode(text, Base64::Standard);
    if (!bytes) return fail(std::string(what) + " is not valid base64");
    return std::string(bytes->begin(), bytes->end());
}

bool only_blank_after(const std::vector<std::string_view>& lines, std::size_t from) {
    // `from` is clamped to the end, so a start past the last line checks an empty range and
    // passes.
    return std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                       [](std::string_view l) { return l.empty(); });
}

bool verify_detached(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                     const std::array<std::uint8_t, 32>& key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

std::string key_id_text(const MinisignKeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are printed last first: id bytes 01 02 … 08 read as "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += digits[*it >> 4];
        out += digits[*it & 0xF];
    }
    return out;
}

Result<MinisignKey> read_minisign_key(std::string_view text) {
    auto lines = lines_of(text);
    std::size_t at = 0;
    // The comment line is optional: without it the key is expected on the first line.
    if (!lines.empty() && lines[0].starts_with(untrusted_prefix)) at = 1;
    if (at >= lines.size() || lines[at].empty()) return fail("the public key has no key line");
    if (!only_blank_after(lines, at + 1)) return fail("the public key has text after its key line");
    // 42 bytes: the two-byte "Ed" tag, the 8-byte key id at offset 2 and the 32-byte public key at
    // offset 10.
    auto bytes = decode_line(lines[at], 42, "the public key");
    if (!bytes) return fail(bytes.error());
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("the public key is not an Ed25519 key");
    MinisignKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
    return key;
}

Result<MinisignKey> read_minisign_key_base64(std::string_view text) {
    auto file = decode_file(text, "the public key");
    if (!file) return fail(file.error());
    return read_minisign_key(*file);
}

Result<MinisignSignature> read_minisign_signature(std::string_view text) {
    auto lines = lines_of(text);
    // Exactly four meaningful lines: untrusted comment, signature, trusted comment, global
    // signature; more are allowed only when blank.
    if (lines.size() < 4) return fail("the signature has " + std::to_string(lines.size()) + " lines, not 4");
    if (!lines[0].starts_with(untrusted_prefix)) return fail("the signature does not start with an untrusted comment");
    if (!lines[2].starts_with(trusted_prefix)) return fail("the signature has no trusted comment");
    if (!only_blank_after(lines, 4)) return fail("the signature has text after its global signature");

    // 74 bytes: a two-byte algorithm tag, the 8-byte key id at offset 2 and the 64-byte signature
    // at offset 10.
    auto main = decode_line(lines[1], 74, "the signature line");
    if (!main) return fail(main.error());
    MinisignSignature out;
    // "ED" means the data was hashed before signing; "Ed" means the data itself was signed.
    if ((*main)[0] == 'E' && (*main)[1] == 'D')
        out.algorithm = MinisignAlgorithm::Prehashed;
    else if ((*main)[0] == 'E' && (*main)[1] == 'd')
        out.algorithm = MinisignAlgorithm::Legacy;
    else
        return fail("the signature's algorithm is not Ed25519");
    std::memcpy(out.key_id.data(), main->data() + 2, 8);
    std::memcpy(out.signature.data(), main->data() + 10, 64);
    // The comment is kept without its prefix, but the global signature covers exactly these bytes,
    // so they must not be altered before verify_minisign.
    out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));

    auto global = decode_line(lines[3], 64, "the global signature");
    if (!global) return fail(global.error());
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

Result<MinisignSignature> read_minisign_signature_base64(std::string_view text) {
    auto file = decode_file(text, "the signature");
    if (!file) return fail(file.error());
    return read_minisign_signature(*file);
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
    if (!crypto_ready()) return fail("the signature check is not available");
    // A mismatched id fails before any signature work, with both ids in key_id_text form.
    if (signature.key_id != key.key_id)
        return fail("the signature was made with key " + key_id_text(signature.key_id) + ", not " +
                    key_id_text(key.key_id));

    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    std::span<const std::uint8_t> signed_part = data;
    if (signature.algorithm == MinisignAlgorithm::Prehashed) {
        // Unkeyed BLAKE2b with its largest output, 64 bytes, over the whole data.
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        signed_part = digest;
    }
    if (!verify_detached(signature.signature, signed_part, key.public_key))
        return fail("the signature does not match the data");

    // The global signature covers the 64 signature bytes followed by the trusted comment, so a
    // comment moved onto another signature fails here.
    std::vector<std::uint8_t> global;
    global.reserve(64 + signature.trusted_comment.size());
    global.insert(global.end(), signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!verify_detached(signature.global_signature, global, key.public_key))
        return fail("the trusted comment does not match its signature");
    return {};
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        // Fields are split on single spaces or tabs; for "a:1 file:x.zip" and name "file" the
        // answer is "x.zip".
        auto end = comment.find_first_of(" \t");
        std::string_view field = comment.substr(0, end);
        // The name must be followed by ':' and at least one character, so "file:" alone does not
        // match and "files:x" is not "file".
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace vexo
