#pragma once
// UTF-8 text helpers.
#include <cstddef>
#include <string>
#include <string_view>

namespace vexo {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space code points from both ends (or one end) of UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Decodes one code point at `pos`, advancing it; invalid bytes decode as U+FFFD one byte at a time.
char32_t decode_utf8(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Number of code points (an invalid byte counts as one).
std::size_t count_chars(std::string_view text);

}  // namespace vexo
