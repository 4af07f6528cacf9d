#pragma once
// Cryptography and encodings over libsodium: SHA-256, base64 in its four strict forms, hex, and a
// random source that can report failure.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vexo {

using Bytes = std::vector<std::uint8_t>;
using Sha256 = std::array<std::uint8_t, 32>;

// Makes libsodium ready; safe to call many times and from any thread.
bool crypto_ready();

Sha256 sha256(std::string_view data);
Sha256 sha256(std::span<const std::uint8_t> data);

std::string hex_lower(std::span<const std::uint8_t> data);

enum class Base64 { Standard, StandardNoPad, UrlSafe, UrlSafeNoPad };

std::string base64_encode(std::span<const std::uint8_t> data, Base64 form);
inline std::string base64_encode(std::string_view data, Base64 form) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), form);
}
// Strict: only the form's alphabet, padding exactly as the form says, no white space.
Result<Bytes> base64_decode(std::string_view text, Base64 form);

// A source of secure random bytes. The process uses the system's; tests swap in one that fails.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

RandomSource& system_random();
// The source every caller uses; tests may replace it (nullptr restores the system's).
RandomSource& random_source();
void set_random_source(RandomSource* source);

Result<Bytes> random_bytes(std::size_t count);

}  // namespace vexo
