/*
 * Tests the strict reader parse_json: it accepts exactly one value, refuses duplicate keys at any
 * object size, treats a raw NUL as trailing text, limits nesting to json_max_depth and keeps
 * integer and float kinds apart. It also checks that json_compact, json_script_safe and
 * json_pretty keep key order, and that append_json_text writes strings exactly as the library's
 * compact output does.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_text.hpp"

using namespace vexo;

// The same key in two different objects is allowed, and only a repeat within one object fails.
TEST(Json, StrictReadingRefusesWhatIsNotExactlyOneValue) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {" {\"a\":1} \n", true},
        {"{\"a\":1,\"a\":2}", false},
        {"{\"a\":{\"b\":1},\"b\":{\"b\":2}}", true},
        {"{\"a\":1} x", false},
        {"{\"a\":1}{}", false},
        {"", false},
        {"[1,2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
}

TEST(Json, ANulByteIsTrailingTextWhereverItStands) {
    using namespace std::string_literals;
    // A raw NUL fails even inside a string or after white space, and the error names NUL.
    for (const auto& text : {"123\0"s, "[1]\0xyz"s, "{}\0{}"s, "\0"s, "[\"a\0b\"]"s, " \0 1"s}) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(text);
        EXPECT_NE(parsed.error().find("NUL"), std::string::npos) << parsed.error();
    }
    EXPECT_EQ(parse_json(R"(["a\u0000b"])")->at(0).get<std::string>(), "a"s + '\0' + "b");
}

TEST(Json, NestingBeyondTheLimitIsRefused) {
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // Exactly json_max_depth levels pass, both for arrays and for objects, so the limit counts
    // levels the same way for both.
    EXPECT_TRUE(parse_json(nested(json_max_depth, '[', ']')).has_value());
    auto objects = std::string();
    for (std::size_t i = 0; i < json_max_depth; ++i) objects += "{\"a\":";
    EXPECT_TRUE(parse_json(objects + "1" + std::string(json_max_depth, '}')).has_value());

    // One level more, and the 200 KB message that once overflowed the stack where it was written.
    for (const auto& text : {nested(json_max_depth + 1, '[', ']'), "{\"a\":" + objects + "1" +
                                                                        std::string(json_max_depth + 1, '}'),
                             std::string(200'000, '['), R"({"type":"vexo.ready","ms":)" + std::string(100'000, '[')}) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find("nested deeper than 64"), std::string::npos) << parsed.error();
    }
}

TEST(Json, DuplicateKeysAreFoundInObjectsOfAnySize) {
    auto object = [](int keys, std::string extra) {
        std::string text = "{";
        for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return text + extra + "}";
    };
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {object(3, R"("x":1)"), true},
        {object(3, R"("k1":1)"), false},
        {object(15, R"("k0":1)"), false},   // found as the key arrives
        {object(40, R"("k39":1)"), false},  // found when the large object closes
        {object(40, R"("k0":1)"), false},
        {object(40, R"("x":1)"), true},
        {"[" + object(40, R"("x":1)") + "," + object(40, R"("x":1)") + "]", true},
        {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", true},
        {"{\"a\":" + object(20, R"("k5":{})") + "}", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok && !parsed) {
            EXPECT_NE(parsed.error().find("duplicate field `k"), std::string::npos) << parsed.error();
        }
    }
    // Key order is the text's order.
    auto big = parse_json(object(40, R"("x":1)")).value();
    // The first key and the last value show the order of the text, even in a large object.
    EXPECT_EQ(big.begin().key(), "k0");
    EXPECT_EQ(big.back(), 1);
    EXPECT_EQ(big["k39"], 39);
}

TEST(Json, NumbersKeepTheirKind) {
    auto v = parse_json(R"({"u":5,"i":-5,"f":5.0})").value();
    EXPECT_EQ(json_u64(v["u"]), 5u);
    // A negative integer is no u64, and 5.0 counts as a float, so neither integer getter returns
    // it.
    EXPECT_FALSE(json_u64(v["i"]).has_value());
    EXPECT_EQ(json_i64(v["i"]), -5);
    EXPECT_FALSE(json_u64(v["f"]).has_value());
    EXPECT_FALSE(json_i64(v["f"]).has_value());
    EXPECT_EQ(json_u64(parse_json("18446744073709551615").value()), UINT64_MAX);
    EXPECT_EQ(json_i64(parse_json("-9223372036854775808").value()), INT64_MIN);
    EXPECT_TRUE(parse_json("1e5").value().is_number_float());
    // An exponent beyond double's range is refused rather than read as infinity.
    EXPECT_FALSE(parse_json("1e400").has_value());
}

TEST(Json, WritingKeepsKeyOrderAndScriptSafety) {
    Json v = Json::object();
    v["z"] = 1;
    v["a"] = "x\u2028</script>";
    EXPECT_EQ(json_compact(v), "{\"z\":1,\"a\":\"x\u2028</script>\"}");
    // The script-safe form escapes U+2028 and the slash in "</script>", while the compact form
    // leaves both as they are.
    EXPECT_EQ(json_script_safe(v), "{\"z\":1,\"a\":\"x\\u2028<\\/script>\"}");
    // The pretty form indents by two spaces and puts a space after each colon.
    EXPECT_EQ(json_pretty(v), "{\n  \"z\": 1,\n  \"a\": \"x\u2028</script>\"\n}");
}

TEST(Json, TextIsWrittenAsTheLibraryWritesIt) {
    using namespace std::string_literals;
    for (const auto& text : {""s, "plain"s, "\"quoted\" \\ back"s, "\b\f\n\r\t"s, "\x01\x1f\x7f"s, "\0in"s,
                             "Grüße 日本 😀"s, "\u2028</script>"s, "\xff bad"s, "\xc3"s, "\xed\xa0\x80"s, "\xf4\x90\x80\x80"s,
                             "\xe0\x80\xaf"s, "ok \xc3\xa9 then \xc3"s}) {
        // The output starts with "[", so the comparison also shows that append_json_text adds to
        // the string instead of replacing it, for each sample including the malformed byte
        // sequences.
        std::string out = "[";
        append_json_text(out, text);
        EXPECT_EQ(out, "[" + json_compact(Json(text))) << testing::PrintToString(text);
    }
}
