#pragma once
// JSON on nlohmann with the program's rules: keys keep their insertion order, reading is strict
// (one value, white space around it allowed, no duplicate key, no trailing text), and numbers keep
// their kind (unsigned, signed, float) so typed readers can refuse the wrong one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vexo {

using Json = nlohmann::ordered_json;

// Exactly one JSON value; the error text names what was wrong.
Result<Json> parse_json(std::string_view text);

std::string json_compact(const Json& value);
// Two-space indent, as the program's own files are written.
std::string json_pretty(const Json& value);
// Compact, and safe to paste into a script evaluated inside a page: U+2028, U+2029 and "</"
// are escaped so the text can end neither a line of script nor a script element.
std::string json_script_safe(const Json& value);
// The same value with the keys of every object, at any depth, in ascending byte order (how the
// program writes the objects it builds key by key and the copies it keeps of the service's).
Json json_sorted_keys(const Json& value);

// Typed access that refuses a value of the wrong kind (a float is not an integer, a negative
// number is not unsigned).
std::optional<std::uint64_t> json_u64(const Json& value);
std::optional<std::int64_t> json_i64(const Json& value);
std::optional<bool> json_bool(const Json& value);
std::optional<std::string> json_text(const Json& value);

}  // namespace vexo
