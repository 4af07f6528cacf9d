#include <gtest/gtest.h>

#include "base/json.hpp"

using namespace vexo;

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

TEST(Json, NumbersKeepTheirKind) {
    auto v = parse_json(R"({"u":5,"i":-5,"f":5.0})").value();
    EXPECT_EQ(json_u64(v["u"]), 5u);
    EXPECT_FALSE(json_u64(v["i"]).has_value());
    EXPECT_EQ(json_i64(v["i"]), -5);
    EXPECT_FALSE(json_u64(v["f"]).has_value());
    EXPECT_FALSE(json_i64(v["f"]).has_value());
}

TEST(Json, WritingKeepsKeyOrderAndScriptSafety) {
    Json v = Json::object();
    v["z"] = 1;
    v["a"] = "x\u2028</script>";
    EXPECT_EQ(json_compact(v), "{\"z\":1,\"a\":\"x\u2028</script>\"}");
    EXPECT_EQ(json_script_safe(v), "{\"z\":1,\"a\":\"x\\u2028<\\/script>\"}");
    EXPECT_EQ(json_pretty(v), "{\n  \"z\": 1,\n  \"a\": \"x\u2028</script>\"\n}");
}
