/*
 * Checks how the sign-in URL is built: the PKCE challenge for a known verifier, the fresh random
 * values from new_pkce and its failure when the random source fails, the exact URL for fixed
 * inputs with its escaping, and how the computer name falls back through the environment.
 */
#include "account/sign_in_url.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/url.hpp"
#include "platform/sim/sim_system.hpp"

namespace vexo {
namespace {

TEST(SignInUrl, PkceChallengeMatchesTheRfcVector) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInUrl, NewPkceIsFreshAndUrlSafe) {
    // Two calls must differ. Each value is checked against a fixed length and the URL-safe
    // alphabet without padding, and the challenge must be derived from the verifier.
    auto a = new_pkce().value(), b = new_pkce().value();
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.state, b.state);
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 22u);
    EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
    for (const auto& text : {a.verifier, a.challenge, a.state})
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << text;
}

TEST(SignInUrl, NewPkceFailsWhenTheRandomSourceDoes) {
    struct Broken : RandomSource {
        Result<void> fill(std::span<std::uint8_t>) override { return fail("no entropy"); }
    } broken;
    // The broken source replaces the random source for the whole process. It is removed before the
    // first ASSERT, which could otherwise return early and leave it in place for later tests.
    set_random_source(&broken);
    auto got = new_pkce();
    set_random_source(nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no entropy");
}

TEST(SignInUrl, ExactUrlForFixedInputs) {
    // The extra trailing slash of the origin is dropped and the redirect URI is percent-escaped.
    // The state's '~', '.' and '_' pass through unescaped, a space becomes %20, and device_id is
    // derived from the device name.
    EXPECT_EQ(sign_in_url("https://www.vexo.test//", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "st~a.te_1", "DESK 1"),
              "https://www.vexo.test/login?deviceLogin=true&prompt=none&client_id=vexo-dictation"
              "&redirect_uri=vexo-dictation%3A%2F%2Fauth%2Fcallback"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
              "&state=st~a.te_1&device_id=vdict_adefa9db28daec3e&device_name=DESK%201");
    // Every byte of a multi-byte character is escaped, in upper-case hex.
    auto url = sign_in_url("https://www.vexo.test", "c", "s", "Büro/PC");
    EXPECT_NE(url.find("&device_name=B%C3%BCro%2FPC"), std::string::npos) << url;
    // The device id keeps its fixed length for any name.
    EXPECT_EQ(device_id("Büro/PC").size(), 22u);
}

TEST(SignInUrl, ComputerNameFallsBackThroughHostnameToTheProductName) {
    struct Case {
        std::optional<std::string> computername;
        std::optional<std::string> hostname;
        std::string want;
    };
    // A two-byte value that the table below shows computer_name rejects.
    const std::string not_unicode("\xc3\x28", 2);
    const Case cases[] = {
        {"DESK 1", "host", "DESK 1"},
        {"", "host", ""},  // set counts, even empty
        {std::nullopt, "host", "host"},
        {not_unicode, "host", "host"},
        {not_unicode, not_unicode, "Vorlo"},
        {std::nullopt, std::nullopt, "Vorlo"},
    };
    // Each row uses a fresh SimSystem, so the environment of one row never reaches another.
    for (const auto& c : cases) {
        platform::sim::SimSystem system;
        system.set_env("COMPUTERNAME", c.computername);
        system.set_env("HOSTNAME", c.hostname);
        EXPECT_EQ(computer_name(system), c.want);
    }
}

}  // namespace
}  // namespace vexo
