// The Credential Manager and DPAPI under the test's own Windows user.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows/secrets.hpp"

namespace vexo {
namespace {

using platform::CredentialRead;
using platform::windows_desktop::WindowsSecrets;
using Kind = CredentialRead::Kind;

// All test credentials live under this service; each case deletes its account first, so entries
// left by an earlier run do not matter.
constexpr std::string_view kService = "ai.vexo.dictation.windows-test";

TEST(WindowsSecrets, CredentialsRoundTripAndTellMissingApart) {
    WindowsSecrets secrets;
    struct Case {
        const char* name;
        std::string account;
        std::string secret;
    } cases[] = {
        {"a token", "access_token@https://api.vx.test", "eyJhbGciOiJFZERTQSJ9.payload.signature"},
        {"an empty secret", "empty", ""},
        {"text beyond ASCII", "unicode", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\x99"},
        {"bytes the text may hold", "bytes", std::string("nul\0inside\xff", 11)},
        {"the store's largest", "largest", std::string(2560, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deleting works whether or not the entry exists, so it serves as a reset.
        ASSERT_TRUE(secrets.credential_delete(kService, c.account));
        EXPECT_EQ(secrets.credential_get(kService, c.account).kind, Kind::NotFound);
        auto set = secrets.credential_set(kService, c.account, c.secret);
        ASSERT_TRUE(set) << set.error();
        auto read = secrets.credential_get(kService, c.account);
        // On failure the returned text is printed to show what came back.
        ASSERT_EQ(read.kind, Kind::Found) << read.text;
        EXPECT_EQ(read.text, c.secret);
    }
    // Replacing an entry, and the accounts of one service kept apart.
    ASSERT_TRUE(secrets.credential_set(kService, "access_token@https://api.vx.test", "second"));
    EXPECT_EQ(secrets.credential_get(kService, "access_token@https://api.vx.test").text, "second");
    // Replacing one account's secret leaves the other accounts of the same service unchanged.
    EXPECT_EQ(secrets.credential_get(kService, "empty").text, "");
    for (const auto& c : cases) {
        ASSERT_TRUE(secrets.credential_delete(kService, c.account));
        EXPECT_EQ(secrets.credential_get(kService, c.account).kind, Kind::NotFound);
        EXPECT_TRUE(secrets.credential_delete(kService, c.account)) << "deleting a missing entry is no error";
    }
}

TEST(WindowsSecrets, TargetNamesKeepPairsApart) {
    WindowsSecrets secrets;
    // A ':' in the service would let two pairs share one entry.
    EXPECT_FALSE(secrets.credential_set("a:b", "c", "secret"));
    EXPECT_EQ(secrets.credential_get("a:b", "c").kind, Kind::Failed);
    // Colons in the account are kept as they are; only the first ':' separates it from the
    // service.
    EXPECT_EQ(platform::windows_desktop::credential_target("ai.vexo.dictation", "x@https://h:1"),
              "ai.vexo.dictation:x@https://h:1");
}

TEST(WindowsSecrets, ProtectionRoundTripsAndRefusesTamperedBytes) {
    WindowsSecrets secrets;
    const std::vector<std::vector<std::uint8_t>> plains = {
        {'k'},
        std::vector<std::uint8_t>(32, 0xA5),
        std::vector<std::uint8_t>(100000, 0x00),
    };
    for (const auto& plain : plains) {
        SCOPED_TRACE(plain.size());
        auto sealed = secrets.protect(plain);
        ASSERT_TRUE(sealed) << sealed.error();
        ASSERT_FALSE(sealed->empty());
        // Only plains of 16 or more bytes are searched for, as a one-byte plain could occur in the
        // sealed bytes by chance.
        if (plain.size() >= 16) {
            EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.end()), sealed->end())
                << "the plain bytes do not show through";
        }
        auto opened = secrets.unprotect(*sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, plain);

        auto tampered = *sealed;
        // Flipping the last bit of the sealed blob must make unprotect fail with an error naming
        // CryptUnprotectData.
        tampered[tampered.size() - 1] ^= 0x01;
        auto refused = secrets.unprotect(tampered);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("CryptUnprotectData: ")) << refused.error();
    }
    // Three arbitrary bytes are no sealed blob, so unprotect must fail.
    EXPECT_FALSE(secrets.unprotect(std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace vexo
