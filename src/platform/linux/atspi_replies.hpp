#pragma once
// What the accessibility bus's answers mean to the program. The answers come from other programs
// and are read as outside input: any number in a field's range, a list of any length. Each reader
// turns one answer into the program's value, or none when the answer makes no sense; no sum
// overflows, and a rectangle it answers keeps its right and bottom edges within 32 bits.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/types.hpp"

namespace vexo::platform::linux_desktop {

// The numbers the bus's protocol defines.
inline constexpr std::uint32_t kRolePasswordText = 40;
inline constexpr unsigned kStateFocused = 12;  // a bit of the state set's first word

// GetRole: whether the element is a password field.
bool is_password_role(std::uint32_t role);

// GetState: whether the state set (32 states a word, the first word first) holds "focused".
bool holds_focus(std::span<const std::uint32_t> words);

// GetExtents (x, y, width, height in screen pixels): the element's rectangle; none when it has no
// area, a negative side, or an edge past 32 bits.
std::optional<Rect> element_extents(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

// The character whose extents show the caret: the one at the caret offset, or the last one when the
// caret stands at or past the end of the text. None when the caret offset is negative or the text
// is empty.
struct CaretCharacter {
    std::int32_t offset = 0;
    bool caret_after = false;
    friend bool operator==(const CaretCharacter&, const CaretCharacter&) = default;
};
std::optional<CaretCharacter> caret_character(std::int32_t caret_offset, std::int32_t character_count);

// GetCharacterExtents of that character: the caret as a one pixel wide rectangle at the
// character's left edge (its right edge when the caret stands after it); none when the answer has
// no height, a negative width, or an edge past 32 bits.
std::optional<Rect> caret_rect(CaretCharacter character, std::int32_t x, std::int32_t y, std::int32_t width,
                               std::int32_t height);

}  // namespace vexo::platform::linux_desktop
