/*
 * Holds the built-in ranked chord texts and turns them into parsed chords. Tables are chosen by
 * host OS, macOS or the PC set for every other OS, and by feature or press action. preset_chords
 * parses every hold table once, on its first call, caches the six lists, and aborts the program if
 * any built-in text fails to parse. first_parsable_chord walks a list with a cursor the caller
 * keeps, so repeated calls move down the ranking.
 */
#include "hotkeys/presets.hpp"

#include <array>
#include <cstdlib>

#include "base/log.hpp"

namespace vexo::hotkeys {
namespace {

// PC hold presets, three per feature; the first of each is that feature's default.
constexpr std::array<std::string_view, 3> kDictatePc{"Ctrl+Super", "Ctrl+Super+Z", "Alt+Super+Z"};
constexpr std::array<std::string_view, 3> kAskPc{"Alt+Super", "Ctrl+Super+Space", "Alt+Super+Space"};
constexpr std::array<std::string_view, 3> kDrawPc{"Shift+Super", "Ctrl+Super+A", "Alt+Super+A"};
// The macOS tables hold two ranked chords each, not three.
constexpr std::array<std::string_view, 2> kDictateMac{"Fn", "Ctrl+Alt+Z"};
constexpr std::array<std::string_view, 2> kAskMac{"Ctrl+Alt", "Ctrl+Alt+A"};
constexpr std::array<std::string_view, 2> kDrawMac{"Ctrl+Super", "Ctrl+Alt+X"};

// press_default repeats the first text of each of these press tables, so changing a table's head
// also needs press_default changed.
constexpr std::array<std::string_view, 3> kTogglePc{"Ctrl+Alt+Space", "Ctrl+Space", "Alt+Shift+Space"};
constexpr std::array<std::string_view, 2> kToggleMac{"Ctrl+Shift+Space", "Alt+Shift+Space"};
constexpr std::array<std::string_view, 2> kPastePc{"Alt+Shift+V", "Alt+Super+V"};
constexpr std::array<std::string_view, 2> kPasteMac{"Ctrl+Super+V", "Alt+Super+V"};

}  // namespace

std::span<const std::string_view> hold_preset_texts(HostOs os, HotkeyFeature feature) {
    bool mac = os == HostOs::macos;
    switch (feature) {
        // Any OS other than macos gets the PC table.
        case HotkeyFeature::Ask: return mac ? std::span<const std::string_view>(kAskMac) : kAskPc;
        case HotkeyFeature::Draw: return mac ? std::span<const std::string_view>(kDrawMac) : kDrawPc;
        // Dictate breaks to the shared return, which also serves any feature value not listed.
        case HotkeyFeature::Dictate: break;
    }
    return mac ? std::span<const std::string_view>(kDictateMac) : kDictatePc;
}

std::vector<Chord> parse_chord_list(std::span<const std::string_view> texts, std::string_view what) {
    std::vector<Chord> out;
    for (std::string_view text : texts) {
        auto chord = parse_chord(text);
        if (!chord) {
            // Only `what` is logged, not the text that failed, before the program ends.
            log_line("hotkeys", what);
            std::abort();
        }
        out.push_back(std::move(*chord));
    }
    return out;
}

const std::vector<Chord>& preset_chords(HostOs os, HotkeyFeature feature) {
    // A function-local static, so the parsing and any abort happen once, on the first call. Each
    // OS half takes three consecutive slots, indexed by the feature's value.
    static const std::array<std::vector<Chord>, 6> lists = [] {
        std::array<std::vector<Chord>, 6> all;
        for (int mac = 0; mac < 2; ++mac)
            for (HotkeyFeature f : kFeatures)
                all[static_cast<std::size_t>(mac * 3) + static_cast<std::size_t>(f)] = parse_chord_list(
                    hold_preset_texts(mac ? HostOs::macos : HostOs::windows, f), "ranked chords parse");
        return all;
    }();
    // Every OS other than macos reads the PC half (index 0).
    std::size_t mac = os == HostOs::macos ? 1 : 0;
    return lists[mac * 3 + static_cast<std::size_t>(feature)];
}

std::span<const std::string_view> press_presets(PressAction action, HostOs os) {
    bool mac = os == HostOs::macos;
    // Any action other than toggle gets the paste tables.
    if (action == PressAction::toggle) return mac ? std::span<const std::string_view>(kToggleMac) : kTogglePc;
    return mac ? std::span<const std::string_view>(kPasteMac) : kPastePc;
}

std::string_view press_default(PressAction action, HostOs os) {
    bool mac = os == HostOs::macos;
    if (action == PressAction::toggle) return mac ? "Ctrl+Shift+Space" : "Ctrl+Alt+Space";
    return mac ? "Ctrl+Super+V" : "Alt+Shift+V";
}

// `pos` must point at a valid index counter. Example: if texts[0] fails to parse and texts[1]
// parses, a call from pos 0 returns texts[1]'s chord with pos at 2; a later call from 2 on a
// two-item list returns none.
std::optional<Chord> first_parsable_chord(std::span<const std::string_view> texts, std::size_t* pos) {
    while (*pos < texts.size()) {
        auto chord = parse_chord(texts[(*pos)++]);
        if (chord) return std::move(*chord);
    }
    return std::nullopt;
}

}  // namespace vexo::hotkeys
