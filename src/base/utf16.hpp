#pragma once
// UTF-16 <-> UTF-8, for the facilities that speak UTF-16 (window texts, class names, the clipboard).
#include <string>
#include <string_view>

namespace vexo {

// Invalid UTF-8 bytes become U+FFFD, one per byte (as decode_utf8 reads them).
std::u16string utf8_to_utf16(std::string_view text);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace vexo
