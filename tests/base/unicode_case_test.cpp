#include <gtest/gtest.h>

#include "base/unicode_case.hpp"

using namespace vexo;

TEST(UnicodeCase, LowerCasesByTheUnicodeRules) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"HeLLo World 42!", "hello world 42!"},
        {"ПРИВЕТ Мир", "привет мир"},             // Cyrillic
        {"ÀÉÎÕÜ Ǆ", "àéîõü ǆ"},                  // Latin-1 and a title-case digraph
        {"İstanbul", "i\xCC\x87stanbul"},         // one code point becomes two
        {"ẞ", "ß"},                                // capital sharp s
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the basic plane
        {"ΟΔΟΣ ΣΑ Σ", "οδος σα σ"},               // final sigma only at a word's end
        {"ΑΣ.", "ας."},
        {"ΑΣ'Β", "ασ'β"},                          // a case-ignorable apostrophe inside the word
        {"日本語", "日本語"},
        {"a\xFF" "B", "a\xFF" "b"},                // an invalid byte stays as it was
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeCase, SimpleMappingOfOneCodePoint) {
    EXPECT_EQ(to_lower_simple(U'A'), U'a');
    EXPECT_EQ(to_lower_simple(U'Ж'), U'ж');
    EXPECT_EQ(to_lower_simple(U'ж'), U'ж');
    EXPECT_EQ(to_lower_simple(U'Ω'), U'ω');
    EXPECT_EQ(to_lower_simple(U'\u2126'), U'ω');  // the ohm sign
    EXPECT_EQ(to_lower_simple(U'1'), U'1');
}
