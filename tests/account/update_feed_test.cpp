/*
 * Tests the update feed reader: semantic version parsing and precedence, the accepted shapes of
 * the feed's JSON with the platform entry chosen for this build, and placeholder expansion in
 * endpoint URLs. Each test is table-driven, and a refusal is matched by a fragment of its error
 * text rather than the whole text.
 */
#include "account/update_feed.hpp"

#include <gtest/gtest.h>

#include "account/updater.hpp"

namespace vexo {
namespace {

// The order follows semantic versioning precedence. A pre-release sorts below its release, and
// numeric identifiers compare as numbers (beta.2 before beta.11). Numeric sorts below alphanumeric
// (alpha.1 before alpha.beta), and a shorter identifier list sorts first when the rest match.
// 2.0.0 before 10.0.0 shows that core parts compare as numbers, not as text.
TEST(UpdateFeed, SemanticVersionsCompareByPrecedence) {
    // Each version is older than the next.
    const char* ordered[] = {"1.0.4",       "1.0.5-alpha", "1.0.5-alpha.1", "1.0.5-alpha.beta", "1.0.5-beta.2",
                             "1.0.5-beta.11", "1.0.5-rc.1", "1.0.5",         "1.0.6",            "1.1.0",
                             "2.0.0",       "10.0.0"};
    // Each neighbouring pair is checked in both directions, so each comparison must agree with its
    // reverse.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = parse_version(ordered[i]).value();
        auto b = parse_version(ordered[i + 1]).value();
        EXPECT_TRUE(compare_versions(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_TRUE(compare_versions(b, a) > 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata after `+` plays no part in precedence.
    EXPECT_TRUE(compare_versions(parse_version("1.0.5+build.7").value(), parse_version("1.0.5").value()) == 0);

    // Refused: fewer or more than three core parts, leading zeros in a core or numeric pre-release
    // part, non-digits, a prefix, an empty pre-release, build or identifier, a leading sign, and a
    // part too large to hold.
    for (const char* bad : {"", "1", "1.0", "1.0.5.1", "01.0.5", "1.0.x", "v1.0.5", "1.0.5-", "1.0.5-01",
                            "1.0.5+", "1.0.5-a..b", "-1.0.5", "1.0.99999999999999999999"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateFeed, ReadsTheFeedForms) {
    struct Case {
        const char* name;
        std::string body;
        const char* version;  // none: refused
        std::string url_or_error;
    };
    // The feed names this build's own platform entry and its fallback.
    const std::string own(update_platform_key), fallback(update_platform_fallback);
    // The build's own key wins over the fallback even when the fallback is listed first. Any
    // platform entry wins over a top-level url, and `name` stands in for `version`.
    const Case cases[] = {
        {"top level", R"({"version":"1.0.6","url":"https://h/p.exe","signature":"c2ln"})", "1.0.6", "https://h/p.exe"},
        {"name for version", R"({"name":"1.0.6","url":"https://h/p.exe","signature":"c2ln"})", "1.0.6",
         "https://h/p.exe"},
        {"notes and date", R"({"version":"1.0.6","notes":"n","pub_date":"2026-01-02T03:04:05.678+01:00","url":"u","signature":"s"})",
         "1.0.6", "u"},
        {"own platform key",
         R"({"version":"2.0.0","platforms":{")" + fallback + R"(":{"url":"fallback","signature":"s"},")" + own +
             R"(":{"url":"own","signature":"s"}}})",
         "2.0.0", "own"},
        {"fallback platform key",
         R"({"version":"2.0.0","platforms":{")" + fallback + R"(":{"url":"fallback","signature":"s"}}})",
         "2.0.0", "fallback"},
        {"platforms win over the top level",
         R"({"version":"2.0.0","url":"top","signature":"s","platforms":{")" + fallback +
             R"(":{"url":"entry","signature":"s"}}})",
         "2.0.0", "entry"},
        {"missing platform", R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", nullptr,
         "no package for " + own},
        {"malformed JSON", R"({"version":"2.0.0",)", nullptr, "not JSON"},
        {"duplicate key", R"({"version":"2.0.0","version":"2.0.1","url":"u","signature":"s"})", nullptr, "not JSON"},
        {"not an object", R"(["2.0.0"])", nullptr, "not a JSON object"},
        {"no version", R"({"url":"u","signature":"s"})", nullptr, "names no version"},
        {"version not text", R"({"version":2,"url":"u","signature":"s"})", nullptr, "`version` is not a text"},
        {"version not semantic", R"({"version":"two","url":"u","signature":"s"})", nullptr, "not a semantic version"},
        {"no signature", R"({"version":"2.0.0","url":"u"})", nullptr, "no `signature`"},
        {"entry without url", R"({"version":"2.0.0","platforms":{")" + fallback + R"(":{"signature":"s"}}})", nullptr,
         fallback + " entry has no `url`"},
        {"platforms not an object", R"({"version":"2.0.0","platforms":[]})", nullptr, "not an object"},
        {"notes not text", R"({"version":"2.0.0","notes":1,"url":"u","signature":"s"})", nullptr, "`notes`"},
        {"bad date", R"({"version":"2.0.0","pub_date":"yesterday","url":"u","signature":"s"})", nullptr, "RFC 3339"},
    };
    // A null `version` marks a refusal, and in that case `url_or_error` is a fragment the error
    // must contain.
    for (const auto& c : cases) {
        auto feed = read_feed(c.body.c_str());
        if (c.version) {
            ASSERT_TRUE(feed) << c.name << ": " << feed.error();
            EXPECT_EQ(feed->version_text, c.version) << c.name;
            EXPECT_EQ(feed->url, c.url_or_error) << c.name;
        } else {
            ASSERT_FALSE(feed) << c.name;
            EXPECT_NE(feed.error().find(c.url_or_error), std::string::npos) << c.name << ": " << feed.error();
        }
    }
}

// The four placeholders become this build's target, the architecture, the given current version
// and the bundle type. Percent-encoded braces are read the same in either letter case, and a URL
// with no placeholders comes back unchanged.
TEST(UpdateFeed, EndpointPlaceholders) {
    const std::string os(update_target.os), type(update_target.bundle_type);
    EXPECT_EQ(expand_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "1.0.5"),
              "https://h/" + os + "/x86_64/1.0.5/" + type);
    EXPECT_EQ(expand_endpoint("https://h/%7B%7Bcurrent_version%7D%7D?t=%7b%7btarget%7d%7d", "1.0.5"),
              "https://h/1.0.5?t=" + os);
    EXPECT_EQ(expand_endpoint("https://h/dictation/latest.json", "1.0.5"), "https://h/dictation/latest.json");
}

}  // namespace
}  // namespace vexo
