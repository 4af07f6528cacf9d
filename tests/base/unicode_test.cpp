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

// The end is read from the back; broken UTF-8 there must split into the same code points as read
// from the front, so that only whole spaces go.
TEST(Unicode, TrimEndSplitsBrokenTextAsReadingForward) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\x80 ", "a\x80"},                      // a lone continuation byte stays
        {"a\xE2\x80", "a\xE2\x80"},                 // a space cut short is no space
        {"a\xE2\x80\xA8\xA8 ", "a\xE2\x80\xA8\xA8"},  // a whole space, then a stray byte
        {"a\xF0\xE2\x80\xA8", "a\xF0"},            // a broken lead, then a whole space
        {"a\xC2\xC2\xA0", "a\xC2"},                 // the second lead starts the space
        {"a\x80\x80\x80\xA0 ", "a\x80\x80\x80\xA0"},  // continuation bytes with no lead
        {"a\xE0\x80\x80 ", "a\xE0\x80\x80"},       // an overlong space is no space
        {"a\xE2 ", "a\xE2"},
        {"\xC2\xA0\xC2\xA0", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_end(c.in), c.out) << c.in;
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
