/*
 * Tests the session tokens: access_token_usable, storing and reading the access and refresh tokens
 * in the keyring or a vault, keeping the session in memory for the run, deleting both, and what
 * the access token and settings yield for email and language. From ExpTable, a token is usable
 * only if its payload is unpadded url-safe base64 of a JSON object whose exp is an integer more
 * than 60 seconds after now; the signature part may be absent. Tests with the SessionTokens
 * fixture use its fake secrets, keyring and local folder.
 */
#include <gtest/gtest.h>

#include "account/session_tokens.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "shared/secrets.hpp"
#include "support/session_fixture.hpp"
#include "support/tokens.hpp"

using namespace vexo;
using testsupport::jwt_expiring_in;
using testsupport::make_jwt;

namespace {
class SessionTokens : public testsupport::SessionTest {};
}  // namespace

TEST(SessionTokenExpiry, ExpTable) {
    // A fixed now, so "exactly 60 s ahead" is exp 1700000060.
    const std::uint64_t now = 1'700'000'000;
    auto with_exp = [](std::string exp) { return make_jwt(R"({"sub":"u","exp":)" + exp + "}"); };
    // The extra field makes the url-safe text end in '=', which must be refused.
    std::string padded = "h." + base64_encode(std::string_view(R"({"exp":1700000100,"e":"x"})"), Base64::UrlSafe) + ".s";
    // Makes sure the case really is padded, else it would test nothing.
    ASSERT_NE(padded.find('='), std::string::npos);
    struct Case {
        std::string token;
        bool usable;
        const char* what;
    } cases[] = {
        {with_exp("1700000061"), true, "61 s ahead"},
        {with_exp("1700000060"), false, "exactly 60 s ahead"},
        {with_exp("1700000000"), false, "now"},
        {with_exp("1600000000"), false, "long past"},
        {with_exp("1700000100.0"), false, "float exp"},
        {with_exp("\"1700000100\""), false, "text exp"},
        {with_exp("-5"), false, "negative exp"},
        {with_exp("99999999999999999999"), false, "beyond 64 bits"},
        {make_jwt(R"({"sub":"u"})"), false, "no exp"},
        {make_jwt(R"([1700000100])"), false, "payload not an object"},
        {padded, false, "padded payload"},
        {"h." + base64_encode(std::string_view(R"({"exp":1700000100})"), Base64::StandardNoPad) + "+/.s", false,
         "standard alphabet"},
        {"h.e30x.s", false, "non-zero trailing bits / bad length"},
        {"no-dots-at-all", false, "not a JWT"},
        {"h." + base64_encode(std::string_view(R"({"exp":1700000100})"), Base64::UrlSafeNoPad), true,
         "two segments are enough"},
    };
    for (const auto& c : cases) EXPECT_EQ(access_token_usable(c.token, now), c.usable) << c.what;
}

// An hour-long token signs in; one 30 s from expiry is within the 60 s margin, so it is not
// returned and alone does not sign in, while a refresh token alone does. Entries are keyed
// "<name>@<control plane origin>".
TEST_F(SessionTokens, StoredAccessTokenAndSignedIn) {
    EXPECT_FALSE(is_signed_in());
    EXPECT_FALSE(stored_access_token());

    auto fresh = jwt_expiring_in(3600);
    ASSERT_TRUE(store_session_tokens(fresh, std::nullopt));
    EXPECT_EQ(stored_access_token(), fresh);
    EXPECT_TRUE(is_signed_in());

    ASSERT_TRUE(store_session_tokens(jwt_expiring_in(30), std::nullopt));
    EXPECT_FALSE(stored_access_token());
    EXPECT_FALSE(is_signed_in());  // neither a refresh token nor a usable access token

    ASSERT_TRUE(write_session_token(refresh_token_name, "r1"));
    EXPECT_TRUE(is_signed_in());

    // Filed under the control plane's origin, in the program's service.
    EXPECT_EQ(secrets.entry("ai.vexo.dictation", "refresh_token@https://api.vx.test"), "r1");
}

// Storing with no refresh token leaves the old one in place; when the keychain refuses and there
// is no app data folder, storing fails with both reasons before the refresh token is written.
TEST_F(SessionTokens, StoringRespectsTheMissingRefreshTokenRule) {
    ASSERT_TRUE(store_session_tokens("a1", std::string("r1")));
    ASSERT_TRUE(store_session_tokens("a2", std::nullopt));
    EXPECT_EQ(read_session_token(access_token_name), "a2");
    EXPECT_EQ(read_session_token(refresh_token_name), "r1");

    // A refused access token stops before the refresh token is touched.
    ASSERT_TRUE(write_session_token(refresh_token_name, "r2"));
    secrets.refuse_writes("locked");
    {
        testsupport::ProcessScope<AppFolders> no_folder{app_folders()};
        auto r = store_session_tokens("a4", std::string("r4"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the keychain refused (locked) and there is no app data folder");
    }
    secrets.refuse_writes(std::nullopt);
    EXPECT_EQ(read_session_token(refresh_token_name), "r2");
}

// The keyring locked or gone while the program runs: the session read once (or written) is kept
// for the run, and reading it again does not ask the keyring.
TEST_F(SessionTokens, ASessionReadOnceOutlastsTheKeyring) {
    const auto fresh = jwt_expiring_in(3600);
    struct Case {
        const char* what;
        bool signed_in_this_run;  // written now, or found in the keyring at start
        const char* keyring_then;  // what reads answer afterwards
    } cases[] = {
        {"signed in this run, keyring locked", true, "the keyring is locked"},
        {"found at start, keyring locked", false, "the keyring is locked"},
        {"found at start, keyring gone", false, "the Secret Service could not be reached"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty secret store and a renewed keyring.
        secrets.reset();
        fresh_keyring.renew();
        if (c.signed_in_this_run) {
            ASSERT_TRUE(store_session_tokens(fresh, std::string("r1"))) << c.what;
        } else {
            secrets.put_entry(secret_service(), "access_token@https://api.vx.test", fresh);
            secrets.put_entry(secret_service(), "refresh_token@https://api.vx.test", "r1");
            ASSERT_TRUE(is_signed_in()) << c.what;
            ASSERT_EQ(stored_access_token(), fresh) << c.what;
        }
        secrets.fail_reads(c.keyring_then);
        secrets.refuse_writes(c.keyring_then);
        // Reads below must be answered from memory, so this count must not rise.
        const auto reads = secrets.get_calls();
        for (int hold = 0; hold < 3; ++hold) {
            EXPECT_TRUE(is_signed_in()) << c.what;
            EXPECT_EQ(stored_access_token(), fresh) << c.what;
            EXPECT_EQ(read_session_token(refresh_token_name), "r1") << c.what;
        }
        EXPECT_EQ(secrets.get_calls(), reads) << c.what << ": the keyring was asked again";

        // A refresh while it is away lasts for the run, in memory.
        ASSERT_TRUE(store_session_tokens("a2", std::string("r2"))) << c.what;
        EXPECT_EQ(read_session_token(access_token_name), "a2") << c.what;
        EXPECT_EQ(read_session_token(refresh_token_name), "r2") << c.what;
    }
    // Signing out forgets what the run kept.
    delete_session_tokens();
    // Nothing kept in memory outlives the deletion.
    EXPECT_FALSE(is_signed_in());
}

// Writes refused put both tokens in the vault, and a keyring entry is then added; deleting must
// clear both places, and a second delete with nothing stored must do no harm.
TEST_F(SessionTokens, DeleteRemovesBothFromBothPlaces) {
    secrets.refuse_writes("locked");
    ASSERT_TRUE(store_session_tokens("a", std::string("r")));  // both in the vault
    secrets.refuse_writes(std::nullopt);
    secrets.put_entry(secret_service(), "access_token@https://api.vx.test", "a-store");
    delete_session_tokens();
    delete_session_tokens();  // nothing stored: still fine
    EXPECT_FALSE(read_session_token(access_token_name));
    EXPECT_FALSE(read_session_token(refresh_token_name));
    EXPECT_EQ(secrets.entry_count(), 0u);
    // The vault folder may stay, but only if empty.
    EXPECT_FALSE(std::filesystem::exists(local_dir.path() / "Vexo Dictation" / "vault") &&
                 !std::filesystem::is_empty(local_dir.path() / "Vexo Dictation" / "vault"));
}

TEST_F(SessionTokens, BeforeTheControlPlaneIsNamed) {
    // Renewing the values leaves the control plane unnamed, so writes fail with that message and
    // reads find nothing.
    fresh_values.renew();
    auto r = write_session_token(access_token_name, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the keychain was reached before the control plane was named");
    EXPECT_FALSE(read_session_token(access_token_name));
    EXPECT_FALSE(is_signed_in());
}

// The self-test token is returned even though it expired 100 s ago.
TEST_F(SessionTokens, SelfTestOverrideIsUsedWithoutExpiryCheck) {
    auto expired = jwt_expiring_in(-100);
    ASSERT_TRUE(set_self_test_token(expired));
    EXPECT_EQ(stored_access_token(), expired);
}

// The email claim is read regardless of expiry or padding; a non-string email, none, or a token
// that does not decode gives nothing.
TEST_F(SessionTokens, EmailFromAccessToken) {
    EXPECT_FALSE(email_from_access_token());
    struct Case {
        std::string token;
        std::optional<std::string> email;
    } cases[] = {
        {make_jwt(R"({"email":"ada@example.test","exp":1})"), "ada@example.test"},  // expiry plays no part
        {"h." + base64_encode(std::string_view(R"({"email":"bo@x.test"})"), Base64::UrlSafe), "bo@x.test"},
        {make_jwt(R"({"email":7})"), std::nullopt},
        {make_jwt(R"({"sub":"u"})"), std::nullopt},
        {"nodots", std::nullopt},
        {"h.!!!.s", std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_session_token(access_token_name, c.token));
        EXPECT_EQ(email_from_access_token(), c.email) << c.token;
    }
    // A padded payload gives the address, but such a token is never used for requests.
    std::string padded = "h." + base64_encode(std::string_view(R"({"email":"bo@x.test","exp":9999999999})"), Base64::UrlSafe);
    ASSERT_NE(padded.find('='), std::string::npos);
    ASSERT_TRUE(write_session_token(access_token_name, padded));
    EXPECT_EQ(email_from_access_token(), "bo@x.test");
    EXPECT_FALSE(stored_access_token());
}

// A language in the preferences wins, and an empty one means no language even over the
// organisation's; with none there the organisation's language is used, empty giving nothing. An
// off reason appears only when dictation is off with a non-empty reason.
TEST_F(SessionTokens, DictationLanguageAndOffReason) {
    struct Case {
        std::optional<std::string> pref;
        std::optional<std::optional<std::string>> org;  // outer none: no Config at all
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"en", std::nullopt, "en"},
        {"en", std::optional<std::string>("de"), "en"},
        {"", std::optional<std::string>("de"), std::nullopt},  // present but empty: no language
        {std::nullopt, std::optional<std::string>("de"), "de"},
        {std::nullopt, std::optional<std::string>(""), std::nullopt},
        {std::nullopt, std::optional<std::string>(), std::nullopt},
    };
    for (const auto& c : cases) {
        lock_prefs().value = default_prefs();
        lock_prefs().value->language = c.pref;
        auto guard = lock_assist_config();
        guard.slot.config.reset();
        if (c.org) {
            guard.slot.config = Config{};
            guard.slot.config->language = *c.org;
        }
        // Unlocked before asking, as dictation_language reads this same config.
        guard.lock.unlock();
        EXPECT_EQ(dictation_language(), c.want);
    }

    // The last table case left a Config in place, so the dereferences below are valid; its default
    // dictation gives no reason.
    EXPECT_FALSE(dictation_off_reason());
    lock_assist_config().slot.config->dictation = {false, ""};
    EXPECT_FALSE(dictation_off_reason());
    lock_assist_config().slot.config->dictation = {false, "Paused by your admin"};
    EXPECT_EQ(dictation_off_reason(), "Paused by your admin");
    lock_assist_config().slot.config->dictation = {true, "ignored"};
    EXPECT_FALSE(dictation_off_reason());
}
