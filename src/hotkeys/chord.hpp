#pragma once
// Chords: one optional ordinary key plus a set of modifiers. Parsing from text, the canonical text
// form chords are stored and compared in, the key caps people see, and the table of key names by
// virtual-key code that the key engine names raw keys with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vexo::hotkeys {

// Modifier bits of a chord. The right-side bit only ever stands in RightCtrl and RightAlt alone.
namespace mod {
inline constexpr std::uint8_t ctrl = 0x01;
inline constexpr std::uint8_t alt = 0x02;
inline constexpr std::uint8_t shift = 0x04;
inline constexpr std::uint8_t super = 0x08;
inline constexpr std::uint8_t fn = 0x10;
inline constexpr std::uint8_t right = 0x20;
inline constexpr std::uint8_t right_ctrl = 0x21;
inline constexpr std::uint8_t right_alt = 0x22;
}  // namespace mod

// Whose words key caps, presets and conflict notes use. This program always passes windows.
enum class HostOs { windows, macos, linux };
std::string_view host_os_text(HostOs os);

struct Chord {
    std::optional<std::string> key;  // a canonical key name, absent for modifiers only
    std::uint8_t mods = 0;
};

Result<Chord> parse_chord(std::string_view text);

// The modifier bits of one part ("Right Ctrl", "lctrl", "⌘"); letter case and white space ignored.
std::optional<std::uint8_t> modifier_alias(std::string_view part);
// The canonical key name of one part ("KeyQ" is Q, "esc" is Escape); none when it is not a key.
std::optional<std::string_view> key_alias(std::string_view part);

// "Ctrl+Alt+Space", "RightCtrl", "Ctrl+Fn+K".
std::string key_names_of(const Chord& chord);
// One cap per key, Fn first: ["Fn", "Ctrl", "K"], ["Right Ctrl"], ["Ctrl", "Win"].
std::vector<std::string> chord_caps(const Chord& chord, HostOs os);
// The caps on one line for advice and notices: "Ctrl+Win".
std::string caps_text(const Chord& chord, HostOs os);

// The static name of a virtual-key code 0..255 ("A", "F5", "Key11"); none from 256 on.
std::optional<std::string_view> key_name(std::uint16_t vk);
// The lowest code whose name is `name`, skipping the modifier keys; none when no code has it.
std::optional<std::uint16_t> vk_of_key_name(std::string_view name);

bool chords_equal(const Chord& a, const Chord& b);

// Number of modifiers among Ctrl, Alt, Shift, Super and Fn (the right-side bit not counted).
int modifier_count(std::uint8_t mods);

// One entry of the engine's recent-key buffer.
struct RecentKey {
    std::uint64_t at_ms = 0;
    std::uint16_t vk = 0;
    std::uint16_t flags = 0;  // bit 0 key up, bit 1 extended (E0)
    std::uint16_t make_code = 0;
    bool injected = false;
};
// "+Space@-120ms", "~-Key11(e0)@-4ms".
std::string format_recent_key(const RecentKey& entry, std::uint64_t now_ms);

}  // namespace vexo::hotkeys
