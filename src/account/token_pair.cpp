/*
 * Parses a token answer body into a TokenPair. The access key must hold text and the refresh key
 * must hold text or null. Keys other than those two are ignored.
 */
#include "account/token_pair.hpp"

#include "base/json.hpp"

namespace vexo {

Result<TokenPair> read_token_pair(std::string_view body, std::string_view record, std::string_view access_key,
                                  std::string_view refresh_key) {
    // Every error message ends with this suffix: for example, record "Refreshed" gives " (struct
    // Refreshed)".
    const std::string suffix = " (struct " + std::string(record) + ")";
    auto json = parse_json(body);
    if (!json) return fail(json.error());
    if (!json->is_object()) return fail("expected an object" + suffix);
    std::optional<std::string> access;
    TokenPair out;
    for (const auto& [key, v] : json->items()) {
        if (key == access_key) {
            access = json_text(v);
            if (!access) return fail("invalid value for `" + key + "`: expected a string" + suffix);
        } else if (key == refresh_key) {
            if (v.is_null()) out.refresh.reset();
            else if (v.is_string()) out.refresh = v.get<std::string>();
            else return fail("invalid value for `" + key + "`: expected a string or null" + suffix);
        }
    }
    // An absent refresh key leaves refresh empty, but an absent access key makes the whole read
    // fail.
    if (!access) return fail("missing field `" + std::string(access_key) + "`" + suffix);
    out.access = std::move(*access);
    return out;
}

}  // namespace vexo
