/*
 * Checks the application context: the fixed app configuration and its plugin-settings JSON, the
 * embedded minisign update key, package metadata and version parsing, conversion of a BGRA
 * colour-plus-mask icon to RGBA, loading the default window icon at the size the system reports,
 * and building the whole context on its own thread. A simulated system takes the platform's place:
 * tests set its icon metrics and owned icon, then read back the size that was requested. The last
 * tests build the context from the program router's page commands and check that the shell
 * configuration serves pages with their policy and refuses calls.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include "app/router.hpp"
#include "base/crypto.hpp"
#include "platform/sim/sim_system.hpp"

namespace vexo {
namespace {

TEST(AppConfig, PluginSettingsTextKeepsItsKeyOrder) {
    auto config = make_app_config();
    auto key = update_public_key();
    // The expected text is compact, with no spaces, and its keys come in sorted order at each
    // level. The feed address is joined in by string-literal concatenation of the VEXO_UPDATE_FEED
    // macro, and the key by std::string concatenation.
    EXPECT_EQ(plugin_settings_text(config),
              "{\"deep-link\":{\"desktop\":{\"schemes\":[\"vexo-dictation\"]}},\"updater\":{\"endpoints\":[\"" VEXO_UPDATE_FEED
              "\"],\"pubkey\":\"" + key + "\",\"windows\":{\"installMode\":\"passive\"}}}");
    EXPECT_EQ(deep_link_schemes(config), std::vector<std::string>{"vexo-dictation"});
    EXPECT_EQ(updater_endpoints(config), std::vector<std::string>{VEXO_UPDATE_FEED});
    EXPECT_EQ(updater_pubkey(config), key);
    EXPECT_EQ(config.identifier, "ai.vexo.dictation");
    EXPECT_EQ(config.version, "1.0.5");
    EXPECT_EQ(config.bundle_icons.size(), 5u);
}

TEST(AppConfig, UpdateKeyIsTheBase64OfAMinisignPublicKeyFile) {
    auto key = update_public_key();
    // A key line of 42 raw bytes is 56 base64 characters; the rest of the 152 characters carries
    // the comment line and newlines.
    EXPECT_EQ(key.size(), 152u);
    auto file = base64_decode(key, Base64::Standard).value();
    std::string text(file.begin(), file.end());
    auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    // rfind with start position 0 can only match at the front, so this is a starts-with test.
    EXPECT_EQ(text.rfind("untrusted comment: minisign public key ", 0), 0u);
    auto line = text.substr(newline + 1);
    // Drops one trailing newline so only the key's base64 is decoded.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    auto raw = base64_decode(line, Base64::Standard).value();
    ASSERT_EQ(raw.size(), 2u + 8u + 32u);  // "Ed", key id, Ed25519 key
    EXPECT_EQ(raw[0], 'E');
    EXPECT_EQ(raw[1], 'd');
    // The comment names the key id (little-endian bytes written as upper-case hex, last first).
    std::string id;
    static constexpr char hex[] = "0123456789ABCDEF";
    // Reads the eight key-id bytes raw[2..9] from last to first. For example, bytes 01 02 03 04 05
    // 06 07 08 produce "0807060504030201".
    for (int i = 9; i >= 2; --i) {
        id += hex[raw[i] >> 4];
        id += hex[raw[i] & 0xF];
    }
    EXPECT_EQ(text.substr(0, newline), "untrusted comment: minisign public key " + id);
}

TEST(AppConfig, PackageInfoAndVersions) {
    auto info = make_package_info();
    EXPECT_EQ(info.name, "Vorlo");
    EXPECT_EQ(info.version, (SemVer{1, 0, 5}));
    EXPECT_EQ(info.description.size(), 63u);
    EXPECT_EQ(info.crate_name, "vexo-dictation");
    EXPECT_TRUE(info.authors.empty());
    // Each is rejected: too few or too many parts, a leading zero, an empty part, a non-digit, an
    // empty string and a hyphen with nothing after it.
    for (const char* bad : {"1.0", "1.0.5.0", "01.0.5", "1..5", "1.0.x", "", "1.0.5-"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    EXPECT_EQ(parse_semver("10.20.30").value(), (SemVer{10, 20, 30}));
}

// Two pixels in blue-green-red-alpha order with caller-chosen alphas; the mask gives the first
// pixel zeros and the second pixel non-zero bytes, so the mask can be told apart from the colour
// alpha.
platform::IconBitmaps icon_2x1(std::uint8_t alpha0, std::uint8_t alpha1) {
    platform::IconBitmaps icon;
    icon.size = {2, 1};
    icon.color = std::vector<std::uint8_t>{1, 2, 3, alpha0, 4, 5, 6, alpha1};  // blue, green, red, alpha
    icon.mask = {0, 0, 0, 0, 255, 255, 255, 0};
    return icon;
}

TEST(AppContext, IconConversion) {
    // Alpha present: colour bytes reordered, alpha kept, mask ignored.
    auto kept = icon_to_rgba(icon_2x1(128, 0)).value();
    // Blue 1 and red 3 swap places: 1,2,3 becomes 3,2,1 in each pixel.
    EXPECT_EQ(kept.pixels, (std::vector<std::uint8_t>{3, 2, 1, 128, 6, 5, 4, 0}));
    // No alpha at all: opaque where the mask is 0, transparent elsewhere.
    auto masked = icon_to_rgba(icon_2x1(0, 0)).value();
    // Both alphas are 0, so the mask decides: pixel 0 (mask 0) becomes 255, pixel 1 (mask 255)
    // becomes 0.
    EXPECT_EQ(masked.pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));
    auto mono = icon_2x1(0, 0);
    mono.color.reset();
    EXPECT_EQ(icon_to_rgba(mono).error(), "monochrome icons are not supported (HRESULT 0x80070032)");
}

TEST(AppContext, DefaultIconAtTheSystemSizeOrNone) {
    platform::sim::SimSystem system;
    // With metrics 0 and -1 the request falls back to 32 by 32, as the next check shows.
    system.set_icon_metrics(0, -1);
    EXPECT_EQ(load_default_window_icon(system), std::nullopt);  // no icon resource
    EXPECT_EQ(system.last_icon_request(), (platform::Size{32, 32}));

    auto icon = icon_2x1(255, 255);
    system.set_own_icon(default_icon_resource, icon);
    system.set_icon_metrics(48, 48);
    // The icon comes back at its own 2 by 1 size, though 48 by 48 was requested.
    auto loaded = load_default_window_icon(system);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->width, 2u);
    EXPECT_EQ(system.last_icon_request(), (platform::Size{48, 48}));

    icon.color.reset();
    system.set_own_icon(default_icon_resource, icon);
    // A monochrome icon gives no icon here rather than the error that icon_to_rgba returns.
    EXPECT_EQ(load_default_window_icon(system), std::nullopt);
}

TEST(AppContext, BuiltOnAnEightMebibyteThreadTheSameEveryTime) {
    platform::sim::SimSystem system;
    std::optional<AppContext> first;
    std::size_t stack = 0;
    auto thread = system.spawn_thread("vexo-context", context_stack_bytes, [&] {
        pthread_attr_t attr;
        // Reads the real stack size of the spawned thread, so the check sees what the platform
        // gave, not only what was asked.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        first = build_app_context(system, ProgramRouter::create().value()->page_commands());
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE((*thread)->join());
    // 8 * 1024 * 1024 is 8,388,608 bytes.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    ASSERT_TRUE(first);
    // A second build on the test's own thread must give the same settings text as the first.
    auto second = build_app_context(system, ProgramRouter::create().value()->page_commands());
    EXPECT_EQ(plugin_settings_text(first->config), plugin_settings_text(second.config));
    auto shell = shell_config(second);
    EXPECT_EQ(shell.identifier, "ai.vexo.dictation");
    EXPECT_EQ(shell.deep_link_schemes, std::vector<std::string>{"vexo-dictation"});
    EXPECT_EQ(shell.updater_pubkey.size(), 152u);
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

TEST(AppContext, ShellServesPagesWithTheirPolicyAndChecksCalls) {
    platform::sim::SimSystem system;
    auto context = build_app_context(system, ProgramRouter::create().value()->page_commands());
    EXPECT_FALSE(context.config.content_security_policy.empty());
    auto shell = shell_config(context);
    // Asset paths are accepted with or without a leading slash.
    auto page = shell.asset("dictation.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_NE(page->content_security_policy.find("script-src"), std::string::npos);
    auto script = shell.asset("/dictation.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mime_type, "text/javascript");
    EXPECT_TRUE(script->content_security_policy.empty());
    EXPECT_FALSE(shell.asset("/missing.html"));

    // Arguments are command, arguments, window label and whether the page is ours; no value means
    // the call is allowed.
    EXPECT_EQ(shell.refuse_call({"tray_state", Json::object(), "tray", true}), std::nullopt);
    EXPECT_TRUE(shell.refuse_call({"tray_state", Json::object(), "tray", false}));  // not our page
    EXPECT_TRUE(shell.refuse_call({"no_such_command", Json::object(), "tray", true}));
}

}  // namespace
}  // namespace vexo
