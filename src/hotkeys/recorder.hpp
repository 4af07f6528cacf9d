#pragma once
// The chord recorder of the settings page: follows the keys held and answers what is held now
// (live), the chord once everything is let go (commit), Esc alone (cancel) and Backspace alone
// (clear).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hotkeys/chord.hpp"
#include "hotkeys/types.hpp"

namespace vexo::hotkeys {

struct Recorder {
    std::vector<std::string_view> keys_down;
    std::optional<std::string_view> key;
    std::uint8_t widest = 0;
    std::uint8_t held = 0;
};

struct RecStep {
    enum class Kind { Live, Commit, Cancel, Clear };
    Kind kind = Kind::Live;
    Chord chord;  // Live and Commit

    bool final() const { return kind != Kind::Live; }
    Json to_json() const;  // {"step","chord","caps"}
};

std::optional<RecStep> recorder_step(Recorder& recorder, const KeyEvent& event, bool down);

// A key code the page saw ("ControlLeft", "KeyK"): a modifier or a key; none for anything else.
std::optional<KeyEvent> page_key_event(std::string_view code);

}  // namespace vexo::hotkeys
