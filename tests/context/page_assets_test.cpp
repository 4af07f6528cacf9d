/*
 * Checks the embedded page assets against the source web folder: how lookups read paths, a
 * byte-for-byte round trip of every asset, the order and values of the seven script hashes,
 * per-page inline script lists, the base content security policy and how a page policy appends
 * script-src hashes, and refusal of compressed streams that do not decode to their recorded size.
 * PageAssets built with no arguments reads the built-in table; the last test gives it a hand-made
 * AssetTable of Brotli streams. script_hash turns CRLF into LF before hashing, so its result can
 * differ from a hash of the raw bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <brotli/encode.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "context/csp.hpp"
#include "context/page_assets.hpp"
#include "support/test_paths.hpp"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

fs::path web_folder() { return testsupport::source_dir() / "web"; }

// Drops the key's leading slash so the rest joins under the web folder.
std::string web_file(std::string_view key) { return read_whole(web_folder() / fs::path(key.substr(1))).value(); }

}  // namespace

TEST(PageAssets, PagePathsMapToTheirFile) {
    const PageAssets assets;
    const std::string settings = web_file("/settings.html");
    // A missing leading slash is accepted, and a query or fragment is ignored.
    for (const char* path : {"/settings.html", "settings.html", "settings.html#general", "settings.html?x",
                             "/settings.html?x=1#keys"}) {
        const auto got = assets.get(path);
        ASSERT_TRUE(got.has_value()) << path;
        EXPECT_EQ(*got, settings) << path;
    }
    // Exact match only: a different case, a doubled slash, a dot segment, a trailing slash or a
    // partial extension all miss, and contains agrees with get.
    for (const char* path : {"/nothing.html", "", "/", "#", "settings.htm", "/Settings.html", "//settings.html",
                             "/fonts/../settings.html", "/settings.html/"}) {
        EXPECT_FALSE(assets.get(path).has_value()) << path;
        EXPECT_FALSE(assets.contains(path)) << path;
    }
}

TEST(PageAssets, EveryAssetRoundTripsAgainstTheFrontEndFolder) {
    const PageAssets assets;
    const auto keys = assets.keys();
    ASSERT_EQ(keys.size(), 25u);
    // The table order is not sorted: /settings.html comes first though /fonts/OFL.txt sorts before
    // it.
    EXPECT_EQ(keys.front(), "/settings.html");
    EXPECT_EQ(keys.back(), "/fonts/OFL.txt");

    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(web_folder())) {
        // generic_string gives forward slashes, so the keys compare the same on every platform;
        // comparing the sets catches extra files and missing ones alike.
        if (entry.is_regular_file()) on_disk.insert("/" + entry.path().lexically_relative(web_folder()).generic_string());
    }
    EXPECT_EQ(on_disk, std::set<std::string>(keys.begin(), keys.end()));

    for (const std::string_view key : keys) {
        const auto got = assets.get(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_TRUE(*got == web_file(key)) << key << " differs from web/";
    }
}

TEST(PageAssets, ScriptHashesCoverTheSevenScriptsInTheirOrder) {
    const PageAssets assets;
    const char* scripts[] = {"/fx-ghost.js", "/settings.js", "/dictation.js", "/chime.js", "/fx.js", "/tray.js", "/bridge.js"};
    ASSERT_EQ(assets.script_hashes().size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(assets.script_hashes()[i], script_hash(web_file(scripts[i]))) << scripts[i];
        // Eight characters of "'sha256-", 44 base64 characters for 32 bytes and a closing quote
        // make 53.
        EXPECT_EQ(assets.script_hashes()[i].size(), 53u);
    }
    // The tray script has LF line ends only, the others CRLF: only those differ from a hash of
    // their raw bytes.
    const auto raw_hash = [](const std::string& text) {
        // Hashes the bytes unchanged, with no line-end normalisation.
        return "'sha256-" + base64_encode(sha256(std::string_view(text)), Base64::Standard) + "'";
    };
    const std::string tray = web_file("/tray.js");
    ASSERT_EQ(tray.find('\r'), std::string::npos);
    EXPECT_EQ(script_hash(tray), raw_hash(tray));
    const std::string settings = web_file("/settings.js");
    ASSERT_NE(settings.find("\r\n"), std::string::npos);
    EXPECT_NE(script_hash(settings), raw_hash(settings));
    std::string lf = settings;
    std::erase(lf, '\r');
    EXPECT_EQ(script_hash(settings), raw_hash(lf));
}

TEST(PageAssets, EveryPageHasAnEmptyInlineScriptList) {
    const PageAssets assets;
    // "tray.html" without a slash is looked up like the others.
    for (const char* page : {"/dictation.html", "/fx.html", "/settings.html", "tray.html"}) {
        const auto hashes = assets.inline_script_hashes(page);
        ASSERT_TRUE(hashes.has_value()) << page;
        EXPECT_TRUE(hashes->empty()) << page;
    }
    // Non-page assets give no list at all, not an empty one.
    EXPECT_FALSE(assets.inline_script_hashes("/tray.js").has_value());
    EXPECT_FALSE(assets.inline_script_hashes("/fonts/OFL.txt").has_value());
}

TEST(ScriptHash, LineEndsDoNotChangeTheHash) {
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash("a();\r\nb();\r\n"), script_hash("a();\nb();\n"));
    // Only CR followed by LF is a line end; a lone CR stays.
    EXPECT_NE(script_hash("a();\rb();"), script_hash("a();b();"));
    // "\r\r\n" becomes "\r\n" while "\r\n" becomes "\n", so the two still differ.
    EXPECT_NE(script_hash("\r\r\n"), script_hash("\r\n"));
    // "abc" is the standard test vector.
    EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(ContentSecurityPolicy, TextIsExact) {
    // The base policy has no script-src; page_policy adds it.
    EXPECT_EQ(content_security_policy,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
              "connect-src ipc: http://ipc.localhost");
    EXPECT_EQ(content_security_policy.size(), 130u);
}

TEST(ContentSecurityPolicy, PagePolicyKeepsSelfBesideTheScriptHashes) {
    const PageAssets assets;
    // The expected policy is the base, then "; script-src 'self'", then each hash in table order,
    // separated by spaces.
    std::string expected = std::string(content_security_policy) + "; script-src 'self'";
    for (const std::string_view hash : assets.script_hashes()) expected += " " + std::string(hash);
    // The fragment is dropped before the page is looked up.
    EXPECT_EQ(assets.policy_for("settings.html#general"), expected);

    const std::string_view scripts[] = {"'sha256-a'"};
    const std::string_view inline_ones[] = {"'sha256-b'", "'sha256-c'"};
    // Script hashes come before inline ones, each list in its given order.
    EXPECT_EQ(page_policy(scripts, inline_ones),
              std::string(content_security_policy) + "; script-src 'self' 'sha256-a' 'sha256-b' 'sha256-c'");
    EXPECT_EQ(page_policy({}, {}), std::string(content_security_policy) + "; script-src 'self'");
}

TEST(PageAssets, AStreamThatDoesNotDecodeToItsFileIsRefused) {
    const std::string text = "body { color: red; }\n";
    // Builds a real stream at quality 11 and window 22, then trims the buffer to the size actually
    // written.
    std::vector<std::uint8_t> good(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = good.size();
    ASSERT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, good.data()));
    good.resize(size);
    const std::vector<std::uint8_t> garbage = {0x1b, 0xff, 0xff, 0x00, 0x42};
    const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));

    // Each entry is a key, its compressed bytes and the size it must decode to; a size off by one
    // in either direction is refused just as garbage or a cut-off stream is.
    const AssetEntry entries[] = {
        {"/good.css", good, text.size()},
        {"/longer.css", good, text.size() - 1},
        {"/shorter.css", good, text.size() + 1},
        {"/garbage.css", garbage, 5},
        {"/truncated.css", truncated, text.size()},
    };
    // Has no script hashes and no inline lists, only the entries.
    const AssetTable table{entries, {}, {}};
    const PageAssets assets(table);
    EXPECT_EQ(assets.get("/good.css"), text);
    for (const char* key : {"/longer.css", "/shorter.css", "/garbage.css", "/truncated.css"}) {
        EXPECT_FALSE(assets.get(key).has_value()) << key;
    }
}
