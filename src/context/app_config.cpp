/*
 * Builds the application's fixed configuration and package facts from build-time constants, and
 * reads values back out of the plugin settings. make_app_config fills the identity fields and
 * assembles the deep-link and updater plugin objects, taking the updater key as base64 of the
 * compiled-in key file; make_package_info parses the same version constant into numbers. It leaves
 * the content-security policy empty, for build_app_context to fill. The readers walk the plugin
 * JSON by key and give an empty result, never an error, when a key is missing or holds the wrong
 * type.
 */
#include "context/app_config.hpp"

#include <charconv>

#include "base/crypto.hpp"
#include "context/update_key.hpp"

namespace vexo {

// A worked case, "1.2.3": the first piece is "1" and the rest becomes "2.3"; then "2" with rest
// "3"; the third piece is the whole rest. "1.2" fails on the second piece, which has no dot after
// it.
Result<SemVer> parse_semver(std::string_view text) {
    SemVer out;
    std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
    std::string_view rest = text;
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        std::string_view piece = i < 2 ? rest.substr(0, dot) : rest;
        // This refuses a missing dot before the third part, an empty part (as in "1..2"), or a
        // multi-digit part with a leading zero such as "01". A lone "0" passes, so "0.1.0" parses.
        if ((i < 2 && dot == std::string_view::npos) || piece.empty() || (piece.size() > 1 && piece[0] == '0'))
            return fail("not a version: " + std::string(text));
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
        if (ec != std::errc() || end != piece.data() + piece.size()) return fail("not a version: " + std::string(text));
        if (i < 2) rest.remove_prefix(dot + 1);
    }
    return out;
}

// The whole key file is encoded, not just the key inside it, using the standard alphabet with
// padding.
std::string update_key_setting(std::string_view key_file) { return base64_encode(key_file, Base64::Standard); }

std::string update_public_key() { return update_key_setting(generated::update_key_file); }

AppConfig make_app_config() {
    AppConfig config;
    config.product_name = "Vorlo";
    config.main_binary_name = "vexo-dictation";
    config.version = VEXO_VERSION;
    config.identifier = "ai.vexo.dictation";
    // The policy text comes with the embedded page assets.
    config.frontend_dist = "../src";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                           "icons/icon.ico"};
    Json deep_link = Json::object();
    deep_link["desktop"] = Json::object();
    deep_link["desktop"]["schemes"] = Json::array({"vexo-dictation"});
    Json updater = Json::object();
    // The updater has a single endpoint, the build-time feed address.
    updater["endpoints"] = Json::array({VEXO_UPDATE_FEED});
    updater["pubkey"] = update_public_key();
    updater["windows"] = Json::object();
    updater["windows"]["installMode"] = "passive";
    config.plugins = Json::object();
    config.plugins["deep-link"] = std::move(deep_link);
    config.plugins["updater"] = std::move(updater);
    return config;
}

PackageInfo make_package_info() {
    PackageInfo info;
    info.name = "Vorlo";
    // The version is a build-time constant: a text that does not parse is a build fault.
    info.version = parse_semver(VEXO_VERSION).value();
    info.description = "Vorlo: hold a key, speak, and the words are typed where you are";
    info.crate_name = "vexo-dictation";
    return info;
}

std::string plugin_settings_text(const AppConfig& config) { return json_compact(config.plugins); }

namespace {
// Any step that is not an object, or that lacks the key, gives an empty list, as does a final
// value that is not an array. Non-string items are skipped, so ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> texts_at(const Json& root, std::initializer_list<const char*> path) {
    const Json* at = &root;
    for (const char* key : path) {
        if (!at->is_object() || !at->contains(key)) return {};
        at = &(*at)[key];
    }
    std::vector<std::string> out;
    if (!at->is_array()) return out;
    for (const auto& v : *at)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}
}  // namespace

std::vector<std::string> deep_link_schemes(const AppConfig& config) {
    return texts_at(config.plugins, {"deep-link", "desktop", "schemes"});
}

std::vector<std::string> updater_endpoints(const AppConfig& config) {
    return texts_at(config.plugins, {"updater", "endpoints"});
}

// The result is an empty string when the updater object or its key is absent or the value is not a
// string. Unlike texts_at, it does not check that "updater" is an object.
std::string updater_pubkey(const AppConfig& config) {
    const Json& p = config.plugins;
    if (p.contains("updater") && p["updater"].contains("pubkey") && p["updater"]["pubkey"].is_string())
        return p["updater"]["pubkey"].get<std::string>();
    return {};
}

}  // namespace vexo
