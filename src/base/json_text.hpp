#pragma once
// The strict reader's limit beyond the grammar, and JSON text written piece by piece.
#include <cstddef>
#include <string>
#include <string_view>

namespace vexo {

// `parse_json` refuses containers nested deeper than this (and a NUL byte anywhere): writing or
// copying a value recurses once per level, so outside input must not choose the depth.
inline constexpr std::size_t json_max_depth = 64;

// Appends `text` as a JSON string, byte for byte as `json_compact` writes it, without making a
// value of it first (for writers of long lists).
void append_json_text(std::string& out, std::string_view text);

}  // namespace vexo
