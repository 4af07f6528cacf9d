/*
 * Checks that base64 decoding accepts only its own form's alphabet and padding, that encoding
 * gives each of the four forms, and that SHA-256 yields a fixed digest. It also checks that
 * random_bytes passes on the error of a replaced random source and works again once
 * set_random_source(nullptr) removes that source.
 */
#include <gtest/gtest.h>

#include "base/crypto.hpp"

using namespace vexo;

// Each row's flags follow the order of forms, so "YQ==" passes both padded forms because it uses
// no character that differs between the two alphabets.
TEST(Base64, EachFormAcceptsOnlyItsOwnAlphabetAndPadding) {
    const Base64 forms[] = {Base64::Standard, Base64::StandardNoPad, Base64::UrlSafe, Base64::UrlSafeNoPad};
    struct Case {
        const char* text;
        bool ok[4];  // Standard, StandardNoPad, UrlSafe, UrlSafeNoPad
    } cases[] = {
        {"+/8=", {true, false, false, false}},
        {"+/8", {false, true, false, false}},
        {"-_8=", {false, false, true, false}},
        {"-_8", {false, false, false, true}},
        {"YQ==", {true, false, true, false}},
        {"YQ", {false, true, false, true}},
        {"YQ=", {false, false, false, false}},     // short padding
        {"YR==", {false, false, false, false}},    // stray bits after the last byte
        {"YQ==\n", {false, false, false, false}},  // no white space anywhere
        {" YQ==", {false, false, false, false}},
        {"Y Q==", {false, false, false, false}},
        {"", {true, true, true, true}},
        {"\xaf\xaf\xaf\xaf", {false, false, false, false}},  // bytes outside the alphabet
        {"YQ\xff\xff", {false, false, false, false}},
        {"\x80\x80==", {false, false, false, false}},
        {"YQ=\xff", {false, false, false, false}},
    };
    // Every text is decoded in every form, so a row also proves that the other three forms refuse
    // it.
    for (const auto& c : cases)
        for (int f = 0; f < 4; ++f)
            EXPECT_EQ(base64_decode(c.text, forms[f]).has_value(), c.ok[f]) << c.text << " in form " << f;
}

TEST(Base64, EncodesInEachForm) {
    const std::string bytes("\xfb\xff", 2);
    EXPECT_EQ(base64_encode(bytes, Base64::Standard), "+/8=");
    EXPECT_EQ(base64_encode(bytes, Base64::StandardNoPad), "+/8");
    EXPECT_EQ(base64_encode(bytes, Base64::UrlSafe), "-_8=");
    EXPECT_EQ(base64_encode(bytes, Base64::UrlSafeNoPad), "-_8");
    // Decodes one encoded form back and compares bytes, so encoding and decoding agree at least
    // for this form.
    auto back = base64_decode("-_8", Base64::UrlSafeNoPad).value();
    EXPECT_EQ(std::string(back.begin(), back.end()), bytes);
}

TEST(Crypto, Sha256AndRandomSourceFailure) {
    EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    struct Broken final : RandomSource {
        Result<void> fill(std::span<std::uint8_t>) override { return fail("no entropy"); }
    } broken;
    // The replaced source is a local object, so it is removed before any ASSERT can return early
    // and leave a dangling source for later tests.
    set_random_source(&broken);
    auto refused = random_bytes(16);
    set_random_source(nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "no entropy");
    // With nullptr set, random_bytes uses its default source again and gives exactly the count
    // asked for.
    EXPECT_EQ(random_bytes(16).value().size(), 16u);
}
