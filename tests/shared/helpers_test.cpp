/*
 * Checks the helper that hands a link to the system browser, and the two server origins fixed by
 * the build. open_in_browser runs against a simulated system that records what reached the shell
 * and can be told which code the shell returns, so each case checks both the result and the side
 * effect. The origin tests show that origins can be replaced only before anything has read them.
 */
#include "shared/helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sim/sim_system.hpp"

namespace vexo {
namespace {

TEST(Helpers, OpenInBrowserTakesOnlyWebAddresses) {
    struct Case {
        const char* url;
        std::optional<std::string> opened;  // what reached the shell
        std::string error_prefix;           // when refused
    };
    // The second row shows the scheme and host lowercased and the explicit 443 port dropped before
    // the shell sees the link. Refused schemes never reach the shell and carry an exact message.
    const Case cases[] = {
        {"https://www.vexo.test/pricing", "https://www.vexo.test/pricing", ""},
        {"HTTPS://WWW.vexo.test:443/a", "https://www.vexo.test/a", ""},
        {"http://127.0.0.1:8080/x?y=1", "http://127.0.0.1:8080/x?y=1", ""},
        {"ms-settings:privacy-microphone", std::nullopt, "refusing to open a `ms-settings:` link"},
        {"javascript:alert(1)", std::nullopt, "refusing to open a `javascript:` link"},
        {"file:///etc/passwd", std::nullopt, "refusing to open a `file:` link"},
        {"www.vexo.test/pricing", std::nullopt, "not a URL: "},
        {"", std::nullopt, "not a URL: "},
    };
    for (const auto& c : cases) {
        // A new simulated system for each row keeps opened() holding only this row's link.
        platform::sim::SimSystem system;
        auto got = open_in_browser(system, c.url);
        EXPECT_EQ(got.has_value(), c.opened.has_value()) << c.url;
        if (c.opened) {
            EXPECT_EQ(system.opened(), std::vector<std::string>{*c.opened}) << c.url;
        } else {
            EXPECT_TRUE(system.opened().empty()) << c.url;
            // rfind at position 0 can match only at the start, so this is a prefix check.
            EXPECT_EQ(got.error().rfind(c.error_prefix, 0), 0u) << c.url << ": " << got.error();
            if (c.error_prefix == "not a URL: ") {
                EXPECT_GT(got.error().size(), c.error_prefix.size()) << "the parser's reason follows";
            } else {
                EXPECT_EQ(got.error(), c.error_prefix);
            }
        }
    }
}

TEST(Helpers, OpenInBrowserReportsTheShellCode) {
    platform::sim::SimSystem system;
    // 0, 2 and 32 all count as failure while 33 succeeds, so the limit lies between 32 and 33; the
    // failing code is echoed in the message.
    for (std::intptr_t code : {0, 2, 32}) {
        system.set_shell_open_result(code);
        auto got = open_in_browser(system, "https://www.vexo.test/");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "the system browser did not open it (code " + std::to_string(code) + ")");
    }
    system.set_shell_open_result(33);
    EXPECT_TRUE(open_in_browser(system, "https://www.vexo.test/"));
}

TEST(Helpers, OriginsComeFromTheBuildAndAreFixedAfterFirstUse) {
    auto api = api_origin(), site = site_origin();
    EXPECT_EQ(api, VEXO_API_ORIGIN);
    EXPECT_EQ(site, VEXO_SITE_ORIGIN);
    // The origins were read just above, so seeding is refused and returns false.
    EXPECT_FALSE(set_origins_for_tests("https://other.test", "https://other-site.test"));
    EXPECT_EQ(api_origin(), api);
}

TEST(HelpersDeathTest, OriginsCanBeSeededBeforeFirstUse) {
    // A fresh process: nothing has read the origins yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool seeded = set_origins_for_tests("http://127.0.0.1:5001", "http://127.0.0.1:5002");
            bool ok = seeded && api_origin() == "http://127.0.0.1:5001" && site_origin() == "http://127.0.0.1:5002" &&
                      !set_origins_for_tests("https://x.test", "https://y.test");
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexo
