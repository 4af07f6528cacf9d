/*
 * Checks URL parsing against tables of inputs. For each accepted text it compares the normalised
 * form, the origin from url_origin and the port; for each refused text it only checks that
 * parse_url gives no value. The cases pin the normalisation rules: scheme and host lower-cased, a
 * default port dropped, dot segments resolved, and escapes of unreserved characters decoded while
 * escapes of reserved ones stay.
 */
#include <gtest/gtest.h>

#include "base/url.hpp"

using namespace vexo;

TEST(Url, NormalisedFormAndOrigin) {
    struct Case {
        const char* text;
        const char* normalized;
        const char* origin;
        int port;  // -1: none written (or the default one, which is dropped)
    } cases[] = {
        {"https://api.vx.test:443/v1", "https://api.vx.test/v1", "https://api.vx.test", -1},
        {"https://api.vx.test:8443", "https://api.vx.test:8443/", "https://api.vx.test:8443", 8443},
        {"HTTPS://Api.VX.test/A?b=C#Frag", "https://api.vx.test/A?b=C#Frag", "https://api.vx.test", -1},
        {"http://127.0.0.1:80", "http://127.0.0.1/", "http://127.0.0.1", -1},
        {"http://127.0.0.1:8080/x/../y", "http://127.0.0.1:8080/y", "http://127.0.0.1:8080", 8080},
        {"https://h:/x", "https://h/x", "https://h", -1},
        {"wss://h:443/listen", "wss://h/listen", "wss://h", -1},
        {"https://[::1]:8443/", "https://[::1]:8443/", "https://[::1]:8443", 8443},
        {"https://h/%7e%41", "https://h/~A", "https://h", -1},
        {"vexo-dictation://auth/callback?code=1", "vexo-dictation://auth/callback?code=1", "null", -1},
        {"mailto:someone@vexo.test", "mailto:someone@vexo.test", "null", -1},
    };
    for (const auto& c : cases) {
        // The ASSERT ends the test at the first refused case, so url-> is never read from a result
        // that holds no value.
        auto url = parse_url(c.text);
        ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error();
        EXPECT_EQ(url->normalized, c.normalized) << c.text;
        EXPECT_EQ(url_origin(*url), c.origin) << c.text;
        // The port is optional, so absence maps to -1 and one int column covers both: https on 443
        // gives -1, while 8443 is kept.
        EXPECT_EQ(url->port ? *url->port : -1, c.port) << c.text;
    }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    for (const char* text : {"", "vexo.test/path", "/relative", "http://h:65536/", "http://h:99999/", "ht tp://h/",
                             "https://h/a b",
                             // Forms whose normalised text would name another host than the one read.
                             "https://bank.test:443evil.test/x", "https://bank.test:evil.test/x", "https:.///evil.test/x",
                             "https:///evil.test/x", "https:evil.test/x", "wss:.//evil.test"})
        EXPECT_FALSE(parse_url(text).has_value()) << text;
}

TEST(Url, PercentEncoding) {
    // é goes out as its two UTF-8 bytes, each escaped, while ~ . _ - are left as they are.
    EXPECT_EQ(percent_encode("a b&c=d/é~._-"), "a%20b%26c%3Dd%2F%C3%A9~._-");
    EXPECT_EQ(percent_decode("a%20b+c"), "a b+c");
    // A plus becomes a space only when the second argument is true.
    EXPECT_EQ(percent_decode("a%20b+c", true), "a b c");
    // A cut-short or non-hex escape yields no value rather than passing the percent sign through.
    for (const char* bad : {"%", "%2", "%zz", "a%2"}) EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
}

TEST(Url, NormalisingKeepsWhatEscapesMean) {
    struct Case {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"https://h/x?next=%2Fcheckout%3Fplan%3Dpro%26a%3Db%2Bc%23d", "https://h/x?next=%2Fcheckout%3Fplan%3Dpro%26a%3Db%2Bc%23d"},
        {"https://h/a%2fb/%7e/%2e%2E/c", "https://h/a%2Fb/c"},
        {"https://h/a/./b/../../c/.", "https://h/c/"},
        {"https://h/x#%26%41", "https://h/x#%26A"},
        {"https://h/a/..", "https://h/"},
    };
    // Example: in a%2fb/%7e/%2e%2E/c, %2f stays escaped with upper-case hex so the first segment
    // keeps its slash, %7e decodes to ~, and %2e%2E counts as .. and removes the ~ segment,
    // leaving a%2Fb/c.
    for (const auto& c : cases) {
        auto url = parse_url(c.text);
        ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error();
        EXPECT_EQ(url->normalized, c.normalized) << c.text;
    }
}
