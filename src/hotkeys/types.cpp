/*
 * Turns the hotkey enums and records into the texts that the log, page commands and conflict
 * reasons use. It also reads page command names back into actions and maps virtual-key codes to
 * key events. Each text function switches over its enum, and a value outside the listed cases gets
 * the text of the last case, so a text always comes back.
 */
#include "hotkeys/types.hpp"
#include <algorithm>

namespace vexo::hotkeys {

std::string_view feature_log_text(HotkeyFeature f) {
    switch (f) {
        case HotkeyFeature::Ask: return "Ask";
        case HotkeyFeature::Draw: return "Draw";
        case HotkeyFeature::Dictate: break;
    }
    return "Dictate";
}

std::string_view feature_action_text(HotkeyFeature f) {
    switch (f) {
        case HotkeyFeature::Ask: return "ask";
        case HotkeyFeature::Draw: return "draw";
        case HotkeyFeature::Dictate: break;
    }
    return "dictate";
}

std::string_view feature_purpose(HotkeyFeature f) {
    switch (f) {
        case HotkeyFeature::Ask: return "ask about your screen";
        case HotkeyFeature::Draw: return "draw on your screen";
        case HotkeyFeature::Dictate: break;
    }
    return "dictate";
}

std::string_view press_action_text(PressAction a) { return a == PressAction::toggle ? "toggle" : "pasteLast"; }

std::string_view press_purpose(PressAction a) {
    return a == PressAction::toggle ? "start and stop dictation" : "paste your last dictation";
}

// Both "pasteLast" and "paste_last" give the same press action, so the text press_action_text
// writes reads back. Hold features come back with press false and the default press action.
std::optional<Action> parse_action(std::string_view text) {
    if (text == "dictate") return Action{false, HotkeyFeature::Dictate};
    if (text == "ask") return Action{false, HotkeyFeature::Ask};
    if (text == "draw") return Action{false, HotkeyFeature::Draw};
    if (text == "toggle") return Action{true, HotkeyFeature::Dictate, PressAction::toggle};
    if (text == "pasteLast" || text == "paste_last") return Action{true, HotkeyFeature::Dictate, PressAction::pasteLast};
    return std::nullopt;
}

std::string write_fired_action_name(const FiredAction& action) {
    using K = FiredAction::Kind;
    switch (action.kind) {
        case K::DictateStart: return "DictateStart";
        case K::DictateStop: return "DictateStop";
        case K::DictateCancel: return "DictateCancel";
        case K::DictateLock: return "DictateLock";
        case K::Ask:
            // A trigger that is neither Hold nor Tap is written as Release.
            return action.trigger == HotkeyTrigger::Hold  ? "Ask(Hold)"
                   : action.trigger == HotkeyTrigger::Tap ? "Ask(Tap)"
                                                          : "Ask(Release)";
        case K::Draw: return "Draw";
        case K::Ready: return "Ready(" + std::string(feature_log_text(action.feature)) + ")";
        case K::Retract: return "Retract(" + std::string(feature_log_text(action.feature)) + ")";
    }
    // Reached only by a kind outside the listed cases.
    return "";
}

std::optional<KeyEvent> key_event_for_vk(std::uint16_t vk) {
    switch (vk) {
        // Several codes give the same modifier bit, so a modifier event does not record which code
        // was pressed; only 0xA3 gives right_ctrl. Every modifier event has vk 0.
        case 0x10: case 0xA0: case 0xA1: return KeyEvent::modifier(mod::shift);
        case 0x11: case 0xA2: return KeyEvent::modifier(mod::ctrl);
        case 0xA3: return KeyEvent::modifier(mod::right_ctrl);
        case 0x12: case 0xA4: case 0xA5: return KeyEvent::modifier(mod::alt);
        case 0x5B: case 0x5C: return KeyEvent::modifier(mod::super);
        default: break;
    }
    // Any other code becomes a key event only when key_name knows it, and the event keeps the code
    // as its vk.
    auto name = key_name(vk);
    if (!name) return std::nullopt;
    return KeyEvent::key(*name, vk);
}

std::string_view chord_source_text(ChordSource s) {
    switch (s) {
        case ChordSource::Org: return "org";
        case ChordSource::Mine: return "mine";
        case ChordSource::Fallback: return "fallback";
        case ChordSource::Default: break;
    }
    return "default";
}

std::string bits_text(std::uint8_t bits) {
    std::string out;
    for (int i = 7; i >= 0; --i) out += (bits >> i) & 1 ? '1' : '0';
    std::size_t first = out.find('1');
    if (first == std::string::npos) first = out.size();
    // Keeps the digits from the highest set bit down, but never fewer than five. For example, 0x05
    // gives "00000101" with the first 1 at index 5, so 3 digits count, 5 are kept and the result
    // is "0b00101". 0x21 keeps 6 and gives "0b100001", and zero gives "0b00000".
    std::size_t keep = std::max<std::size_t>(5, out.size() - first);
    return "0b" + out.substr(out.size() - keep);
}

}  // namespace vexo::hotkeys
