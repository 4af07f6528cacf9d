#include "platform/linux/x11_keys.hpp"

#include <X11/keysym.h>

#include <set>

namespace vexo::platform::linux_desktop {
namespace {

struct KeyRow {
    unsigned long keysym;
    std::uint16_t vk;
    std::uint16_t make;
    bool e0;
};

// Keys with codes of their own; the first row of a code is the keysym that synthesis presses for it.
constexpr KeyRow kKeys[] = {
    {XK_Shift_L, 0xA0, 0x2A, false},      {XK_Shift_R, 0xA1, 0x36, false},
    {XK_Control_L, 0xA2, 0x1D, false},    {XK_Control_R, 0xA3, 0x1D, true},
    {XK_Alt_L, 0xA4, 0x38, false},        {XK_Meta_L, 0xA4, 0x38, false},
    {XK_Alt_R, 0xA5, 0x38, true},         {XK_Meta_R, 0xA5, 0x38, true},
    {XK_ISO_Level3_Shift, 0xA5, 0x38, true},
    {XK_Super_L, 0x5B, 0x5B, true},       {XK_Super_R, 0x5C, 0x5C, true},
    {XK_BackSpace, 0x08, 0x0E, false},    {XK_Tab, 0x09, 0x0F, false},
    {XK_ISO_Left_Tab, 0x09, 0x0F, false}, {XK_Return, 0x0D, 0x1C, false},
    {XK_KP_Enter, 0x0D, 0x1C, true},      {XK_Pause, 0x13, 0x45, false},
    {XK_Caps_Lock, 0x14, 0x3A, false},    {XK_Escape, 0x1B, 0x01, false},
    {XK_space, 0x20, 0x39, false},        {XK_Prior, 0x21, 0x49, true},
    {XK_Next, 0x22, 0x51, true},          {XK_End, 0x23, 0x4F, true},
    {XK_Home, 0x24, 0x47, true},          {XK_Left, 0x25, 0x4B, true},
    {XK_Up, 0x26, 0x48, true},            {XK_Right, 0x27, 0x4D, true},
    {XK_Down, 0x28, 0x50, true},          {XK_Print, 0x2C, 0x37, true},
    {XK_Insert, 0x2D, 0x52, true},        {XK_Delete, 0x2E, 0x53, true},
    {XK_Menu, 0x5D, 0x5D, true},          {XK_KP_Multiply, 0x6A, 0x37, false},
    {XK_KP_Add, 0x6B, 0x4E, false},       {XK_KP_Subtract, 0x6D, 0x4A, false},
    {XK_KP_Decimal, 0x6E, 0x53, false},   {XK_KP_Divide, 0x6F, 0x35, true},
    {XK_Num_Lock, 0x90, 0x45, false},     {XK_Scroll_Lock, 0x91, 0x46, false},
    {XK_semicolon, 0xBA, 0x27, false},    {XK_equal, 0xBB, 0x0D, false},
    {XK_comma, 0xBC, 0x33, false},        {XK_minus, 0xBD, 0x0C, false},
    {XK_period, 0xBE, 0x34, false},       {XK_slash, 0xBF, 0x35, false},
    {XK_grave, 0xC0, 0x29, false},        {XK_bracketleft, 0xDB, 0x1A, false},
    {XK_backslash, 0xDC, 0x2B, false},    {XK_bracketright, 0xDD, 0x1B, false},
    {XK_apostrophe, 0xDE, 0x28, false},   {XK_less, 0xE2, 0x56, false},
};

// Set-1 make codes of the letters and digits (the rows of a PC keyboard).
constexpr std::uint16_t kLetterMake[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                           0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
constexpr std::uint16_t kDigitMake[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
constexpr std::uint16_t kKeypadMake[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
constexpr std::uint16_t kFunctionMake[12] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58};

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<KeyIdentity> identity_of_keysym(unsigned long keysym) {
    if (keysym >= XK_a && keysym <= XK_z)
        return KeyIdentity{static_cast<std::uint16_t>('A' + (keysym - XK_a)), kLetterMake[keysym - XK_a], false};
    if (keysym >= XK_A && keysym <= XK_Z)
        return KeyIdentity{static_cast<std::uint16_t>('A' + (keysym - XK_A)), kLetterMake[keysym - XK_A], false};
    if (keysym >= XK_0 && keysym <= XK_9)
        return KeyIdentity{static_cast<std::uint16_t>('0' + (keysym - XK_0)), kDigitMake[keysym - XK_0], false};
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return KeyIdentity{static_cast<std::uint16_t>(0x60 + (keysym - XK_KP_0)), kKeypadMake[keysym - XK_KP_0], false};
    if (keysym >= XK_F1 && keysym <= XK_F24) {
        const auto n = keysym - XK_F1;
        return KeyIdentity{static_cast<std::uint16_t>(0x70 + n), n < 12 ? kFunctionMake[n] : std::uint16_t{0}, false};
    }
    for (const KeyRow& row : kKeys)
        if (row.keysym == keysym) return KeyIdentity{row.vk, row.make, row.e0};
    return std::nullopt;
}

std::optional<unsigned long> keysym_of_vk(std::uint16_t vk, bool extended) {
    switch (vk) {
        case 0x10: return extended ? XK_Shift_R : XK_Shift_L;
        case 0x11: return extended ? XK_Control_R : XK_Control_L;
        case 0x12: return extended ? XK_Alt_R : XK_Alt_L;
        default: break;
    }
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    if (vk == 0x0D && extended) return XK_KP_Enter;
    for (const KeyRow& row : kKeys)
        if (row.vk == vk) return row.keysym;
    return std::nullopt;
}

RawKeyRecord raw_record_of(const KeyIdentity& key, bool down, bool injected) {
    RawKeyRecord record;
    switch (key.vk) {
        case 0xA0: case 0xA1: record.vk = 0x10; break;
        case 0xA2: case 0xA3: record.vk = 0x11; break;
        case 0xA4: case 0xA5: record.vk = 0x12; break;
        default: record.vk = key.vk; break;
    }
    record.make_code = key.make;
    record.flags = static_cast<std::uint16_t>((down ? 0 : kRawKeyBreak) | (key.e0 ? kRawKeyE0 : 0));
    record.injected = injected;
    return record;
}

bool vk_matches(std::uint16_t asked, std::uint16_t vk) {
    if (asked == vk) return true;
    switch (asked) {
        case 0x10: return vk == 0xA0 || vk == 0xA1;
        case 0x11: return vk == 0xA2 || vk == 0xA3;
        case 0x12: return vk == 0xA4 || vk == 0xA5;
        default: return false;
    }
}

unsigned long keysym_of_code_point(char32_t cp) {
    switch (cp) {
        case U'\n': case U'\r': return XK_Return;
        case U'\t': return XK_Tab;
        case U'\b': return XK_BackSpace;
        default: break;
    }
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x1000000 + cp;
}

TypingPlan plan_typing(std::span<const KeyInput> events) {
    TypingPlan plan;
    std::optional<std::uint16_t> high;  // the first unit of a character, pressed and waiting for its second
    for (std::size_t i = 0; i < events.size(); ++i) {
        const KeyInput& e = events[i];
        const bool down = !(e.flags & kKeyEventKeyUp);
        if (e.flags & kKeyEventUnicode) {
            const std::uint16_t unit = e.scan;
            if (is_high_surrogate(unit)) {
                // Its character is typed with the second unit; the release of the first one types nothing.
                if (down) high = unit;
                else if (high != unit) break;
                plan.typeable = i + 1;
                continue;
            }
            char32_t cp = unit;
            if (is_low_surrogate(unit)) {
                if (!high) break;
                cp = 0x10000 + ((static_cast<char32_t>(*high) - 0xD800) << 10) + (unit - 0xDC00);
                if (!down) high.reset();
            }
            plan.steps.push_back(TypingStep{TypingStep::Kind::character, 0, cp, down, i});
        } else {
            auto keysym = e.vk == kMaskKey ? std::optional<unsigned long>(0) : keysym_of_vk(e.vk, e.flags & kKeyEventExtended);
            if (!keysym) break;
            plan.steps.push_back(TypingStep{TypingStep::Kind::key, *keysym, 0, down, i});
        }
        plan.typeable = i + 1;
    }
    return plan;
}

std::vector<std::size_t> typing_rounds(std::span<const TypingStep> steps, std::size_t scratch) {
    std::vector<std::size_t> rounds;
    std::set<char32_t> in_round, held;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const TypingStep& step = steps[i];
        if (step.kind != TypingStep::Kind::character || step.code) continue;
        if (rounds.empty()) rounds.push_back(i);
        if (step.down && !in_round.contains(step.cp)) {
            if (in_round.size() >= scratch) {
                rounds.push_back(i);
                in_round = held;
            }
            in_round.insert(step.cp);
        }
        if (step.down) held.insert(step.cp);
        else held.erase(step.cp);
    }
    return rounds;
}

}  // namespace vexo::platform::linux_desktop
