/*
 * Follows the keys the settings page reports and maps its key codes to key events. recorder_step
 * keeps the modifiers held, the widest modifier set, the last non-modifier key and the keys still
 * down. It answers Live while anything is held, then Commit with the chord once everything is
 * released, resetting the key and widest for the next chord. to_json renders a step for the page.
 */
#include "hotkeys/recorder.hpp"

#include <algorithm>
#include <bit>

namespace vexo::hotkeys {

Json RecStep::to_json() const {
    Json out = Json::object();
    switch (kind) {
        case Kind::Live: out["step"] = "live"; break;
        case Kind::Commit: out["step"] = "commit"; break;
        case Kind::Cancel: out["step"] = "cancel"; break;
        case Kind::Clear: out["step"] = "clear"; break;
    }
    if (kind == Kind::Live || kind == Kind::Commit) {
        out["chord"] = key_names_of(chord);
        // Caps are always rendered for Windows, whatever the host.
        out["caps"] = chord_caps(chord, HostOs::windows);
    } else {
        out["chord"] = nullptr;
        out["caps"] = Json::array();
    }
    return out;
}

std::optional<RecStep> recorder_step(Recorder& r, const KeyEvent& event, bool down) {
    if (event.is_modifier()) {
        if (down) {
            r.held |= event.bits;
            // The widest set wins; on equal counts the newer one.
            if (!r.key && std::popcount(static_cast<unsigned>(r.held)) >= std::popcount(static_cast<unsigned>(r.widest)))
                r.widest = r.held;
        } else {
            // Releasing a modifier clears it only from `held`; `widest` keeps the set reached, so
            // letting Ctrl go before Shift still commits Ctrl+Shift.
            r.held &= static_cast<std::uint8_t>(~event.bits);
        }
    } else if (down) {
        // Clear and Cancel only fire when Backspace or Escape comes first with nothing held or
        // recorded; with Ctrl down, Escape is recorded as an ordinary key.
        if (r.held == 0 && r.widest == 0 && !r.key) {
            if (event.name == "Backspace") return RecStep{RecStep::Kind::Clear, {}};
            if (event.name == "Escape") return RecStep{RecStep::Kind::Cancel, {}};
        }
        // A repeated down of a key already held, such as auto-repeat, is not added twice.
        if (std::find(r.keys_down.begin(), r.keys_down.end(), event.name) == r.keys_down.end())
            r.keys_down.push_back(event.name);
        r.key = event.name;
        // A key fixes `widest` to the modifiers held at that moment: holding Ctrl+Shift, releasing
        // Shift and then pressing K records Ctrl+K.
        r.widest = r.held;
    } else {
        // std::erase removes every copy of the name.
        std::erase(r.keys_down, event.name);
    }
    std::uint8_t m = r.widest;
    // The mod::right bits are cleared unless the chord is a lone Right Ctrl or a lone Right Alt
    // with no key, so Right Alt plus K is recorded without them.
    if (r.key || (m != mod::right_ctrl && m != mod::right_alt)) m &= static_cast<std::uint8_t>(~mod::right);
    Chord chord{r.key ? std::optional<std::string>(std::string(*r.key)) : std::nullopt, m};
    if (r.held != 0 || !r.keys_down.empty()) return RecStep{RecStep::Kind::Live, std::move(chord)};
    // An up with nothing recorded, such as a release whose press was never seen, yields no step.
    if (r.widest == 0 && !r.key) return std::nullopt;
    // The chord was built before this reset, so Commit still carries it; `held` is already 0 and
    // `keys_down` empty.
    r.key.reset();
    r.widest = 0;
    return RecStep{RecStep::Kind::Commit, std::move(chord)};
}

std::optional<KeyEvent> page_key_event(std::string_view code) {
    // The lowercased copy is used only for the modifier lookup; key_alias gets the code as the
    // page sent it.
    std::string lower(code);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (auto bits = modifier_alias(lower)) return KeyEvent::modifier(*bits);
    if (auto name = key_alias(code)) return KeyEvent::key(*name);
    return std::nullopt;
}

}  // namespace vexo::hotkeys
