#include <gtest/gtest.h>

#include "base/unicode.hpp"

using namespace vexo;

TEST(Unicode, TrimRemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\u00A0hello world\u00A0", "hello world"},
        {"\u3000\u3000word\u3000", "word"},
        {"\u2028 line \u2028", "line"},
        {" \t\r\n\u0085a\u2003b\u205F\u202F", "a\u2003b"},  // inner spaces stay
        {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // not White_Space
        {"\xFF x \xFF", "\xFF x \xFF"},                      // an invalid byte is not a space
        {"\u3000 \u00A0", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
    EXPECT_EQ(trim_start("\u00A0 a \u00A0"), "a \u00A0");
    EXPECT_EQ(trim_end("\u00A0 a \u00A0"), "\u00A0 a");
}

TEST(Unicode, DecodingReplacesInvalidBytesOneAtATime) {
    struct Case {
        const char* in;
        std::size_t chars;
    } cases[] = {
        {"a\u00E9\u3000\U0001F600", 4},
        {"\xC0\xAF", 2},          // overlong
        {"\xED\xA0\x80", 3},      // a surrogate
        {"\xF4\x90\x80\x80", 4},  // beyond U+10FFFF
        {"\xE3\x80", 2},          // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(count_chars(c.in), c.chars) << c.in;

    std::string out;
    for (char32_t cp : {U'a', U'\u00E9', U'\u3000', U'\U0001F600'}) append_utf8(out, cp);
    EXPECT_EQ(out, "a\u00E9\u3000\U0001F600");
}
