/*
 * Turns a shortcut text into a Shortcut. parse_shortcut_text splits the text at each "+" and trims
 * spaces off every piece. It reads every piece but the last as a modifier and hands the last to
 * key_code, which maps it to a canonical key code name or rejects it. Modifier and key names are
 * matched without regard to case, and the first unknown piece ends parsing with a failure that
 * names it.
 */
#include "platform/shortcut_text.hpp"

#include <algorithm>
#include <cctype>

namespace vexo::platform {
namespace {

// The character goes through unsigned char because std::tolower on a negative char is undefined.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Only spaces are trimmed, so tabs and other whitespace stay part of the token.
std::string_view strip(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The key code names a shortcut text may use, besides letters, digits and F1..F24.
constexpr std::string_view kNamedKeys[] = {
    "Space",      "Enter",       "Tab",       "Backspace",   "Escape",       "Delete",    "Insert",
    "Home",       "End",         "PageUp",    "PageDown",    "ArrowUp",      "ArrowDown", "ArrowLeft",
    "ArrowRight", "Minus",       "Equal",     "BracketLeft", "BracketRight", "Backslash", "Semicolon",
    "Quote",      "Backquote",   "Comma",     "Period",      "Slash",        "CapsLock",  "PrintScreen",
    "ScrollLock", "Pause",       "NumLock",   "ContextMenu",
};

// A single character maps to a Key or Digit name ("q" gives "KeyQ", "7" gives "Digit7"). A longer
// token may already be a code name in any case ("keyq", "DIGIT7"), F1 to F24, a named key, or one
// of the aliases esc, return and up/down/left/right. An empty token matches nothing and comes back
// empty.
std::optional<std::string> key_code(std::string_view token) {
    if (token.size() == 1) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(token[0])));
        if (c >= 'A' && c <= 'Z') return std::string("Key") + c;
        if (c >= '0' && c <= '9') return std::string("Digit") + c;
        return std::nullopt;
    }
    std::string low = lower(token);
    if (low.size() == 4 && low.starts_with("key") && std::isalpha(static_cast<unsigned char>(low[3])))
        return std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(low[3])));
    if (low.size() == 6 && low.starts_with("digit") && std::isdigit(static_cast<unsigned char>(low[5])))
        return std::string("Digit") + low[5];
    // Only one or two digits ever reach std::stoi, so it cannot overflow. "f5" gives "F5", while
    // "f0" and "f25" are rejected here and never tried as named keys.
    if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f' &&
        std::all_of(low.begin() + 1, low.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        int n = std::stoi(low.substr(1));
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
        return std::nullopt;
    }
    for (auto name : kNamedKeys)
        if (lower(name) == low) return std::string(name);
    if (low == "esc") return "Escape";
    if (low == "return") return "Enter";
    // The name is rebuilt from the token so the result is "Arrow" plus the word with only its
    // first letter capital, e.g. "UP" gives "ArrowUp".
    if (low == "up" || low == "down" || low == "left" || low == "right") {
        std::string cap(token);
        cap[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cap[0])));
        for (std::size_t i = 1; i < cap.size(); ++i) cap[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(cap[i])));
        return "Arrow" + cap;
    }
    return std::nullopt;
}

}  // namespace

Result<Shortcut> parse_shortcut_text(std::string_view text) {
    Shortcut out;
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    for (;;) {
        auto plus = text.find('+', start);
        // An empty text or a trailing or doubled "+" yields empty tokens. "Ctrl+" ends with an
        // empty key token and fails as an unknown key, and "Ctrl++X" fails on an empty modifier.
        tokens.push_back(strip(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // The split always leaves at least one token, so tokens.back() below exists. A repeated
    // modifier just sets the same bit again.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        auto m = lower(tokens[i]);
        if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl") out.modifiers |= ShortcutCtrl;
        else if (m == "alt" || m == "option") out.modifiers |= ShortcutAlt;
        else if (m == "shift") out.modifiers |= ShortcutShift;
        else if (m == "super" || m == "meta" || m == "cmd" || m == "command" || m == "win") out.modifiers |= ShortcutSuper;
        else return fail("unknown modifier: " + std::string(tokens[i]));
    }
    auto key = key_code(tokens.back());
    if (!key) return fail("unknown key: " + std::string(tokens.back()));
    out.key = *key;
    return out;
}

}  // namespace vexo::platform
