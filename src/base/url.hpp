#pragma once
// Absolute URLs parsed with Boost.URL: scheme, host, port, origin and the normalised form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vexo {

struct Url {
    std::string scheme;    // lower case
    std::string host;      // empty for URLs without an authority
    std::optional<std::uint16_t> port;  // as written; none when the URL names no port
    std::string path;
    std::optional<std::string> query;   // encoded, without "?"
    std::optional<std::string> fragment;
    std::string normalized;  // the whole URL in normalised form
};

// An absolute URL; the error text comes from the parser.
Result<Url> parse_url(std::string_view text);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The port in effect: the written one, else the scheme's default.
std::optional<std::uint16_t> effective_port(const Url& url);

// The serialised origin: scheme "://" host, then ":" port only when it differs from the default;
// "null" for URLs whose origin is opaque (schemes without a tuple origin).
std::string url_origin(const Url& url);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);
// Decodes %XX escapes (and "+" as a space when asked); none for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// The value of the first pair of a form-encoded query ("a=1&b=2", without "?") whose decoded name
// is `name`, decoded ("+" is a space; a malformed escape stands as written); "" for a bare name;
// none when no pair has that name.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace vexo
