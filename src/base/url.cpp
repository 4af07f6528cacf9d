#include "base/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace vexo {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Escapes of unreserved characters decoded, all others kept with upper-case digits. An escaped
// reserved character means something else than the plain one ("%26" inside a query value is not
// a new parameter, "%2F" is not a new path segment), so it is never decoded.
std::string tidy_escapes(std::string_view encoded) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        int high = i + 2 < encoded.size() && encoded[i] == '%' ? hex_value(encoded[i + 1]) : -1;
        int low = high >= 0 ? hex_value(encoded[i + 2]) : -1;
        if (low < 0) {
            out += encoded[i];
            continue;
        }
        auto byte = static_cast<unsigned char>(high * 16 + low);
        if (is_unreserved(byte)) {
            out += static_cast<char>(byte);
        } else {
            const char* digits = "0123456789ABCDEF";
            out += '%';
            out += digits[high];
            out += digits[low];
        }
        i += 2;
    }
    return out;
}

// "." and ".." segments resolved as a reference's path is.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            auto next = in.find('/', 1);
            if (next == std::string_view::npos) next = in.size();
            out += in.substr(0, next);
            in.remove_prefix(next);
        }
    }
    return out;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    // A URI with a scheme; unlike an "absolute-URI" it may carry a fragment.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(parsed.error().message());
    // After an authority the path is empty or starts with "/"; otherwise the normalised text would
    // run the path into the host ("https://bank.test:443evil.test/x").
    if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
        return fail("the path after the host does not start with \"/\"");
    boost::urls::url u(*parsed);
    // Boost.URL's own normalize() also decodes escaped reserved characters, which changes the URL.
    u.normalize_scheme();
    u.normalize_authority();
    auto path = remove_dot_segments(tidy_escapes(u.encoded_path()));
    if (path != u.encoded_path()) {
        // (set_encoded_path("/") writes "/./" in this Boost.URL version.)
        u.set_encoded_path(path == "/" ? "" : path);
        if (path == "/") u.set_path_absolute(true);
    }
    if (u.has_query()) u.set_encoded_query(tidy_escapes(u.encoded_query()));
    if (u.has_fragment()) u.set_encoded_fragment(tidy_escapes(u.encoded_fragment()));
    Url out;
    out.scheme = std::string(u.scheme());
    out.host = u.encoded_host().decode();
    if (u.has_port()) {
        // The parser takes any digits and wraps large numbers: check the range here.
        std::string_view digits = u.port();
        if (digits.empty()) {
            u.remove_port();
        } else {
            std::uint32_t number = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return fail("invalid port number");
                number = number * 10 + static_cast<std::uint32_t>(c - '0');
                if (number > 65535) return fail("invalid port number");
            }
            out.port = static_cast<std::uint16_t>(number);
        }
    }
    // "https://host:443" and "https://host" are the same place: the normalised form drops a
    // written default port.
    if (out.port && default_port(out.scheme) == out.port) {
        u.remove_port();
        out.port.reset();
    }
    if (!u.has_authority() || !u.encoded_path().empty()) {
        out.path = std::string(u.encoded_path());
    } else if (default_port(out.scheme)) {
        // (set_encoded_path("/") writes "/./" here in this Boost.URL version.)
        u.set_path_absolute(true);
        out.path = "/";
    }
    if (u.has_query()) out.query = std::string(u.encoded_query());
    if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
    out.normalized = std::string(u.buffer());
    // Web schemes need a host; without one a path like ".///evil.test/x" normalises into one.
    if (default_port(out.scheme) && out.host.empty()) return fail("the URL names no host");
    // Whoever reads the normalised text must find the same place in it.
    auto again = boost::urls::parse_uri(out.normalized);
    if (!again || again->has_authority() != u.has_authority() || again->encoded_host() != u.encoded_host() ||
        again->port() != u.port() || again->encoded_path() != u.encoded_path())
        return fail("the URL reads differently once normalised");
    return out;
}

std::optional<std::uint16_t> effective_port(const Url& url) {
    if (url.port) return url.port;
    return default_port(url.scheme);
}

std::string url_origin(const Url& url) {
    if (!default_port(url.scheme) || url.host.empty()) return "null";
    std::string origin = url.scheme + "://" + url.host;
    if (url.port && url.port != default_port(url.scheme)) origin += ":" + std::to_string(*url.port);
    return origin;
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    auto decode = [](std::string_view text) { return percent_decode(text, true).value_or(std::string(text)); };
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (decode(pair.substr(0, eq)) != name) continue;
        if (eq == std::string_view::npos) return std::string();
        return decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace vexo
