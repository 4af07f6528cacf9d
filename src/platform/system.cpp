/*
 * Checks an environment value as strict UTF-8 by decoding each multi-byte sequence, and answers
 * the value unchanged only when every sequence is valid.
 */
#include "platform/system.hpp"

namespace vexo::platform {

std::optional<std::string> env_text(System& system, std::string_view name) {
    auto raw = system.env_raw(name);
    if (!raw) return std::nullopt;
    // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
    const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
    std::size_t n = raw->size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        // For example, C3 A9 gives len 2 and cp (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so it
        // passes; C0 80 decodes to 0 and fails as overlong. A continuation byte, or a byte from F8
        // upward, as the first byte fails.
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
        else return std::nullopt;
        // A sequence cut off at the end fails.
        if (i + len > n) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        i += len;
    }
    return raw;
}

}  // namespace vexo::platform
