// Build-time generator of the page asset table: walks web/, compresses every file as one Brotli
// stream (quality 11), computes the hash sources of the scripts and writes the table as C++ source,
// plus a JSON manifest (keys, page policies, the guard script) that the browser tests serve the
// pages by. The page-call rules come from the program itself (tools/page_rules).
//
//   vexo-embed-assets <web folder> <output .cpp> <output manifest .json>
//
// It refuses (exit 1) a file set other than the expected one and an inline script in a page: the
// pages' policy allows scripts only from our own files.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "context/csp.hpp"
#include "context/page_guard.hpp"
#include "surfaces/tray_script.hpp"

namespace fs = std::filesystem;

namespace {

using vexo::Result;
using vexo::fail;

// Every file of web/, in the order the table stores them.
constexpr std::array<std::string_view, 25> expected_keys = {
    "/settings.html",
    "/honey.css",
    "/dictation.css",
    "/dictation.html",
    "/fx.css",
    "/design-tokens.css",
    "/fx.html",
    "/fonts/Geist-Variable.woff2",
    "/fonts/Figtree-Variable.woff2",
    "/tray.html",
    "/mark-on-dark.svg",
    "/settings.js",
    "/fonts/GeistMono-Variable.woff2",
    "/chime.js",
    "/tray.css",
    "/fx-ghost.css",
    "/mark.svg",
    "/tray.js",
    "/fonts/BricolageGrotesque-Variable.woff2",
    "/dictation.js",
    "/settings.css",
    "/fx-ghost.js",
    "/fx.js",
    "/bridge.js",
    "/fonts/OFL.txt",
};

// The script hashes are stored in this order.
constexpr std::array<std::string_view, 7> script_keys = {
    "/fx-ghost.js", "/settings.js", "/dictation.js", "/chime.js", "/fx.js", "/tray.js", "/bridge.js",
};

// A script of web/ without its hash would be refused by every page's policy.
constexpr bool every_script_hashed() {
    std::size_t scripts = 0;
    for (const std::string_view key : expected_keys) {
        if (!key.ends_with(".js")) continue;
        ++scripts;
        if (std::ranges::find(script_keys, key) == script_keys.end()) return false;
    }
    return scripts == script_keys.size();
}
static_assert(every_script_hashed(), "every script of web/ is in script_keys, once");

constexpr std::array<std::string_view, 4> page_keys = {
    "/dictation.html", "/fx.html", "/settings.html", "/tray.html",
};

struct Asset {
    std::string key;
    std::string bytes;
    std::string compressed;
};

Result<void> check_file_set(const fs::path& web) {
    std::set<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(web, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory()) continue;
        found.insert("/" + it->path().lexically_relative(web).generic_string());
    }
    if (error) return fail("cannot list " + web.string() + ": " + error.message());
    const std::set<std::string> expected(expected_keys.begin(), expected_keys.end());
    std::string problems;
    for (const std::string& key : found) {
        if (!expected.contains(key)) problems += "\n  unexpected file: " + key;
    }
    for (const std::string& key : expected) {
        if (!found.contains(key)) problems += "\n  missing file: " + key;
    }
    if (!problems.empty()) return fail("the front-end folder does not hold the expected files:" + problems);
    return {};
}

bool name_char(char c) {
    return !std::isspace(static_cast<unsigned char>(c)) && c != '/' && c != '>' && c != '=' && c != '"' &&
           c != '\'';
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Every script element of a page must load a file: an inline script would need its own hash in
// the policy, and the pages carry none.
Result<void> check_page_scripts(std::string_view key, std::string_view html) {
    const std::string text = lower(html);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('<', at);
        if (open == std::string::npos) break;
        if (text.compare(open, 4, "<!--") == 0) {
            const std::size_t close = text.find("-->", open + 4);
            if (close == std::string::npos) break;
            at = close + 3;
            continue;
        }
        at = open + 1;
        if (text.compare(open, 7, "<script") != 0 || open + 7 >= text.size() || name_char(text[open + 7])) continue;
        // Read the attributes up to the end of the start tag.
        std::size_t i = open + 7;
        bool has_src = false;
        while (i < text.size() && text[i] != '>') {
            if (!name_char(text[i])) {
                ++i;
                continue;
            }
            const std::size_t name_start = i;
            while (i < text.size() && name_char(text[i])) ++i;
            const std::string_view name = std::string_view(text).substr(name_start, i - name_start);
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (i < text.size() && text[i] == '=') {
                ++i;
                while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
                if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                    const std::size_t close = text.find(text[i], i + 1);
                    i = close == std::string::npos ? text.size() : close + 1;
                } else {
                    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '>') ++i;
                }
            }
            if (name == "src") has_src = true;
        }
        if (!has_src) {
            const auto line = 1 + std::count(html.begin(), html.begin() + static_cast<std::ptrdiff_t>(open), '\n');
            return fail(std::string(key) + " line " + std::to_string(line) + ": an inline script (a script element without src)");
        }
        at = i;
    }
    return {};
}

Result<std::string> compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        return fail("Brotli refused to compress");
    }
    out.resize(size);
    return out;
}

// A C++ string literal holding exactly these bytes.
std::string cpp_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7F && c != '?') {
            out += c;
        } else {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", u);
            out += octal;
        }
    }
    return out + "\"";
}

std::string generate_source(const std::vector<Asset>& assets, const std::vector<std::string>& hashes) {
    std::string out;
    out += "// Generated by tools/embed_assets from web/. Do not edit.\n";
    out += "#include \"context/page_assets.hpp\"\n\nnamespace vexo {\nnamespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out += "// " + assets[i].key + "\n";
        out += "constexpr std::uint8_t asset_" + std::to_string(i) + "[] = {";
        const std::string& data = assets[i].compressed;
        for (std::size_t j = 0; j < data.size(); ++j) {
            if (j % 24 == 0) out += "\n    ";
            out += std::to_string(static_cast<unsigned char>(data[j]));
            out += ',';
        }
        out += "\n};\n\n";
    }
    out += "constexpr AssetEntry entries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const std::string n = std::to_string(i);
        out += "    {" + cpp_literal(assets[i].key) + ", {asset_" + n + ", sizeof asset_" + n + "}, " +
               std::to_string(assets[i].bytes.size()) + "},\n";
    }
    out += "};\n\nconstexpr std::string_view script_hashes[] = {\n";
    for (const std::string& hash : hashes) out += "    " + cpp_literal(hash) + ",\n";
    out += "};\n\n";
    // No page carries inline script (the generator refuses one), so every list is empty.
    out += "constexpr PageScriptHashes inline_hashes[] = {\n";
    for (const std::string_view page : page_keys) out += "    {" + cpp_literal(page) + ", {}},\n";
    out += "};\n\n}  // namespace\n\n";
    out += "const AssetTable& embedded_asset_table() {\n";
    out += "    static constexpr AssetTable table{entries, script_hashes, inline_hashes};\n";
    out += "    return table;\n}\n\n}  // namespace vexo\n";
    return out;
}

std::string generate_manifest(const std::vector<Asset>& assets, const std::vector<std::string>& hashes) {
    vexo::Json manifest = vexo::Json::object();
    manifest["keys"] = vexo::Json::array();
    for (const Asset& asset : assets) manifest["keys"].push_back(asset.key);
    manifest["scriptHashes"] = hashes;
    std::vector<std::string_view> views(hashes.begin(), hashes.end());
    manifest["policies"] = vexo::Json::object();
    for (const std::string_view page : page_keys) manifest["policies"][std::string(page)] = vexo::page_policy(views, {});
    manifest["guard"] = std::string(vexo::page_guard_script);
    manifest["trayShown"] = std::string(vexo::surfaces::tray_shown_script_text);
    return vexo::json_pretty(manifest) + "\n";
}

Result<void> run(const fs::path& web, const fs::path& source_out, const fs::path& manifest_out) {
    if (auto checked = check_file_set(web); !checked) return checked;
    std::vector<Asset> assets;
    for (const std::string_view key : expected_keys) {
        Asset asset{std::string(key), {}, {}};
        auto bytes = vexo::read_whole(web / fs::path(key.substr(1)));
        if (!bytes) return fail("cannot read " + asset.key + ": " + bytes.error());
        asset.bytes = std::move(*bytes);
        if (key.ends_with(".html")) {
            if (auto checked = check_page_scripts(key, asset.bytes); !checked) return checked;
        }
        auto compressed = compress(asset.bytes);
        if (!compressed) return fail(asset.key + ": " + compressed.error());
        asset.compressed = std::move(*compressed);
        assets.push_back(std::move(asset));
    }
    std::vector<std::string> hashes;
    for (const std::string_view key : script_keys) {
        const auto it = std::ranges::find(assets, key, &Asset::key);
        hashes.push_back(vexo::script_hash(it->bytes));
    }
    if (auto written = vexo::write_whole(source_out, generate_source(assets, hashes)); !written) return written;
    return vexo::write_whole(manifest_out, generate_manifest(assets, hashes));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vexo-embed-assets <web folder> <output .cpp> <output manifest .json>\n");
        return 2;
    }
    if (auto done = run(argv[1], argv[2], argv[3]); !done) {
        std::fprintf(stderr, "embed_assets: %s\n", done.error().c_str());
        return 1;
    }
    return 0;
}
