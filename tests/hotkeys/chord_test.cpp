/*
 * Checks chord parsing and naming. parse_chord must accept key aliases and give each chord one
 * canonical text form, a modifier mask and per-OS caps, or fail with a fixed message. The
 * remaining tests cover chords_equal, caps and caps_text on macOS and Linux, the key_name code
 * table with its range, and the log form written by format_recent_key.
 */
#include "hotkeys/chord.hpp"

#include <gtest/gtest.h>

namespace vexo::hotkeys {
namespace {

using Caps = std::vector<std::string>;

// The rows give the mask bits: Ctrl 0x01, Alt 0x02, Shift 0x04, Super 0x08 and Fn 0x10. 0x20 is
// added only for a lone right Ctrl or right Alt; "Right Ctrl" gives 0x21, while "RightCtrl+A"
// drops to 0x01 and "rshift" to plain Shift.
struct ParseCase {
    std::string_view input;
    std::string_view text;  // expected text form, or empty when parsing must fail
    std::uint8_t mods;
    Caps caps;
};

// Spaces and empty parts between '+' are ignored and repeated modifiers collapse. The text form
// orders modifiers Ctrl, Alt, Shift, Super, Fn, while caps put Fn first: "Fn+Ctrl+K" reads as
// "Ctrl+Fn+K" with caps Fn, Ctrl, K.
TEST(ChordParse, AliasesTextFormsAndCaps) {
    const ParseCase cases[] = {
        {"ctrl+alt+space", "Ctrl+Alt+Space", 0x03, {"Ctrl", "Alt", "Space"}},
        {"Control + Option + SPACE", "Ctrl+Alt+Space", 0x03, {"Ctrl", "Alt", "Space"}},
        {"\u2303+\u2325+Space", "Ctrl+Alt+Space", 0x03, {"Ctrl", "Alt", "Space"}},
        {"Ctrl++Space", "Ctrl+Space", 0x01, {"Ctrl", "Space"}},
        {"Right Ctrl", "RightCtrl", 0x21, {"Right Ctrl"}},
        {"ralt", "RightAlt", 0x22, {"Right Alt"}},
        {"RightCtrl+A", "Ctrl+A", 0x01, {"Ctrl", "A"}},
        {"RightCtrl+Shift", "Ctrl+Shift", 0x05, {"Ctrl", "Shift"}},
        {"RightCtrl+RightAlt", "Ctrl+Alt", 0x03, {"Ctrl", "Alt"}},
        {"rshift", "Shift", 0x04, {"Shift"}},
        {"rwin", "Super", 0x08, {"Win"}},
        {"globe", "Fn", 0x10, {"Fn"}},
        {"Windows+L", "Super+L", 0x08, {"Win", "L"}},
        {"LCtrl + left shift", "Ctrl+Shift", 0x05, {"Ctrl", "Shift"}},
        {"Ctrl+Ctrl+Win", "Ctrl+Super", 0x09, {"Ctrl", "Win"}},
        {"Fn+Ctrl+K", "Ctrl+Fn+K", 0x11, {"Fn", "Ctrl", "K"}},
        {"KeyQ", "Q", 0, {"Q"}},
        {"Key;", "Semicolon", 0, {"Semicolon"}},
        {"Digit3", "3", 0, {"3"}},
        {"ArrowLeft", "Left", 0, {"Left"}},
        {"Esc", "Escape", 0, {"Escape"}},
        {"F24", "F24", 0, {"F24"}},
        {"f05", "F5", 0, {"F5"}},
        {"a", "A", 0, {"A"}},
        {"Alt+`", "Alt+Backquote", 0x02, {"Alt", "Backquote"}},
        {"Alt+bracketright", "Alt+BracketRight", 0x02, {"Alt", "BracketRight"}},
        {"Shift+Super+return", "Shift+Super+Enter", 0x0C, {"Shift", "Win", "Enter"}},
    };
    for (const ParseCase& c : cases) {
        auto chord = parse_chord(c.input);
        // ASSERT rather than EXPECT because the checks below dereference the chord; a failure
        // prints the parser's error text.
        ASSERT_TRUE(chord) << c.input << ": " << chord.error();
        EXPECT_EQ(key_names_of(*chord), c.text) << c.input;
        EXPECT_EQ(chord->mods, c.mods) << c.input;
        // Caps are taken for Windows, where Super is shown as "Win".
        EXPECT_EQ(chord_caps(*chord, HostOs::windows), c.caps) << c.input;
    }
}

// An input made only of blanks and '+' counts as empty; an unknown name is echoed back exactly as
// given, surrounding spaces included.
TEST(ChordParse, ErrorTexts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "No keys were given."},
        {"+", "No keys were given."},
        {" + ", "No keys were given."},
        {"A+B", "\"A+B\" has two keys that are not Ctrl, Alt, Shift or Win. Use one."},
        // "F+5" is two parts: the letter F and the digit 5.
        {"F+5", "\"F+5\" has two keys that are not Ctrl, Alt, Shift or Win. Use one."},
        {"A+Foo", "\"A+Foo\" is not a key combination this app knows."},
        {"Ctrl+Foo", "\"Ctrl+Foo\" is not a key combination this app knows."},
        {" Ctrl+F25 ", "\" Ctrl+F25 \" is not a key combination this app knows."},
        {"F0", "\"F0\" is not a key combination this app knows."},
        {"F100", "\"F100\" is not a key combination this app knows."},
        {"Numpad1", "\"Numpad1\" is not a key combination this app knows."},
        {"PrintScreen", "\"PrintScreen\" is not a key combination this app knows."},
        {"page up", "\"page up\" is not a key combination this app knows."},
        {"altgr+A", "\"altgr+A\" is not a key combination this app knows."},
        {"ctrlleft", "\"ctrlleft\" is not a key combination this app knows."},
        {"rightmeta", "\"rightmeta\" is not a key combination this app knows."},
    };
    for (const auto& [input, error] : cases) {
        auto chord = parse_chord(input);
        ASSERT_FALSE(chord) << input;
        EXPECT_EQ(chord.error(), error) << input;
    }
}

// Aliases compare equal, but a lone RightCtrl keeps its right-side bit and so differs from Ctrl.
TEST(ChordParse, EqualityUsesCanonicalNames) {
    EXPECT_TRUE(chords_equal(*parse_chord("ctrl+a"), *parse_chord("Control + KeyA")));
    EXPECT_FALSE(chords_equal(*parse_chord("Ctrl"), *parse_chord("RightCtrl")));
    EXPECT_FALSE(chords_equal(*parse_chord("Ctrl+A"), *parse_chord("Ctrl")));
}

TEST(ChordCaps, OtherSystemsWords) {
    Chord fn_ctrl = *parse_chord("Fn+Ctrl");
    EXPECT_EQ(key_names_of(fn_ctrl), "Ctrl+Fn");
    EXPECT_EQ(chord_caps(fn_ctrl, HostOs::windows), (Caps{"Fn", "Ctrl"}));
    Chord all = *parse_chord("Ctrl+Alt+Shift+Cmd");
    EXPECT_EQ(chord_caps(all, HostOs::macos), (Caps{"\u2303", "\u2325", "\u21e7", "\u2318"}));
    EXPECT_EQ(caps_text(all, HostOs::macos), "Control+Option+Shift+Command");
    EXPECT_EQ(caps_text(fn_ctrl, HostOs::macos), "Fn+Control");
    EXPECT_EQ(caps_text(*parse_chord("RightAlt"), HostOs::macos), "Right Option");
    EXPECT_EQ(chord_caps(*parse_chord("Super+L"), HostOs::linux), (Caps{"Super", "L"}));
    EXPECT_EQ(caps_text(*parse_chord("Ctrl+Super"), HostOs::windows), "Ctrl+Win");
}

// Codes without a name print as "Key" plus two upper-case hex digits, and anything from 256 up has
// no name. F1 to F24 cover 0x70 to 0x87, so 0x88 falls back to the hex form.
TEST(KeyNames, TableRowsAndRange) {
    EXPECT_EQ(key_name(0x10), "Key10");
    EXPECT_EQ(key_name(0x11), "Key11");
    EXPECT_EQ(key_name(0x5B), "Key5B");
    EXPECT_EQ(key_name(0xFF), "KeyFF");
    EXPECT_EQ(key_name(0x00), "Key00");
    EXPECT_EQ(key_name(0xBA), "Semicolon");
    EXPECT_EQ(key_name(0xC0), "Backquote");
    EXPECT_EQ(key_name(0xDE), "Quote");
    EXPECT_EQ(key_name(0x70), "F1");
    EXPECT_EQ(key_name(0x87), "F24");
    EXPECT_EQ(key_name(0x88), "Key88");
    EXPECT_EQ(key_name(0x20), "Space");
    EXPECT_EQ(key_name(0x28), "Down");
    EXPECT_EQ(key_name(0x2E), "Delete");
    EXPECT_EQ(key_name(0x5A), "Z");
    EXPECT_EQ(key_name(256), std::nullopt);
    // Every name a chord can hold maps back to its code.
    EXPECT_EQ(vk_of_key_name("Z"), 0x5A);
    EXPECT_EQ(vk_of_key_name("Space"), 0x20);
    EXPECT_EQ(vk_of_key_name("Key11"), std::nullopt);  // modifier codes are skipped
}

TEST(RecentKey, LogForm) {
    // The age is now minus the recorded time, 100 minus 96 giving "-4ms"; a time after now, 50
    // against 10, prints as 0. A code above 255 prints as "vk" plus lower-case hex.
    EXPECT_EQ(format_recent_key({96, 0x11, 0x3, 0x1D, true}, 100), "~-Key11(e0)@-4ms");
    EXPECT_EQ(format_recent_key({0, 0x20, 0, 0x39, false}, 120), "+Space@-120ms");
    EXPECT_EQ(format_recent_key({50, 0xFF, 0, 0, false}, 10), "+(f)(m0)@-0ms");
    EXPECT_EQ(format_recent_key({10, 0x1E8, 1, 5, false}, 10), "-vk1e8@-0ms");
}

}  // namespace
}  // namespace vexo::hotkeys
