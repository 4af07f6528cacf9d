/*
 * SHA-256, hex, strict base64 and secure random bytes built on libsodium. Every entry point calls
 * `crypto_ready` first, so libsodium is initialised once on first use. Random bytes come from a
 * replaceable source held in an atomic pointer, and a null pointer means the libsodium source.
 */
#include "base/crypto.hpp"

#include <sodium.h>

#include <atomic>

namespace vexo {
namespace {

int sodium_variant(Base64 form) {
    switch (form) {
        case Base64::Standard: return sodium_base64_VARIANT_ORIGINAL;
        case Base64::StandardNoPad: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
        case Base64::UrlSafe: return sodium_base64_VARIANT_URLSAFE;
        case Base64::UrlSafeNoPad: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    }
    // Reached only for a value outside the four enumerators, which then encodes as standard padded
    // base64.
    return sodium_base64_VARIANT_ORIGINAL;
}

class SodiumRandom final : public RandomSource {
public:
    Result<void> fill(std::span<std::uint8_t> out) override {
        // If libsodium's initialisation failed, the fill is refused instead of producing bytes.
        if (!crypto_ready()) return fail("the random source is not available");
        randombytes_buf(out.data(), out.size());
        return {};
    }
};

// Held as an atomic so that swapping the source and reading it from different threads is not a
// data race. The object itself is owned by whoever set it.
std::atomic<RandomSource*> g_random{nullptr};

}  // namespace

bool crypto_ready() {
    // The static is initialised once, even when several threads call at the same time. A failed
    // `sodium_init` is remembered and not retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Sha256 sha256(std::span<const std::uint8_t> data) {
    crypto_ready();
    Sha256 out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Sha256 sha256(std::string_view data) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hex_lower(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        // The high nibble comes first: byte 0xAB gives "ab".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data, Base64 form) {
    crypto_ready();
    int variant = sodium_variant(form);
    // libsodium's encoded length counts a terminating NUL, which the resize below drops.
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(out.size() - 1);  // drop the terminating NUL
    return out;
}

namespace {

// libsodium's decoder takes bytes 0x80-0xFF for the alphabet's last letter, so each character is
// checked here first: only the form's 64 letters, then its padding.
bool in_alphabet(std::string_view text, Base64 form) {
    const bool url = form == Base64::UrlSafe || form == Base64::UrlSafeNoPad;
    const char c62 = url ? '-' : '+';
    const char c63 = url ? '_' : '/';
    std::size_t letters = text.size();
    while (letters > 0 && text[letters - 1] == '=') --letters;
    for (std::size_t i = 0; i < letters; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == c62 || c == c63;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<Bytes> base64_decode(std::string_view text, Base64 form) {
    crypto_ready();
    if (!in_alphabet(text, form)) return fail("invalid base64");
    // The buffer has room for every four characters plus a partial group. Six characters give
    // 4/4*3+3 = 7 bytes for at most 4 decoded.
    Bytes out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_variant(form)) != 0 ||
        end != text.data() + text.size())
        return fail("invalid base64");
    out.resize(len);
    return out;
}

RandomSource& system_random() {
    static SodiumRandom source;
    return source;
}

RandomSource& random_source() {
    RandomSource* source = g_random.load();
    // A null pointer means the libsodium source is used.
    return source ? *source : system_random();
}

void set_random_source(RandomSource* source) { g_random.store(source); }

Result<Bytes> random_bytes(std::size_t count) {
    Bytes out(count);
    auto filled = random_source().fill(out);
    if (!filled) return fail(filled.error());
    return out;
}

}  // namespace vexo
