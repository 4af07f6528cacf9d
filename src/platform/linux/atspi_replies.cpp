#include "platform/linux/atspi_replies.hpp"

#include <limits>

namespace vexo::platform::linux_desktop {
namespace {

// Whether a coordinate and an extent added stay a 32-bit coordinate.
bool fits(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

bool is_password_role(std::uint32_t role) { return role == kRolePasswordText; }

bool holds_focus(std::span<const std::uint32_t> words) {
    return !words.empty() && (words[0] & (1u << kStateFocused)) != 0;
}

std::optional<Rect> element_extents(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    if (width < 0 || height < 0 || (width == 0 && height == 0)) return std::nullopt;
    if (!fits(std::int64_t{x} + width) || !fits(std::int64_t{y} + height)) return std::nullopt;
    return Rect{x, y, width, height};
}

std::optional<CaretCharacter> caret_character(std::int32_t caret_offset, std::int32_t character_count) {
    if (caret_offset < 0 || character_count <= 0) return std::nullopt;
    if (caret_offset < character_count) return CaretCharacter{caret_offset, false};
    // At the end of the text, or past it (the application's offset is ahead of its count): only
    // the last character has extents to show the caret by.
    return CaretCharacter{character_count - 1, true};
}

std::optional<Rect> caret_rect(CaretCharacter character, std::int32_t x, std::int32_t y, std::int32_t width,
                               std::int32_t height) {
    if (height <= 0 || width < 0 || !fits(std::int64_t{y} + height)) return std::nullopt;
    const std::int64_t left = character.caret_after ? std::int64_t{x} + width : std::int64_t{x};
    // One pixel wide: its right edge is a coordinate too.
    if (!fits(left + 1)) return std::nullopt;
    return Rect{static_cast<std::int32_t>(left), y, 1, height};
}

}  // namespace vexo::platform::linux_desktop
