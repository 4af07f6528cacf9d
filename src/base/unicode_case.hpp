#pragma once
// Lower-casing of UTF-8 text by the Unicode rules: the full (context-free) mappings, so "İ" becomes
// "i̇", and the final-sigma rule, so a word-final "Σ" becomes "ς". No language-specific tailoring.
#include <string>
#include <string_view>

namespace vexo {

std::string to_lower(std::string_view text);

// The simple one-to-one mapping of one code point (itself when it has none).
char32_t to_lower_simple(char32_t cp);

}  // namespace vexo
