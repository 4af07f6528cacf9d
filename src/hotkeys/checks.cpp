/*
 * Decides whether a typed chord may be bound, and answers either with one short reason and a
 * suggested preset or with a pass and an optional warning. check_hold_chord and check_press_chord
 * parse the text and run the matching advice rules, check_hold_advice or check_press_advice. Only
 * when those rules accept the chord do they probe the system through chord_taken_elsewhere. The
 * advice rules read the per-system note tables and the current bindings. The suggestion search
 * runs the same rules on each ranked preset and skips any preset they refuse. The full checks
 * always judge as Windows, while the advice functions take the system as a parameter.
 */
#include "hotkeys/checks.hpp"

#include "hotkeys/presets.hpp"

namespace vexo::hotkeys {
namespace {

// Pairs a chord with the sentence shown when that chord is picked. The chord must be spelled the
// way key_names_of spells it (Ctrl, Alt, Shift, Super, Fn, then the key), because the lookup is an
// exact text compare.
struct Note {
    std::string_view chord;
    std::string_view note;
};

// Searched in order and the first exact match wins. "Ctrl+Alt" therefore matches only the held
// pair with no key, and Ctrl+Alt+T is a different text that finds no entry in this table.
constexpr Note kWindowsNotes[] = {
    {"Ctrl+Alt", "On many keyboards Ctrl+Alt is AltGr, which types letters like \u00e9 and \u20ac."},
    {"Alt+Shift", "Windows uses Alt+Shift to switch keyboard languages."},
    {"Ctrl+Shift", "Windows uses Ctrl+Shift to switch keyboard layouts."},
    {"Ctrl+Super+D", "Windows uses Ctrl+Win+D to add a desktop."},
    {"Ctrl+Super+Left", "Windows uses Ctrl+Win+Left to switch desktops."},
    {"Ctrl+Super+Right", "Windows uses Ctrl+Win+Right to switch desktops."},
    {"Ctrl+Super+F4", "Windows uses Ctrl+Win+F4 to close a desktop."},
    {"Ctrl+Super+Enter", "Windows uses Ctrl+Win+Enter for Narrator."},
    {"Ctrl+Super+C", "Windows uses Ctrl+Win+C for color filters."},
    {"Ctrl+Super+O", "Windows uses Ctrl+Win+O for the on-screen keyboard."},
    {"Ctrl+Super+N", "Windows uses Ctrl+Win+N for Narrator settings."},
    {"Ctrl+Super+Q", "Windows uses Ctrl+Win+Q for Quick Assist."},
    {"Ctrl+Super+S", "Windows uses Ctrl+Win+S for speech recognition."},
    {"Ctrl+Super+F", "Windows uses Ctrl+Win+F to find computers."},
    {"Ctrl+Super+V", "Windows uses Ctrl+Win+V for sound output."},
    {"Shift+Super+S", "Windows uses Shift+Win+S to take a screenshot."},
    {"Alt+Super+R", "Windows uses Alt+Win+R to record with Game Bar."},
    {"Alt+Super+G", "Windows uses Alt+Win+G to record with Game Bar."},
    {"Alt+Space", "Windows uses Alt+Space for the window menu."},
    {"Ctrl+Space", "Ctrl+Space switches input languages and is used by VS Code and Office."},
    {"Super+Space", "Windows uses Win+Space to switch keyboard languages."},
    {"Ctrl+Shift+Escape", "Windows uses Ctrl+Shift+Esc for Task Manager."},
    {"Ctrl+Escape", "Windows uses Ctrl+Esc for Start."},
    {"Alt+Tab", "Windows uses Alt+Tab to switch apps."},
    {"Alt+F4", "Windows uses Alt+F4 to close apps."},
    {"Super+L", "Windows uses Win+L to lock the computer."},
    {"Super+D", "Windows uses Win+D to show the desktop."},
    {"Super+E", "Windows uses Win+E for File Explorer."},
    {"Super+R", "Windows uses Win+R for Run."},
    {"Super+V", "Windows uses Win+V for the clipboard."},
    {"Super+Tab", "Windows uses Win+Tab for Task View."},
};

// Used when os is macos. The entries use the Super and Alt spelling of key_names_of, not the
// Command and Option words that the sentences show.
constexpr Note kMacNotes[] = {
    {"Alt+Super", "Finder uses Option+Command while you drag files."},
    {"Super+Space", "macOS uses Command+Space for Spotlight."},
    {"Ctrl+Space", "macOS uses Control+Space to switch input sources."},
    {"Ctrl+Alt+Space", "macOS uses Control+Option+Space to switch input sources."},
    {"Ctrl+Super+Space", "macOS uses Control+Command+Space for emoji."},
    {"Alt+Super+Space", "macOS uses Option+Command+Space for Finder search."},
    {"Ctrl+Super+Q", "macOS uses Control+Command+Q to lock the screen."},
    {"Ctrl+Super+F", "macOS uses Control+Command+F for full screen."},
    {"Ctrl+Super+D", "macOS uses Control+Command+D to look up a word."},
    {"Super+Tab", "macOS uses Command+Tab to switch apps."},
    {"Super+Q", "Command+Q quits apps."},
    {"Super+W", "Command+W closes windows."},
    {"Shift+Super+3", "macOS uses Shift+Command+3 for screenshots."},
    {"Shift+Super+4", "macOS uses Shift+Command+4 for screenshots."},
    {"Shift+Super+5", "macOS uses Shift+Command+5 for screenshots."},
};

// Used only when os is linux. Any other value that is not macos falls to the Windows table.
constexpr Note kLinuxNotes[] = {
    {"Ctrl+Alt", "On many keyboards Ctrl+Alt is AltGr, which types letters like \u00e9 and \u20ac."},
    {"Alt+Shift", "Alt+Shift switches keyboard layouts on many desktops."},
    {"Super+Space", "Super+Space switches input sources on GNOME."},
    {"Ctrl+Alt+T", "Ctrl+Alt+T opens a terminal on most desktops."},
    {"Ctrl+Alt+Delete", "Ctrl+Alt+Delete logs out or restarts."},
    {"Alt+Tab", "Alt+Tab switches apps."},
    {"Alt+F2", "Alt+F2 runs a command on many desktops."},
    {"Super+L", "Super+L locks the screen."},
    {"Ctrl+Super+Left", "Ctrl+Super+Left tiles windows on many desktops."},
    {"Ctrl+Super+Right", "Ctrl+Super+Right tiles windows on many desktops."},
    {"Ctrl+Super+D", "Ctrl+Super+D shows the desktop on GNOME."},
};

// kOneKeyHeld serves only the hold rules; the next two texts are returned by both rule sets.
constexpr std::string_view kOneKeyHeld = "One key held on its own happens all the time while typing. Hold two together.";
constexpr std::string_view kPressKeys = "Press the keys you want to use.";
constexpr std::string_view kFnWithKey = "Fn with a key is handled by the keyboard itself. Use other keys.";

// Builds the refusal for a chord that another binding already owns. The purpose comes from
// feature_purpose or press_purpose, so a purpose "X" reads "These keys already X. Pick others,
// ...".
std::string already_text(std::string_view purpose) {
    return "These keys already " + std::string(purpose) + ". Pick others, or change that one first.";
}

// Names the lone modifier through caps_text with no key. mod::ctrl reads "Apps use Ctrl with a
// key..." on Windows, and the macOS symbol cap becomes "Control".
std::string apps_use_text(std::uint8_t modifier, HostOs os) {
    return "Apps use " + caps_text(Chord{std::nullopt, modifier}, os) +
           " with a key for their own commands, like copy and save. Add another key.";
}

// Returns the first cap in chord_caps order (Fn, Ctrl, Alt, Shift, Super, key), or an empty string
// when there are no caps. Callers pass a lone Super with a key, which gives "Win" on Windows.
std::string first_cap(const Chord& chord, HostOs os) {
    auto caps = chord_caps(chord, os);
    return caps.empty() ? std::string() : caps.front();
}

// The last checks shared by keyed and keyless hold chords. The system conflict note wins over a
// clash with another feature. A binding of the same feature is ignored, so rechecking a feature's
// own chord passes.
std::optional<std::string> hold_common_tail(HostOs os, HotkeyFeature feature, const Chord& chord,
                                            std::span<const Binding> bindings) {
    if (auto note = chord_conflict_note(os, chord)) return std::string(*note);
    if (const Binding* same = find_same_chord(bindings, feature, chord))
        return already_text(feature_purpose(same->feature));
    return std::nullopt;
}

// Turns a suggested preset into Windows key caps for the reply. No preset stays no suggestion,
// which becomes null in to_json.
std::optional<std::vector<std::string>> caps_of(const std::optional<Chord>& chord) {
    if (!chord) return std::nullopt;
    return chord_caps(*chord, HostOs::windows);
}

// ok keeps its default false, so every refusal carries a reason and possibly a suggestion.
ChordCheck refused(std::string reason, std::optional<std::vector<std::string>> suggestion) {
    ChordCheck check;
    check.reason = std::move(reason);
    check.suggestion = std::move(suggestion);
    return check;
}

ChordCheck passed(std::optional<std::string> warning) {
    ChordCheck check;
    check.ok = true;
    check.warning = std::move(warning);
    return check;
}

// Any action other than toggle reads paste_current.
std::optional<Chord> current_of(const CheckState& state, PressAction action) {
    return action == PressAction::toggle ? state.toggle_current : state.paste_current;
}

}  // namespace

// Each absent optional is written as an explicit null, not left out, so all four keys are always
// present.
Json ChordCheck::to_json() const {
    Json out = Json::object();
    out["ok"] = ok;
    out["reason"] = reason ? Json(*reason) : Json(nullptr);
    out["suggestion"] = suggestion ? Json(*suggestion) : Json(nullptr);
    out["warning"] = warning ? Json(*warning) : Json(nullptr);
    return out;
}

// Spells the chord with key_names_of and looks for that whole text in the system's table. For
// example, Ctrl+Shift+Escape spells "Ctrl+Shift+Escape" and finds the Task Manager note.
std::optional<std::string_view> chord_conflict_note(HostOs os, const Chord& chord) {
    std::string text = key_names_of(chord);
    std::span<const Note> notes = os == HostOs::macos ? std::span<const Note>(kMacNotes)
                                  : os == HostOs::linux ? std::span<const Note>(kLinuxNotes)
                                                        : std::span<const Note>(kWindowsNotes);
    for (const Note& note : notes)
        if (note.chord == text) return note.note;
    return std::nullopt;
}

// Skips bindings of the feature being checked, so a feature never clashes with its own current
// chord.
const Binding* find_same_chord(std::span<const Binding> bindings, HotkeyFeature feature, const Chord& chord) {
    for (const Binding& b : bindings)
        if (b.feature != feature && chords_equal(b.chord, chord)) return &b;
    return nullptr;
}

// Counts every binding regardless of feature; the press rules use it so that any hold binding with
// this chord is a clash.
const Binding* find_chord_in_bindings(std::span<const Binding> bindings, const Chord& chord) {
    for (const Binding& b : bindings)
        if (chords_equal(b.chord, chord)) return &b;
    return nullptr;
}

// Applies the hold rules in order; the first rule that matches returns its text, and no value
// means the chord gets no advice. m keeps the low five modifier bits, which are the same bits
// modifier_count counts.
std::optional<std::string> check_hold_advice(HostOs os, HotkeyFeature feature, const Chord& chord,
                                             std::span<const Binding> bindings, bool pairs) {
    const bool mac = os == HostOs::macos;
    const std::uint8_t m = chord.mods & 0x1F;
    const int n = modifier_count(chord.mods);
    const std::string_view M = mac ? "Control and Option" : "Ctrl and Win";
    // With no modifier, no key means nothing was pressed. A one-character key such as "A" would
    // fire on every keystroke, and a named key such as "F5" gets the "used all the time" text.
    if (m == 0) {
        if (!chord.key) return std::string(kPressKeys);
        if (chord.key->size() == 1)
            return *chord.key + " on its own would fire every time you type it. Hold " + std::string(M) + " with it.";
        return *chord.key + " on its own is used all the time. Hold " + std::string(M) + " with it.";
    }
    // Modifiers plus one for a key. Ctrl+Alt+Shift+K counts 4 and is refused, while a keyless
    // Ctrl+Alt+Shift counts 3 and goes on.
    if (n + (chord.key ? 1 : 0) > 3) return std::string("That is more than three keys. Pick two.");
    // Keyed chords are tested for Fn before the exact-modifier tests, so Fn+Ctrl+K gets the Fn
    // text. Ctrl+Shift is refused off macOS unless the key is Space. Mixes such as Ctrl+Super+K
    // fall through to the common tail.
    if (chord.key) {
        if (m & mod::fn) return std::string(kFnWithKey);
        if (m == mod::shift) return "Shift with a key types a capital or a symbol. Hold " + std::string(M) + " instead.";
        if (m == mod::super) return first_cap(chord, os) + " with one key is kept for the system.";
        if (m == mod::ctrl || m == mod::alt) return apps_use_text(m, os);
        if (m == (mod::ctrl | mod::shift) && !mac && *chord.key != "Space")
            return std::string(
                "Apps like VS Code, Slack, Teams and browsers use Ctrl+Shift with a key. Hold Ctrl and Win instead.");
        return hold_common_tail(os, feature, chord, bindings);
    }
    // Keyless chords from here on. The exact compare means only a lone right Alt is refused, and
    // only off macOS.
    if (chord.mods == mod::right_alt && !mac)
        return std::string("On many keyboards Right Alt is AltGr, which types letters like \u00e9 and \u20ac. Use Right Ctrl.");
    // For features other than Dictate, any single held modifier is refused, except a lone Fn on
    // macOS. For Dictate, only a lone Alt, Shift or Super, or a lone Fn off macOS, is refused; a
    // lone Ctrl is not caught here.
    if (feature != HotkeyFeature::Dictate && n == 1 && !(mac && chord.mods == mod::fn)) return std::string(kOneKeyHeld);
    if (feature == HotkeyFeature::Dictate &&
        (chord.mods == mod::alt || chord.mods == mod::shift || chord.mods == mod::super ||
         (chord.mods == mod::fn && !mac)))
        return std::string(kOneKeyHeld);
    // Fn held with at least one other modifier and no key is refused off macOS.
    if ((m & mod::fn) && n >= 2 && !mac) return std::string("This keyboard does not tell apps about Fn. Use other keys.");
    // When pairs is false, every keyless chord that reaches this line is refused. The full checks
    // take pairs from CheckState.
    if (!pairs) return std::string("This computer cannot watch keys held on their own yet. Add a letter.");
    return hold_common_tail(os, feature, chord, bindings);
}

// Press chords always need a key. other_current is the chord of the other press action, and a
// clash with it is refused after the hold bindings are checked.
std::optional<std::string> check_press_advice(HostOs os, PressAction action, const Chord& chord,
                                              std::span<const Binding> hold_bindings,
                                              const std::optional<Chord>& other_current) {
    const bool mac = os == HostOs::macos;
    const std::uint8_t m = chord.mods & 0x1F;
    const int n = modifier_count(chord.mods);
    if (m == 0) {
        if (!chord.key) return std::string(kPressKeys);
        return *chord.key + " on its own is used all the time. Hold " +
               (mac ? "Control, Option or Command" : "Ctrl, Alt or Shift") + " with it.";
    }
    if (!chord.key)
        return std::string("These keys are pressed, not held, so they need a letter, a number or Space with them.");
    // n counts modifiers only, so a press chord may have at most two modifiers plus its key:
    // Ctrl+Alt+K goes on, and Ctrl+Alt+Shift+K is refused.
    if (n >= 3) return std::string("That is more than three keys. Pick two or three.");
    if (m & mod::fn) return std::string(kFnWithKey);
    // Set only for Ctrl+Space. It lets that chord pass the Ctrl rule and bypass the note table,
    // where the Windows "Ctrl+Space" entry would otherwise refuse it; check_press_chord warns
    // about it instead.
    bool skip_note = false;
    if (m == mod::ctrl) {
        if (*chord.key != "Space") return apps_use_text(m, os);
        skip_note = true;
    } else if (m == mod::alt) {
        // Alt with a one-character key is refused off macOS. Alt with a named key goes on to the
        // note table, where Alt+Space and Alt+F4 are still refused on Windows.
        if (!mac && chord.key->size() == 1)
            return std::string("Apps use Alt with a letter to open their menus. Add another key.");
    } else if (m == mod::shift) {
        return "Shift with a key types a capital or a symbol. Add " + std::string(mac ? "Control or Option" : "Ctrl or Alt") + ".";
    } else if (m == (mod::ctrl | mod::shift)) {
        if (!mac && *chord.key != "Space")
            return std::string(
                "Apps like VS Code, Slack, Teams and browsers use Ctrl+Shift with a key. Use Alt+Shift instead.");
    } else if (m == mod::super) {
        if (mac) return std::string("Apps use Command with a key for their own commands, like copy and save. Add another key.");
        return first_cap(chord, os) + " with one key is kept for the system.";
    }
    if (!skip_note)
        if (auto note = chord_conflict_note(os, chord)) return std::string(*note);
    // A hold binding of any feature blocks the chord, and its purpose names the clash.
    if (const Binding* same = find_chord_in_bindings(hold_bindings, chord)) return already_text(feature_purpose(same->feature));
    // The message names the purpose of the other press action, not the one being set.
    if (other_current && chords_equal(*other_current, chord))
        return already_text(press_purpose(action == PressAction::toggle ? PressAction::pasteLast : PressAction::toggle));
    return std::nullopt;
}

// Probes by registering the chord as a system hot key and, if that works, unregistering it at
// once; a refused registration is read as taken. Keyless chords and key names with no virtual-key
// code report false, so held chords are never probed. Fn is not passed to the system.
bool chord_taken_elsewhere(const Chord& chord, platform::Input& input) {
    if (!chord.key) return false;
    auto vk = vk_of_key_name(*chord.key);
    if (!vk) return false;
    std::uint32_t flags = platform::kModNoRepeat;
    if (chord.mods & mod::ctrl) flags |= platform::kModControl;
    if (chord.mods & mod::alt) flags |= platform::kModAlt;
    if (chord.mods & mod::shift) flags |= platform::kModShift;
    if (chord.mods & mod::super) flags |= platform::kModWin;
    // A fixed id for the probe. Unregistering under the same id removes the probe once
    // registration succeeds.
    constexpr int kProbeId = 22614;
    if (!input.register_hot_key(kProbeId, flags, *vk)) return true;
    input.unregister_hot_key(kProbeId);
    return false;
}

// The order is parse, advice, the Ctrl+Space warning, the own-chord shortcut, then the system
// probe. A parse error is refused with no suggestion.
ChordCheck check_press_chord(PressAction action, std::string_view text, const CheckState& state,
                             platform::Input& input) {
    auto parsed = parse_chord(text);
    if (!parsed) return refused(parsed.error(), std::nullopt);
    const Chord& chord = *parsed;
    const PressAction other = action == PressAction::toggle ? PressAction::pasteLast : PressAction::toggle;
    const std::optional<Chord> other_current = current_of(state, other);
    const std::optional<Chord> own_current = current_of(state, action);
    auto presets = press_presets(action, HostOs::windows);
    // Reads the next parsable preset through pos on each round. It skips the entered chord and any
    // preset the press rules refuse, and returns the first preset that extra accepts.
    auto suggest = [&](auto&& extra) -> std::optional<Chord> {
        std::size_t pos = 0;
        while (auto preset = first_parsable_chord(presets, &pos)) {
            if (chords_equal(*preset, chord)) continue;
            if (check_press_advice(HostOs::windows, action, *preset, state.bindings, other_current)) continue;
            if (extra(*preset)) return preset;
        }
        return std::nullopt;
    };
    // A refusal by the rules suggests the first preset that passes them, since the extra test
    // accepts everything.
    if (auto reason = check_press_advice(HostOs::windows, action, chord, state.bindings, other_current))
        return refused(std::move(*reason), caps_of(suggest([](const Chord&) { return true; })));
    std::optional<std::string> warning;
    // The optional compares as false when there is no key, so only Ctrl with the Space key gets
    // this warning.
    if (chord.mods == mod::ctrl && chord.key == "Space")
        warning = "Code editors use Ctrl + Space for suggestions, and some keyboards use it to switch input language. "
                  "Vorlo will take it over while it is running.";
    // Entering the chord this action already uses passes, with any warning, and skips the system
    // probe.
    if (own_current && chords_equal(*own_current, chord)) return passed(warning);
    if (chord_taken_elsewhere(chord, input)) {
        // A preset counts as usable when it is this action's own current chord or when the probe
        // finds it free.
        auto s = suggest([&](const Chord& preset) {
            return (own_current && chords_equal(*own_current, preset)) || !chord_taken_elsewhere(preset, input);
        });
        return refused(std::string(kTakenReason), caps_of(s));
    }
    return passed(warning);
}

// Parse, hold advice, a warning for three keys, then the system probe. The probe returns false for
// keyless chords, so those pass once the advice is satisfied.
ChordCheck check_hold_chord(HotkeyFeature feature, std::string_view text, const CheckState& state,
                            platform::Input& input) {
    auto parsed = parse_chord(text);
    if (!parsed) return refused(parsed.error(), std::nullopt);
    const Chord& chord = *parsed;
    if (auto reason = check_hold_advice(HostOs::windows, feature, chord, state.bindings, state.pairs)) {
        std::optional<Chord> s;
        // Suggests the first ranked preset other than the entered chord that gets no advice
        // against the current bindings and pairs.
        for (const Chord& preset : preset_chords(HostOs::windows, feature)) {
            if (chords_equal(preset, chord)) continue;
            if (check_hold_advice(HostOs::windows, feature, preset, state.bindings, state.pairs)) continue;
            s = preset;
            break;
        }
        return refused(std::move(*reason), caps_of(s));
    }
    std::optional<std::string> warning;
    // Ctrl+Alt+K counts 3 and gets the warning; Ctrl+Super counts 2 and gets none.
    if (modifier_count(chord.mods) + (chord.key ? 1 : 0) >= 3) warning = "Two keys are easier to press.";
    if (chord_taken_elsewhere(chord, input)) {
        // first_usable_chord judges presets with empty bindings, so only the hold rules and the
        // probe filter this suggestion.
        auto s = first_usable_chord(
            feature, [&](const Chord& c) { return !chord_taken_elsewhere(c, input); }, state.pairs);
        return refused(std::string(kTakenReason), caps_of(s));
    }
    return passed(warning);
}

}  // namespace vexo::hotkeys
