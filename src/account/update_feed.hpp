#pragma once
// The update feed as the update host serves it, and the semantic versions it announces.
//
// The feed is one JSON object: `version` (`name` accepted in its place), optional `notes` and
// `pub_date` (RFC 3339), and either `platforms` (platform key -> {`url`, `signature`}) or `url` and
// `signature` at the top level.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vexo {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build
// metadata after "+".
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;

    friend bool operator==(const Version&, const Version&) = default;
};

Result<Version> parse_version(std::string_view text);
// Precedence: build metadata is ignored; a pre-release comes before its release.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// What this build of the program installs: its system, processor and installer type, which name
// its entry in the feed's `platforms` (the full key, then the fallback without the installer type)
// and fill the endpoint's placeholders; and the name its verified package is kept under.
struct UpdateTarget {
    std::string_view os;
    std::string_view arch;
    std::string_view bundle_type;
    std::string_view key;
    std::string_view fallback;
    std::string_view package_name;
};
#ifdef _WIN32
inline constexpr UpdateTarget update_target{"windows", "x86_64", "nsis", "windows-x86_64-nsis", "windows-x86_64",
                                            "vexo-dictation-setup.exe"};
#else
// The Linux desktop installs a Debian package through the system's package installer.
inline constexpr UpdateTarget update_target{"linux", "x86_64", "deb", "linux-x86_64-deb", "linux-x86_64",
                                            "vexo-dictation-update.deb"};
#endif
inline constexpr std::string_view update_platform_key = update_target.key;
inline constexpr std::string_view update_platform_fallback = update_target.fallback;

struct FeedRelease {
    std::string version_text;
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the package's download URL
    std::string signature;  // standard base64 of a minisign signature file
};

// Reads a feed answer body; the error names what is wrong with it.
Result<FeedRelease> read_feed(std::string_view body);

// "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z" or an offset.
bool is_rfc3339(std::string_view text);

}  // namespace vexo
