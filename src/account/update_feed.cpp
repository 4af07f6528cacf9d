/*
 * Reads the update feed's JSON and the semantic versions it names. read_feed needs a version that
 * parse_version accepts, taken from `version` or else from `name`. It then checks the optional
 * notes and pub_date, and takes url and signature from this build's platforms entry, from the
 * fallback entry, or from the top level. compare_versions orders parsed versions by their core
 * numbers and then by their pre-release identifiers, ignoring build metadata.
 */
#include "account/update_feed.hpp"

#include <charconv>

#include "base/json.hpp"

namespace vexo {
namespace {

// An empty string does not count as digits, so an empty identifier is never numeric.
bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == std::string_view::npos;
}

// Rejects leading zeros: "07" fails while "0" passes. Values beyond 64 bits also fail, because
// from_chars reports them as an error.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Always returns at least one part, and empty parts are kept. For example, "1..2" gives "1", ""
// and "2", and "" gives a single empty part, which the callers' checks then reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// An absent key gives an empty optional, but a key that is present must hold a text or the read
// fails.
Result<std::optional<std::string>> optional_text(const Json& feed, const char* key) {
    if (!feed.contains(key)) return std::optional<std::string>();
    auto text = json_text(feed[key]);
    if (!text) return fail(std::string("the feed's `") + key + "` is not a text");
    return std::optional<std::string>(std::move(*text));
}

Result<std::string> required_text(const Json& object, const char* key, std::string_view where) {
    if (!object.contains(key)) return fail(std::string(where) + " has no `" + key + "`");
    auto text = json_text(object[key]);
    if (!text) return fail(std::string(where) + "'s `" + key + "` is not a text");
    return std::move(*text);
}

}  // namespace

// Strips the build metadata after the first "+", then the pre-release after the first "-" of what
// remains, and then needs exactly three numeric core parts. For example, "1.2.3-rc.1+b5" gives
// core 1, 2, 3, pre-release "rc" and "1", and build "b5".
Result<Version> parse_version(std::string_view text) {
    auto bad = [&] { return fail("not a semantic version: " + std::string(text)); };
    Version v;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!is_identifier(id)) return bad();
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            // An all-digit identifier must also pass numeric_part, so "01" is refused while "0a1"
            // passes as alphanumeric.
            if (!is_identifier(id) || (is_digits(id) && !numeric_part(id))) return bad();
            v.pre_release.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return bad();
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = numeric_part(core[i]);
        if (!n) return bad();
        *parts[i] = *n;
    }
    return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release comes after its own pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Compares only the identifiers both versions share, position by position.
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        auto nx = numeric_part(x);
        auto ny = numeric_part(y);
        if (nx && ny) {
            if (auto c = *nx <=> *ny; c != 0) return c;
        } else if (nx || ny) {
            // Numeric identifiers come before alphanumeric ones.
            return nx ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher: "alpha" comes before
    // "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

// Checks the shape only. Digits must sit where the format puts them, but their ranges are not
// checked, so month 13 passes.
bool is_rfc3339(std::string_view t) {
    auto digits = [&](std::size_t at, std::size_t n) { return t.size() >= at + n && is_digits(t.substr(at, n)); };
    // Requiring more than 19 characters makes reading t[19] valid and leaves at least one
    // character for the zone.
    if (!(digits(0, 4) && t.size() > 19 && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) &&
          (t[10] == 'T' || t[10] == 't' || t[10] == ' ') && digits(11, 2) && t[13] == ':' && digits(14, 2) &&
          t[16] == ':' && digits(17, 2)))
        return false;
    std::size_t at = 19;
    // A fraction needs at least one digit after the dot.
    if (t[at] == '.') {
        std::size_t end = at + 1;
        while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
        if (end == at + 1) return false;
        at = end;
    }
    std::string_view zone = t.substr(at);
    if (zone == "Z" || zone == "z") return true;
    // An offset must be exactly a sign, two digits, a colon and two digits, with nothing after.
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && is_digits(zone.substr(1, 2)) && zone[3] == ':' &&
           is_digits(zone.substr(4, 2));
}

Result<FeedRelease> read_feed(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return fail("the feed is not JSON: " + parsed.error());
    const Json& feed = *parsed;
    if (!feed.is_object()) return fail("the feed is not a JSON object");

    FeedRelease out;
    // `version` wins when both keys are present; `name` is read only when `version` is absent.
    const char* version_key = feed.contains("version") ? "version" : "name";
    auto version_text = required_text(feed, version_key, "the feed");
    // Without either key the message says no version is named, instead of reporting the fallback
    // key as missing.
    if (!version_text) return fail(feed.contains("version") ? version_text.error() : "the feed names no version");
    auto version = parse_version(*version_text);
    if (!version) return fail("the feed's version: " + version.error());
    out.version_text = std::move(*version_text);
    out.version = std::move(*version);

    auto notes = optional_text(feed, "notes");
    if (!notes) return fail(notes.error());
    out.notes = std::move(*notes);
    auto date = optional_text(feed, "pub_date");
    if (!date) return fail(date.error());
    if (*date && !is_rfc3339(**date)) return fail("the feed's `pub_date` is not an RFC 3339 date and time");
    out.pub_date = std::move(*date);

    // Without `platforms`, url and signature are read from the top-level object.
    const Json* entry = &feed;
    std::string where = "the feed";
    if (feed.contains("platforms")) {
        const Json& platforms = feed["platforms"];
        if (!platforms.is_object()) return fail("the feed's `platforms` is not an object");
        // The full key is tried first, then the fallback: on Windows, for example,
        // "windows-x86_64-nsis" and then "windows-x86_64".
        std::string key(update_platform_key);
        if (!platforms.contains(key)) key = update_platform_fallback;
        if (!platforms.contains(key))
            return fail("the feed has no package for " + std::string(update_platform_key) + " or " +
                        std::string(update_platform_fallback));
        entry = &platforms[key];
        where = "the feed's " + key + " entry";
        if (!entry->is_object()) return fail(where + " is not an object");
    }
    auto url = required_text(*entry, "url", where);
    if (!url) return fail(url.error());
    auto signature = required_text(*entry, "signature", where);
    if (!signature) return fail(signature.error());
    out.url = std::move(*url);
    out.signature = std::move(*signature);
    return out;
}

}  // namespace vexo
