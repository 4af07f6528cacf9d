/*
 * Checks hotkey chord validation against fixed advice texts. check_hold_advice and
 * check_press_advice are driven by tables of OS, feature or action, and chord, where each row's
 * expected reason shows which rule wins for that chord. The FullCheck tests run check_hold_chord
 * and check_press_chord against a simulated input that can mark chords as taken, and compare ok,
 * reason, suggested caps and warning. The last tests pin the JSON form of a check and the preset
 * helpers.
 */
#include "hotkeys/checks.hpp"

#include <gtest/gtest.h>

#include "hotkeys/presets.hpp"
#include "platform/sim/input_sim.hpp"

namespace vexo::hotkeys {
namespace {

using Caps = std::vector<std::string>;
using platform::kModAlt;
using platform::kModControl;
using platform::kModShift;
using platform::kModWin;

// A text that fails to parse is reported as a test failure naming it, and an empty Chord is
// returned so the rest of the table still runs.
Chord chord(std::string_view text) {
    auto c = parse_chord(text);
    EXPECT_TRUE(c) << text;
    return c.value_or(Chord{});
}

// Maps "no advice" to the literal "none" so each row can compare one string.
std::string advice_or_none(const std::optional<std::string>& reason) { return reason.value_or("none"); }

// One row of the hold table; pairs set to false makes every chord without a regular key fail with
// the "cannot watch keys held on their own" text, as the rows show.
struct HoldCase {
    HostOs os;
    HotkeyFeature feature;
    std::string_view chord;
    bool pairs;
    std::string_view reason;  // "none" when the chord passes
};

// Each row pins which rule wins. "Ctrl+Alt+Shift+Super" gets the more-than-three rule though it
// has no letter. Ctrl+Shift+A fails on Windows but passes on macOS. A lone Ctrl passes for Dictate
// but not for Ask, and a lone Fn passes only on macOS.
TEST(HoldAdvice, RulesInOrder) {
    const auto W = HostOs::windows, M = HostOs::macos;
    const auto D = HotkeyFeature::Dictate, A = HotkeyFeature::Ask, R = HotkeyFeature::Draw;
    const HoldCase cases[] = {
        {W, D, "A", true, "A on its own would fire every time you type it. Hold Ctrl and Win with it."},
        {M, D, "A", true, "A on its own would fire every time you type it. Hold Control and Option with it."},
        {W, D, "F5", true, "F5 on its own is used all the time. Hold Ctrl and Win with it."},
        {W, D, "Space", true, "Space on its own is used all the time. Hold Ctrl and Win with it."},
        {W, D, "Ctrl+Alt+Shift+A", true, "That is more than three keys. Pick two."},
        {W, D, "Ctrl+Alt+Shift+Super", true, "That is more than three keys. Pick two."},
        {W, D, "Fn+Ctrl+K", true, "Fn with a key is handled by the keyboard itself. Use other keys."},
        {W, D, "Shift+K", true, "Shift with a key types a capital or a symbol. Hold Ctrl and Win instead."},
        {W, D, "Super+K", true, "Win with one key is kept for the system."},
        {M, D, "Cmd+K", true, "\u2318 with one key is kept for the system."},
        {W, D, "Ctrl+A", true, "Apps use Ctrl with a key for their own commands, like copy and save. Add another key."},
        {W, D, "Alt+A", true, "Apps use Alt with a key for their own commands, like copy and save. Add another key."},
        {W, D, "Ctrl+Shift+A", true,
         "Apps like VS Code, Slack, Teams and browsers use Ctrl+Shift with a key. Hold Ctrl and Win instead."},
        {M, D, "Ctrl+Shift+A", true, "none"},
        {W, D, "Ctrl+Shift+Space", true, "none"},
        {W, D, "Ctrl+Alt+A", true, "none"},
        {W, D, "Ctrl+Super+D", true, "Windows uses Ctrl+Win+D to add a desktop."},
        {W, D, "RightAlt", true,
         "On many keyboards Right Alt is AltGr, which types letters like \u00e9 and \u20ac. Use Right Ctrl."},
        {W, A, "Ctrl", true, "One key held on its own happens all the time while typing. Hold two together."},
        {W, R, "RightCtrl", true, "One key held on its own happens all the time while typing. Hold two together."},
        {M, A, "Fn", true, "none"},
        {W, D, "Alt", true, "One key held on its own happens all the time while typing. Hold two together."},
        {W, D, "Shift", true, "One key held on its own happens all the time while typing. Hold two together."},
        {W, D, "Super", true, "One key held on its own happens all the time while typing. Hold two together."},
        {W, D, "Fn", true, "One key held on its own happens all the time while typing. Hold two together."},
        {M, D, "Fn", true, "none"},
        {M, D, "RightAlt", true, "none"},
        {W, D, "Ctrl", true, "none"},
        {W, D, "RightCtrl", true, "none"},
        {W, D, "Fn+Ctrl", true, "This keyboard does not tell apps about Fn. Use other keys."},
        {W, D, "Ctrl", false, "This computer cannot watch keys held on their own yet. Add a letter."},
        {W, D, "Ctrl+Super", false, "This computer cannot watch keys held on their own yet. Add a letter."},
        {W, D, "Ctrl+Super", true, "none"},
        {W, D, "Ctrl+Alt", true, "On many keyboards Ctrl+Alt is AltGr, which types letters like \u00e9 and \u20ac."},
        {M, D, "Alt+Super", true, "Finder uses Option+Command while you drag files."},
        {HostOs::linux, D, "Ctrl+Alt+T", true, "Ctrl+Alt+T opens a terminal on most desktops."},
    };
    // Empty bindings keep the clash rule out of this table; a failing row prints its chord and OS.
    for (const HoldCase& c : cases)
        EXPECT_EQ(advice_or_none(check_hold_advice(c.os, c.feature, chord(c.chord), {}, c.pairs)), c.reason)
            << c.chord << " os " << host_os_text(c.os);
}

// A chord bound to a different feature is refused with that feature's verb, while the same chord
// for its own feature passes.
TEST(HoldAdvice, ChordOfAnotherFeature) {
    std::vector<Binding> bindings{{HotkeyFeature::Dictate, chord("Ctrl+Super"), ChordSource::Default}};
    EXPECT_EQ(advice_or_none(check_hold_advice(HostOs::windows, HotkeyFeature::Ask, chord("Ctrl+Super"), bindings, true)),
              "These keys already dictate. Pick others, or change that one first.");
    // The feature's own binding is no clash.
    EXPECT_EQ(advice_or_none(check_hold_advice(HostOs::windows, HotkeyFeature::Dictate, chord("Ctrl+Super"), bindings, true)),
              "none");
}

// Press checks take no pairs flag, because a pressed chord always needs a regular key.
struct PressCase {
    HostOs os;
    PressAction action;
    std::string_view chord;
    std::string_view reason;
};

// Press rules differ from hold rules. Modifier-only chords fail outright. Alt with a letter fails
// only on Windows, and Alt+Enter passes there because Enter is not a letter. Cmd+K on macOS is
// refused as an app command rather than as a system key.
TEST(PressAdvice, RulesInOrder) {
    const auto W = HostOs::windows, M = HostOs::macos;
    const auto T = PressAction::toggle, P = PressAction::pasteLast;
    const PressCase cases[] = {
        {W, T, "A", "A on its own is used all the time. Hold Ctrl, Alt or Shift with it."},
        {M, T, "Space", "Space on its own is used all the time. Hold Control, Option or Command with it."},
        {W, T, "Ctrl+Super", "These keys are pressed, not held, so they need a letter, a number or Space with them."},
        {W, T, "Ctrl+Alt+Shift+K", "That is more than three keys. Pick two or three."},
        {W, T, "Fn+Ctrl+K", "Fn with a key is handled by the keyboard itself. Use other keys."},
        {W, T, "Ctrl+K", "Apps use Ctrl with a key for their own commands, like copy and save. Add another key."},
        {W, T, "Ctrl+Space", "none"},
        {W, T, "Alt+A", "Apps use Alt with a letter to open their menus. Add another key."},
        {M, T, "Alt+A", "none"},
        {W, T, "Alt+Enter", "none"},
        {W, T, "Alt+F4", "Windows uses Alt+F4 to close apps."},
        {W, T, "Shift+K", "Shift with a key types a capital or a symbol. Add Ctrl or Alt."},
        {M, T, "Shift+K", "Shift with a key types a capital or a symbol. Add Control or Option."},
        {W, T, "Ctrl+Shift+K", "Apps like VS Code, Slack, Teams and browsers use Ctrl+Shift with a key. Use Alt+Shift instead."},
        {W, T, "Ctrl+Shift+Space", "none"},
        {W, T, "Super+K", "Win with one key is kept for the system."},
        {M, T, "Cmd+K", "Apps use Command with a key for their own commands, like copy and save. Add another key."},
        {W, T, "Ctrl+Super+V", "Windows uses Ctrl+Win+V for sound output."},
        {W, P, "Alt+Space", "Windows uses Alt+Space for the window menu."},
        {W, P, "Alt+Shift+V", "none"},
    };
    // Empty bindings and no chord for the other press action keep both clash rules out of this
    // table.
    for (const PressCase& c : cases)
        EXPECT_EQ(advice_or_none(check_press_advice(c.os, c.action, chord(c.chord), {}, std::nullopt)), c.reason)
            << c.chord << " os " << host_os_text(c.os);
}

// The last argument is the other press action's chord: checking toggle against it names pasting,
// checking pasteLast names start and stop. A hold binding from a Fallback source clashes as well.
TEST(PressAdvice, ChordsInUse) {
    std::vector<Binding> hold{{HotkeyFeature::Dictate, chord("Ctrl+Super+Z"), ChordSource::Fallback}};
    EXPECT_EQ(advice_or_none(check_press_advice(HostOs::windows, PressAction::toggle, chord("Ctrl+Super+Z"), hold, std::nullopt)),
              "These keys already dictate. Pick others, or change that one first.");
    EXPECT_EQ(advice_or_none(check_press_advice(HostOs::windows, PressAction::toggle, chord("Alt+Shift+V"), {},
                                                chord("Alt+Shift+V"))),
              "These keys already paste your last dictation. Pick others, or change that one first.");
    EXPECT_EQ(advice_or_none(check_press_advice(HostOs::windows, PressAction::pasteLast, chord("Ctrl+Alt+Space"), {},
                                                chord("Ctrl+Alt+Space"))),
              "These keys already start and stop dictation. Pick others, or change that one first.");
}

// Shared state starts with pairs on, Ctrl+Alt+Space as the current toggle chord and Alt+Shift+V as
// the current paste chord, which the press tests rely on.
class FullCheck : public ::testing::Test {
protected:
    platform::sim::SimInput input;
    CheckState state{{}, true, chord("Ctrl+Alt+Space"), chord("Alt+Shift+V")};
};

// Failing rows suggest the caps of a free preset: Ctrl+Win when pairs is on, Ctrl+Win+Z when it is
// off. An unparsable text gets no suggestion, and a passing three-key chord gets only a warning.
TEST_F(FullCheck, HoldChecks) {
    struct Case {
        std::string_view text;
        bool pairs;
        bool ok;
        std::optional<std::string> reason;
        std::optional<Caps> suggestion;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {"Ctrl+Super", true, true, std::nullopt, std::nullopt, std::nullopt},
        {"Ctrl+Alt", true, false, "On many keyboards Ctrl+Alt is AltGr, which types letters like \u00e9 and \u20ac.",
         Caps{"Ctrl", "Win"}, std::nullopt},
        {"Ctrl+Alt", false, false, "This computer cannot watch keys held on their own yet. Add a letter.",
         Caps{"Ctrl", "Win", "Z"}, std::nullopt},
        {"Ctrl", true, true, std::nullopt, std::nullopt, std::nullopt},
        {"Ctrl+Alt+A", true, true, std::nullopt, std::nullopt, "Two keys are easier to press."},
        {"Ctrl+Alt+Shift+A", true, false, "That is more than three keys. Pick two.", Caps{"Ctrl", "Win"}, std::nullopt},
        {"Ctrl+Foo", true, false, "\"Ctrl+Foo\" is not a key combination this app knows.", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The fixture state is shared by every row, so pairs must be set again for each one.
        state.pairs = c.pairs;
        ChordCheck check = check_hold_chord(HotkeyFeature::Dictate, c.text, state, input);
        EXPECT_EQ(check.ok, c.ok) << c.text;
        EXPECT_EQ(check.reason, c.reason) << c.text;
        EXPECT_EQ(check.suggestion, c.suggestion) << c.text;
        EXPECT_EQ(check.warning, c.warning) << c.text;
    }
}

// A chord another app holds fails the probe, and the suggestion skips any preset that is taken
// too.
TEST_F(FullCheck, HoldChordTakenElsewhere) {
    input.take_chord_elsewhere(kModControl | kModAlt, 'K');
    ChordCheck check = check_hold_chord(HotkeyFeature::Dictate, "Ctrl+Alt+K", state, input);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.reason, "Another app on this computer already uses these keys.");
    EXPECT_EQ(check.suggestion, (Caps{"Ctrl", "Win"}));
    EXPECT_EQ(check.warning, std::nullopt);
    // Without raw input the usable preset is the first keyed one that is free.
    state.pairs = false;
    input.take_chord_elsewhere(kModControl | kModWin, 'Z');
    check = check_hold_chord(HotkeyFeature::Dictate, "Ctrl+Alt+K", state, input);
    // Ctrl+Win+Z is now taken, so the next keyed preset, Alt+Win+Z, is offered.
    EXPECT_EQ(check.suggestion, (Caps{"Alt", "Win", "Z"}));
    input.take_chord_elsewhere(kModAlt | kModWin, 'Z');
    check = check_hold_chord(HotkeyFeature::Dictate, "Ctrl+Alt+K", state, input);
    // With both keyed presets taken, no suggestion is given at all.
    EXPECT_EQ(check.suggestion, std::nullopt);
    // The program's own global shortcut reads as taken as well.
    ASSERT_TRUE(input.claim_own_shortcut(kModControl | kModAlt, 'J'));
    EXPECT_EQ(check_hold_chord(HotkeyFeature::Dictate, "Ctrl+Alt+J", state, input).reason,
              "Another app on this computer already uses these keys.");
}

// The press check skips the probe for its own action's current chord, which is also the suggestion
// when another chord fails.
TEST_F(FullCheck, PressChecks) {
    // Its own current chord passes without a probe.
    input.take_chord_elsewhere(kModControl | kModAlt, ' ');
    unsigned probes = input.probe_count();
    ChordCheck own = check_press_chord(PressAction::toggle, "Ctrl+Alt+Space", state, input);
    EXPECT_TRUE(own.ok);
    // An unchanged probe count shows that no probe ran, even though Ctrl+Alt+Space was just marked
    // taken elsewhere.
    EXPECT_EQ(input.probe_count(), probes);

    // Ctrl+Space passes the advice rules but carries a warning about the apps that use it.
    ChordCheck ctrl_space = check_press_chord(PressAction::toggle, "Ctrl+Space", state, input);
    EXPECT_TRUE(ctrl_space.ok);
    EXPECT_EQ(ctrl_space.warning, "Code editors use Ctrl + Space for suggestions, and some keyboards use it to switch "
                                  "input language. Vorlo will take it over while it is running.");

    ChordCheck menu = check_press_chord(PressAction::toggle, "Alt+A", state, input);
    EXPECT_FALSE(menu.ok);
    EXPECT_EQ(menu.reason, "Apps use Alt with a letter to open their menus. Add another key.");
    EXPECT_EQ(menu.suggestion, (Caps{"Ctrl", "Alt", "Space"}));

    // Alt+Shift+V is the paste chord held in state, so toggle may not take it.
    ChordCheck clash = check_press_chord(PressAction::toggle, "Alt+Shift+V", state, input);
    EXPECT_EQ(clash.reason, "These keys already paste your last dictation. Pick others, or change that one first.");

    input.take_chord_elsewhere(kModAlt | kModShift, 'Q');
    ChordCheck taken = check_press_chord(PressAction::toggle, "Alt+Shift+Q", state, input);
    EXPECT_FALSE(taken.ok);
    EXPECT_EQ(taken.reason, "Another app on this computer already uses these keys.");
    // The own current chord is suggested even though the probe would refuse it.
    EXPECT_EQ(taken.suggestion, (Caps{"Ctrl", "Alt", "Space"}));

    EXPECT_EQ(check_press_chord(PressAction::toggle, "Ctrl+Alt+Shift+K", state, input).reason,
              "That is more than three keys. Pick two or three.");
    EXPECT_EQ(check_press_chord(PressAction::toggle, "Ctrl+Shift", state, input).reason,
              "These keys are pressed, not held, so they need a letter, a number or Space with them.");
}

// All four fields appear in the JSON, with an absent warning written as null.
TEST_F(FullCheck, JsonForm) {
    ChordCheck check = check_hold_chord(HotkeyFeature::Dictate, "Ctrl+Alt", state, input);
    EXPECT_EQ(json_compact(check.to_json()),
              "{\"ok\":false,\"reason\":\"On many keyboards Ctrl+Alt is AltGr, which types letters like \u00e9 and "
              "\u20ac.\",\"suggestion\":[\"Ctrl\",\"Win\"],\"warning\":null}");
}

// preset_chords lists presets with the default first. first_parsable_chord returns the next entry
// that parses and moves pos past it. Here the first call skips "nope+nope" and returns Ctrl+K, the
// second skips "A+B" and returns Alt+L, and the third finds nothing more.
TEST(Presets, ParseAndDefaults) {
    EXPECT_EQ(key_names_of(preset_chords(HostOs::windows, HotkeyFeature::Dictate).front()), "Ctrl+Super");
    EXPECT_EQ(key_names_of(preset_chords(HostOs::macos, HotkeyFeature::Dictate).front()), "Fn");
    EXPECT_EQ(key_names_of(preset_chords(HostOs::windows, HotkeyFeature::Draw).back()), "Alt+Super+A");
    EXPECT_EQ(press_default(PressAction::toggle, HostOs::windows), "Ctrl+Alt+Space");
    EXPECT_EQ(press_default(PressAction::pasteLast, HostOs::macos), "Ctrl+Super+V");
    const std::string_view texts[] = {"nope+nope", "Ctrl+K", "A+B", "Alt+L"};
    std::size_t pos = 0;
    EXPECT_EQ(key_names_of(*first_parsable_chord(texts, &pos)), "Ctrl+K");
    EXPECT_EQ(key_names_of(*first_parsable_chord(texts, &pos)), "Alt+L");
    EXPECT_EQ(first_parsable_chord(texts, &pos), std::nullopt);
}

}  // namespace
}  // namespace vexo::hotkeys
