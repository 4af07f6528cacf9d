#pragma once
// The application's configuration, fixed at build time: identity, version, the policy sent with
// every page, bundle facts and the settings of the deep-link and updater facilities.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vexo {

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    // {"deep-link": {"desktop": {"schemes": [...]}}, "updater": {"endpoints", "pubkey", "windows"}}
    Json plugins;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH", each a number without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

AppConfig make_app_config();
PackageInfo make_package_info();

// The plugin settings as compact JSON text, keys in their fixed order.
std::string plugin_settings_text(const AppConfig& config);

// Readers of the plugin settings.
std::vector<std::string> deep_link_schemes(const AppConfig& config);
std::vector<std::string> updater_endpoints(const AppConfig& config);
std::string updater_pubkey(const AppConfig& config);

// The updater's key setting made from a minisign public-key file: its standard padded base64.
std::string update_key_setting(std::string_view key_file);
// The updater's key: the setting of the public-key file compiled in (keys/update.pub).
std::string update_public_key();

}  // namespace vexo
