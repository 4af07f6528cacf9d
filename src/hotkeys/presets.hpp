#pragma once
// The built-in ranked chords: hold presets per feature (the first is the feature's default) and
// press presets and defaults per press action.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "hotkeys/chord.hpp"
#include "hotkeys/types.hpp"

namespace vexo::hotkeys {

std::span<const std::string_view> hold_preset_texts(HostOs os, HotkeyFeature feature);
// Parsed hold presets; a built-in list that fails to parse ends the program ("ranked chords parse").
const std::vector<Chord>& preset_chords(HostOs os, HotkeyFeature feature);

std::span<const std::string_view> press_presets(PressAction action, HostOs os);
std::string_view press_default(PressAction action, HostOs os);

// Parses every text of a built-in list; a failure is fatal with `what` as the message.
std::vector<Chord> parse_chord_list(std::span<const std::string_view> texts, std::string_view what);

// The next text of `texts`, from `*pos` on, that parses; failures skipped. Advances `*pos` past it.
std::optional<Chord> first_parsable_chord(std::span<const std::string_view> texts, std::size_t* pos);

}  // namespace vexo::hotkeys
