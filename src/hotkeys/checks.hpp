#pragma once
// Judging a chord before it is bound: the advice rules (one short reason for a poor choice), the
// conflict notes of each system, the probe that asks whether another program holds a chord, and
// the full checks behind the settings page.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hotkeys/chord.hpp"
#include "hotkeys/types.hpp"
#include "platform/input.hpp"

namespace vexo::hotkeys {

struct ChordCheck {
    bool ok = false;
    std::optional<std::string> reason;
    std::optional<std::vector<std::string>> suggestion;  // key caps of a preset that would pass
    std::optional<std::string> warning;

    Json to_json() const;  // {"ok","reason","suggestion","warning"}, absent values null
};

inline constexpr std::string_view kTakenReason = "Another app on this computer already uses these keys.";

std::optional<std::string> check_hold_advice(HostOs os, HotkeyFeature feature, const Chord& chord,
                                             std::span<const Binding> bindings, bool pairs);
std::optional<std::string> check_press_advice(HostOs os, PressAction action, const Chord& chord,
                                              std::span<const Binding> hold_bindings,
                                              const std::optional<Chord>& other_current);
std::optional<std::string_view> chord_conflict_note(HostOs os, const Chord& chord);

// The first binding of another feature with an equal chord.
const Binding* find_same_chord(std::span<const Binding> bindings, HotkeyFeature feature, const Chord& chord);
// The first binding of any feature with an equal chord.
const Binding* find_chord_in_bindings(std::span<const Binding> bindings, const Chord& chord);

// Whether the system refuses to register the chord as a hot key (another program holds it).
bool chord_taken_elsewhere(const Chord& chord, platform::Input& input);

// What the full checks read of the hotkey state, copied under the hotkeys lock.
struct CheckState {
    std::vector<Binding> bindings;
    bool pairs = false;
    std::optional<Chord> toggle_current;  // the press actions' current chords (none when not loaded)
    std::optional<Chord> paste_current;
};

ChordCheck check_hold_chord(HotkeyFeature feature, std::string_view text, const CheckState& state,
                            platform::Input& input);
ChordCheck check_press_chord(PressAction action, std::string_view text, const CheckState& state,
                             platform::Input& input);

// The first ranked hold chord of the feature that gets no hold advice on its own and that `usable`
// accepts.
template <typename Test>
std::optional<Chord> first_usable_chord(HotkeyFeature feature, Test&& usable, bool pairs);

}  // namespace vexo::hotkeys

#include "hotkeys/presets.hpp"

namespace vexo::hotkeys {
template <typename Test>
std::optional<Chord> first_usable_chord(HotkeyFeature feature, Test&& usable, bool pairs) {
    for (const Chord& chord : preset_chords(HostOs::windows, feature)) {
        if (check_hold_advice(HostOs::windows, feature, chord, {}, pairs)) continue;
        if (usable(chord)) return chord;
    }
    return std::nullopt;
}
}  // namespace vexo::hotkeys
