/*
 * Turns typed key text into a Chord and back into names and key caps, and keeps the virtual-key
 * name table used by the probe and the key log. parse_chord splits on '+', tries each part as a
 * modifier alias before a key alias, and clears the right-side bits unless the chord is a lone
 * right Ctrl or right Alt. key_names_of gives the fixed spelling the conflict tables match, while
 * chord_caps and caps_text give labels for each system. build_key_names fills a 256-entry table
 * once; key_name and vk_of_key_name share it, and every name in it points at static storage.
 */
#include "hotkeys/chord.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <mutex>

#include "base/unicode.hpp"

namespace vexo::hotkeys {
namespace {

// Changes only A to Z, so the bytes of multi-byte UTF-8 such as the symbol aliases pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decodes whole code points, so a multi-byte white-space character is dropped entirely and the
// other bytes are copied as they are. "left ctrl" becomes "leftctrl".
std::string without_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = decode_utf8(text, pos);
        if (!is_white_space(cp)) out.append(text.substr(start, pos - start));
    }
    return out;
}

struct Alias {
    std::string_view text;
    std::uint8_t bits;
};

// Every text is lowercase with no spaces, because modifier_alias folds its input that way before
// comparing. Left and right Shift, and left and right Win, share one bit, while right Ctrl and
// right Alt have their own.
constexpr Alias kModifierAliases[] = {
    {"ctl", mod::ctrl},           {"ctrl", mod::ctrl},          {"lctrl", mod::ctrl},
    {"control", mod::ctrl},       {"leftctrl", mod::ctrl},      {"controlleft", mod::ctrl},
    {"\u2303", mod::ctrl},        {"rctrl", mod::right_ctrl},   {"rightctrl", mod::right_ctrl},
    {"controlright", mod::right_ctrl}, {"rightcontrol", mod::right_ctrl},
    {"alt", mod::alt},            {"opt", mod::alt},            {"lalt", mod::alt},
    {"lmenu", mod::alt},          {"option", mod::alt},         {"leftalt", mod::alt},
    {"altleft", mod::alt},        {"\u2325", mod::alt},         {"ralt", mod::right_alt},
    {"rmenu", mod::right_alt},    {"roption", mod::right_alt},  {"rightalt", mod::right_alt},
    {"altright", mod::right_alt}, {"rightoption", mod::right_alt},
    {"shift", mod::shift},        {"lshift", mod::shift},       {"rshift", mod::shift},
    {"leftshift", mod::shift},    {"shiftleft", mod::shift},    {"rightshift", mod::shift},
    {"shiftright", mod::shift},   {"\u21e7", mod::shift},
    {"win", mod::super},          {"cmd", mod::super},          {"meta", mod::super},
    {"lwin", mod::super},         {"rwin", mod::super},         {"super", mod::super},
    {"windows", mod::super},      {"command", mod::super},      {"leftwin", mod::super},
    {"rightwin", mod::super},     {"metaleft", mod::super},     {"metaright", mod::super},
    {"leftsuper", mod::super},    {"rightsuper", mod::super},   {"\u2318", mod::super},
    {"fn", mod::fn},              {"globe", mod::fn},           {"function", mod::fn},
};

struct Word {
    std::string_view text;
    std::string_view key;
};

// Lowercase texts compared after ascii_lower. The mapped names match the names in the virtual-key
// table, so a parsed key can be looked up there.
constexpr Word kKeyWords[] = {
    {"space", "Space"},         {"spacebar", "Space"},       {"enter", "Enter"},
    {"return", "Enter"},        {"tab", "Tab"},              {"esc", "Escape"},
    {"escape", "Escape"},       {"del", "Delete"},           {"delete", "Delete"},
    {"insert", "Insert"},       {"backspace", "Backspace"},  {"home", "Home"},
    {"end", "End"},             {"pageup", "PageUp"},        {"pagedown", "PageDown"},
    {"left", "Left"},           {"arrowleft", "Left"},       {"right", "Right"},
    {"arrowright", "Right"},    {"up", "Up"},                {"arrowup", "Up"},
    {"down", "Down"},           {"arrowdown", "Down"},       {"backquote", "Backquote"},
    {"minus", "Minus"},         {"equal", "Equal"},          {"quote", "Quote"},
    {"comma", "Comma"},         {"period", "Period"},        {"slash", "Slash"},
    {"semicolon", "Semicolon"}, {"backslash", "Backslash"},  {"bracketleft", "BracketLeft"},
    {"bracketright", "BracketRight"},
};

// Maps a punctuation character to the same name the key table and kKeyWords use. "/" becomes
// "Slash".
std::optional<std::string_view> punctuation_key(char c) {
    switch (c) {
        case '`': return "Backquote";
        case '-': return "Minus";
        case '=': return "Equal";
        case '[': return "BracketLeft";
        case ']': return "BracketRight";
        case '\\': return "Backslash";
        case ';': return "Semicolon";
        case '\'': return "Quote";
        case ',': return "Comma";
        case '.': return "Period";
        case '/': return "Slash";
        default: return std::nullopt;
    }
}

// Static storage for the one-character names so every key_alias answer is a static text.
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
// key_alias indexes it by number minus one, and build_key_names places it at codes 112 through
// 135.
constexpr std::array<std::string_view, 24> kFNames{"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                                   "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                                   "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};

// Both letter cases map to the uppercase view, so "k" gives "K".
std::optional<std::string_view> single_char_key(char c) {
    if (c >= 'a' && c <= 'z') return kLetters.substr(static_cast<std::size_t>(c - 'a'), 1);
    if (c >= 'A' && c <= 'Z') return kLetters.substr(static_cast<std::size_t>(c - 'A'), 1);
    if (c >= '0' && c <= '9') return kDigits.substr(static_cast<std::size_t>(c - '0'), 1);
    return punctuation_key(c);
}

// hex_storage gives each code 6 bytes for "KeyXX" and its terminator. names points into that
// storage or at static literals, so the table must outlive every view it hands out.
struct KeyNameTable {
    std::array<std::string_view, 256> names{};
    std::array<char, 256 * 6> hex_storage{};
};

// call_once makes the fill run once even when several threads ask first. Every code first gets a
// placeholder, and the known names then overwrite it: code 65 becomes "A", while code 7 keeps
// "Key07".
const KeyNameTable& build_key_names() {
    static KeyNameTable table;
    static std::once_flag once;
    std::call_once(once, [] {
        for (int vk = 0; vk < 256; ++vk) {
            char* slot = &table.hex_storage[static_cast<std::size_t>(vk) * 6];
            // Size 6 holds five characters and the terminator. Codes below 256 always give two hex
            // digits, so the 5-character view is exact.
            std::snprintf(slot, 6, "Key%02X", vk);
            table.names[static_cast<std::size_t>(vk)] = std::string_view(slot, 5);
        }
        auto set = [](int vk, std::string_view name) { table.names[static_cast<std::size_t>(vk)] = name; };
        set(8, "Backspace");
        set(9, "Tab");
        set(13, "Enter");
        set(27, "Escape");
        constexpr std::array<std::string_view, 9> nav{"Space", "PageUp", "PageDown", "End", "Home",
                                                      "Left",  "Up",     "Right",    "Down"};
        // Codes 32 to 40 in order: 32 is Space and 40 is Down.
        for (int i = 0; i < 9; ++i) set(32 + i, nav[static_cast<std::size_t>(i)]);
        set(45, "Insert");
        set(46, "Delete");
        for (int i = 0; i < 10; ++i) set(48 + i, kDigits.substr(static_cast<std::size_t>(i), 1));
        for (int i = 0; i < 26; ++i) set(65 + i, kLetters.substr(static_cast<std::size_t>(i), 1));
        for (int i = 0; i < 24; ++i) set(112 + i, kFNames[static_cast<std::size_t>(i)]);
        constexpr std::array<std::string_view, 7> oem1{"Semicolon", "Equal", "Comma", "Minus",
                                                       "Period",    "Slash", "Backquote"};
        for (int i = 0; i < 7; ++i) set(186 + i, oem1[static_cast<std::size_t>(i)]);
        constexpr std::array<std::string_view, 4> oem2{"BracketLeft", "Backslash", "BracketRight", "Quote"};
        for (int i = 0; i < 4; ++i) set(219 + i, oem2[static_cast<std::size_t>(i)]);
    });
    return table;
}

struct CapWords {
    std::string_view fn, ctrl, alt, shift, super, right_ctrl, right_alt;
};

// The switch has no default. Windows breaks out to the shared return, so any other value also gets
// the Windows words.
const CapWords& cap_words(HostOs os) {
    static const CapWords windows{"Fn", "Ctrl", "Alt", "Shift", "Win", "Right Ctrl", "Right Alt"};
    static const CapWords macos{"fn", "\u2303", "\u2325", "\u21e7", "\u2318", "Right \u2303", "Right \u2325"};
    static const CapWords linux_words{"Fn", "Ctrl", "Alt", "Shift", "Super", "Right Ctrl", "Right Alt"};
    switch (os) {
        case HostOs::macos: return macos;
        case HostOs::linux: return linux_words;
        case HostOs::windows: break;
    }
    return windows;
}

// The exact compare means a right Ctrl held with any other bit or a key is not alone.
bool is_right_alone(const Chord& chord) {
    return !chord.key && (chord.mods == mod::right_ctrl || chord.mods == mod::right_alt);
}

}  // namespace

std::string_view host_os_text(HostOs os) {
    switch (os) {
        case HostOs::macos: return "macos";
        case HostOs::linux: return "linux";
        case HostOs::windows: break;
    }
    return "windows";
}

// Folds case, then removes all white space. "Left Ctrl" becomes "leftctrl", which gives the ctrl
// bit; an unknown word gives no value.
std::optional<std::uint8_t> modifier_alias(std::string_view part) {
    std::string folded = without_white_space(ascii_lower(part));
    for (const Alias& alias : kModifierAliases)
        if (alias.text == folded) return alias.bits;
    return std::nullopt;
}

// Only trims the ends, so interior spaces stay and "page up" is not found. The forms are tried in
// order: "keyX", "digitX", a single character, "F" followed by a number, then words. "KeyA" gives
// "A", "Digit5" gives "5", a lone "f" gives the letter "F", and "F0" or "F25" give no value.
std::optional<std::string_view> key_alias(std::string_view part) {
    std::string text = ascii_lower(trim(part));
    if (text.size() == 4 && text.starts_with("key")) return single_char_key(text[3]);
    if (text.size() == 6 && text.starts_with("digit")) return single_char_key(text[5]);
    if (text.size() == 1) return single_char_key(text[0]);
    if (text.size() >= 2 && text[0] == 'f') {
        std::string_view digits = std::string_view(text).substr(1);
        bool all_digits = true;
        for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
        if (all_digits) {
            unsigned value = 0;
            for (char c : digits) {
                value = value * 10 + static_cast<unsigned>(c - '0');
                // Stopping as soon as the value passes 24 also keeps a long run of digits from
                // overflowing.
                if (value > 24) return std::nullopt;
            }
            if (value >= 1) return kFNames[value - 1];
            return std::nullopt;
        }
    }
    for (const Word& word : kKeyWords)
        if (word.text == text) return word.key;
    return std::nullopt;
}

// Parts that are empty after trimming are skipped. Both " ctrl + shift + k " and "Ctrl+Control+K"
// parse, the latter to the same chord as Ctrl+K.
Result<Chord> parse_chord(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t plus = text.find('+', start);
        std::string_view part = trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
        if (!part.empty()) parts.push_back(part);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (parts.empty()) return fail("No keys were given.");
    Chord chord;
    for (std::string_view part : parts) {
        // A part is tried as a modifier before it is tried as a key, so "fn" sets the Fn bit.
        if (auto bits = modifier_alias(part)) {
            chord.mods |= *bits;
            continue;
        }
        auto key = key_alias(part);
        if (!key) return fail("\"" + std::string(text) + "\" is not a key combination this app knows.");
        if (chord.key)
            return fail("\"" + std::string(text) + "\" has two keys that are not Ctrl, Alt, Shift or Win. Use one.");
        chord.key = std::string(*key);
    }
    // The right-side bits survive only on a lone right Ctrl or right Alt.
    if (!is_right_alone(chord)) chord.mods &= static_cast<std::uint8_t>(~mod::right);
    return chord;
}

// Always spells the chord in the order Ctrl, Alt, Shift, Super, Fn, key, whatever the typed order.
// "Win+Shift+S" spells "Shift+Super+S", which is the form the note tables use.
std::string key_names_of(const Chord& chord) {
    if (is_right_alone(chord)) return chord.mods == mod::right_ctrl ? "RightCtrl" : "RightAlt";
    std::string out;
    auto add = [&](std::string_view name) {
        if (!out.empty()) out += '+';
        out += name;
    };
    if (chord.mods & mod::ctrl) add("Ctrl");
    if (chord.mods & mod::alt) add("Alt");
    if (chord.mods & mod::shift) add("Shift");
    if (chord.mods & mod::super) add("Super");
    if (chord.mods & mod::fn) add("Fn");
    if (chord.key) add(*chord.key);
    return out;
}

// Fn comes first here, unlike key_names_of, and the words depend on the system.
std::vector<std::string> chord_caps(const Chord& chord, HostOs os) {
    const CapWords& words = cap_words(os);
    if (is_right_alone(chord))
        return {std::string(chord.mods == mod::right_ctrl ? words.right_ctrl : words.right_alt)};
    std::vector<std::string> caps;
    if (chord.mods & mod::fn) caps.emplace_back(words.fn);
    if (chord.mods & mod::ctrl) caps.emplace_back(words.ctrl);
    if (chord.mods & mod::alt) caps.emplace_back(words.alt);
    if (chord.mods & mod::shift) caps.emplace_back(words.shift);
    if (chord.mods & mod::super) caps.emplace_back(words.super);
    if (chord.key) caps.push_back(*chord.key);
    return caps;
}

// On macOS, symbol caps are turned into words, so Ctrl+Space reads "Control+Space". Other systems
// keep their cap words.
std::string caps_text(const Chord& chord, HostOs os) {
    std::string out;
    for (std::string& cap : chord_caps(chord, os)) {
        if (os == HostOs::macos) {
            if (cap == "\u2303") cap = "Control";
            else if (cap == "\u2325") cap = "Option";
            else if (cap == "\u21e7") cap = "Shift";
            else if (cap == "\u2318") cap = "Command";
            else if (cap == "fn") cap = "Fn";
            else if (cap == "Right \u2303") cap = "Right Control";
            else if (cap == "Right \u2325") cap = "Right Option";
        }
        if (!out.empty()) out += '+';
        out += cap;
    }
    return out;
}

// Every code below 256 has a name, either a known one or a "KeyXX" placeholder.
std::optional<std::string_view> key_name(std::uint16_t vk) {
    if (vk >= 256) return std::nullopt;
    return build_key_names().names[vk];
}

// Searches codes 0 to 254 and returns the first whose name matches exactly. The listed codes are
// skipped, so their placeholder names never match.
std::optional<std::uint16_t> vk_of_key_name(std::string_view name) {
    const KeyNameTable& table = build_key_names();
    for (std::uint16_t vk = 0; vk < 255; ++vk) {
        if (vk == 16 || vk == 17 || vk == 18 || vk == 91 || vk == 92 || (vk >= 160 && vk <= 165)) continue;
        if (table.names[vk] == name) return vk;
    }
    return std::nullopt;
}

// Compares the whole mods byte, including bits outside the low five, and treats two absent keys as
// equal.
bool chords_equal(const Chord& a, const Chord& b) { return a.mods == b.mods && a.key == b.key; }

int modifier_count(std::uint8_t mods) { return std::popcount(static_cast<unsigned>(mods & 0x1F)); }

// Formats one key-log entry. A leading '~' marks an injected key; '-' or '+' follows from flag bit
// 0x1. The code 255 prints "(f)", codes above 255 print as hex, and "(e0)" or "(m0)" is appended.
// The age is clamped to 0 when at_ms is later than now: an entry with vk 65, flags 0, at_ms 1000
// and now_ms 1250 gives "+A@-250ms".
std::string format_recent_key(const RecentKey& entry, std::uint64_t now_ms) {
    std::string out;
    if (entry.injected) out += '~';
    out += (entry.flags & 0x1) ? '-' : '+';
    if (entry.vk == 255) {
        out += "(f)";
    } else if (entry.vk < 256) {
        out += *key_name(entry.vk);
    } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "vk%02x", static_cast<unsigned>(entry.vk));
        out += buf;
    }
    if (entry.flags & 0x2) out += "(e0)";
    else if (entry.make_code == 0) out += "(m0)";
    out += "@-";
    out += std::to_string(now_ms > entry.at_ms ? now_ms - entry.at_ms : 0);
    out += "ms";
    return out;
}

}  // namespace vexo::hotkeys
