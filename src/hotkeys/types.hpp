#pragma once
// The hotkey engine's shared vocabulary: features and press actions, key events, fired actions and
// bindings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotkeys/chord.hpp"

namespace vexo::hotkeys {

// Hold features, by index.
enum class HotkeyFeature : std::uint8_t { Dictate = 0, Ask = 1, Draw = 2 };
inline constexpr HotkeyFeature kFeatures[] = {HotkeyFeature::Dictate, HotkeyFeature::Ask, HotkeyFeature::Draw};
std::string_view feature_log_text(HotkeyFeature f);   // "Dictate"
std::string_view feature_action_text(HotkeyFeature f);  // "dictate", "ask", "draw"
// What a "These keys already ..." reason calls the feature.
std::string_view feature_purpose(HotkeyFeature f);

// Chords pressed once and bound as global shortcuts.
enum class PressAction : std::uint8_t { toggle, pasteLast };
std::string_view press_action_text(PressAction a);  // "toggle", "pasteLast"
std::string_view press_purpose(PressAction a);

// What a page command names: a hold feature or a press action.
struct Action {
    bool press = false;
    HotkeyFeature feature = HotkeyFeature::Dictate;
    PressAction press_action = PressAction::toggle;
};
std::optional<Action> parse_action(std::string_view text);

enum class HotkeyTrigger : std::uint8_t { Hold, Tap, Release };

struct FiredAction {
    enum class Kind : std::uint8_t { DictateStart, DictateStop, DictateCancel, DictateLock, Ask, Draw, Ready, Retract };
    Kind kind = Kind::DictateStart;
    HotkeyTrigger trigger = HotkeyTrigger::Hold;     // Ask only
    HotkeyFeature feature = HotkeyFeature::Dictate;  // Ready and Retract only

    static FiredAction start() { return {Kind::DictateStart}; }
    static FiredAction stop() { return {Kind::DictateStop}; }
    static FiredAction cancel() { return {Kind::DictateCancel}; }
    static FiredAction lock() { return {Kind::DictateLock}; }
    static FiredAction ask(HotkeyTrigger t) { return {Kind::Ask, t}; }
    static FiredAction draw() { return {Kind::Draw}; }
    static FiredAction ready(HotkeyFeature f) { return {Kind::Ready, HotkeyTrigger::Hold, f}; }
    static FiredAction retract(HotkeyFeature f) { return {Kind::Retract, HotkeyTrigger::Hold, f}; }

    friend bool operator==(const FiredAction& a, const FiredAction& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Kind::Ask) return a.trigger == b.trigger;
        if (a.kind == Kind::Ready || a.kind == Kind::Retract) return a.feature == b.feature;
        return true;
    }
};
// "DictateStart", "Ask(Tap)", "Ready(Dictate)".
std::string write_fired_action_name(const FiredAction& action);

// One look at the key engine, taken with a single try at its lock (the hold watcher's view).
struct EngineLook {
    std::vector<FiredAction> missed;  // releases the engine missed (only when asked for)
    std::uint8_t machine = 0;         // the engine's held modifiers
    std::uint8_t system = 0;          // the modifiers the system reports as held
    bool pair_held = false;           // the dictation pair's slot is taken
    std::uint64_t raw_events = 0;
    std::uint64_t busy_skips = 0;
    std::uint64_t engine_ms = 0;
};
// Modifier bits for the log: "0b" and at least five binary digits.
std::string bits_text(std::uint8_t bits);

// One key as the engine and the recorder see it.
struct KeyEvent {
    enum class Kind : std::uint8_t { Key, Modifier };
    Kind kind = Kind::Key;
    std::uint8_t bits = 0;   // Modifier: chord modifier bits (right Ctrl is 0x21)
    std::string_view name;   // Key: a static key-name text
    std::uint16_t vk = 0;    // Key: its virtual-key code when it came from the keyboard, else 0

    static KeyEvent key(std::string_view name, std::uint16_t vk = 0) { return {Kind::Key, 0, name, vk}; }
    static KeyEvent modifier(std::uint8_t bits) { return {Kind::Modifier, bits, {}, 0}; }
    bool is_modifier() const { return kind == Kind::Modifier; }
};

// The event for a virtual-key code; none when the code has no name.
std::optional<KeyEvent> key_event_for_vk(std::uint16_t vk);

enum class ChordSource : std::uint8_t { Default, Org, Mine, Fallback };
std::string_view chord_source_text(ChordSource s);  // "default", "org", "mine", "fallback"

struct Binding {
    HotkeyFeature feature = HotkeyFeature::Dictate;
    Chord chord;
    ChordSource source = ChordSource::Default;
};

}  // namespace vexo::hotkeys
