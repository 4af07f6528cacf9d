// What X keys mean in the program's key codes, and how a batch of key events is typed on X.
#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <vector>

#include "platform/linux/x11_keys.hpp"

namespace vexo::platform::linux_desktop {
namespace {

// Right Control and right Alt differ from the left keys only by E0 in the raw record, while the
// two Shifts differ by make code instead. ISO_Level3_Shift comes out as right Alt, and a lowercase
// letter's keysym gives its capital's code.
TEST(X11Keys, KeysKeepTheirSidesAndRawRecordsTakeTheRawForm) {
    struct Case {
        unsigned long keysym;
        std::uint16_t vk;       // the key state's code
        std::uint16_t raw_vk;   // what a raw record reports
        std::uint16_t make;
        bool e0;
    };
    const Case cases[] = {
        {XK_Control_L, 0xA2, 0x11, 0x1D, false}, {XK_Control_R, 0xA3, 0x11, 0x1D, true},
        {XK_Alt_L, 0xA4, 0x12, 0x38, false},     {XK_Alt_R, 0xA5, 0x12, 0x38, true},
        {XK_ISO_Level3_Shift, 0xA5, 0x12, 0x38, true},
        {XK_Shift_L, 0xA0, 0x10, 0x2A, false},   {XK_Shift_R, 0xA1, 0x10, 0x36, false},
        {XK_Super_L, 0x5B, 0x5B, 0x5B, true},    {XK_Super_R, 0x5C, 0x5C, 0x5C, true},
        {XK_a, 'A', 'A', 0x1E, false},           {XK_Z, 'Z', 'Z', 0x2C, false},
        {XK_7, '7', '7', 0x08, false},           {XK_Escape, 0x1B, 0x1B, 0x01, false},
        {XK_F12, 0x7B, 0x7B, 0x58, false},       {XK_space, 0x20, 0x20, 0x39, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keysym);
        auto key = identity_of_keysym(c.keysym);
        // ASSERT returns from the whole test, so an unknown keysym ends every later row, and the
        // dereference below never runs on an empty result.
        ASSERT_TRUE(key);
        EXPECT_EQ(key->vk, c.vk);
        for (bool down : {true, false}) {
            const RawKeyRecord record = raw_record_of(*key, down, true);
            EXPECT_EQ(record.vk, c.raw_vk);
            EXPECT_EQ(record.make_code, c.make);
            // Release adds kRawKeyBreak and E0 keys add kRawKeyE0: Control_R released expects both
            // flags, and Control_L pressed expects 0.
            EXPECT_EQ(record.flags, (down ? 0 : kRawKeyBreak) | (c.e0 ? kRawKeyE0 : 0));
            EXPECT_TRUE(record.injected);
        }
    }
    EXPECT_FALSE(identity_of_keysym(0x1008FF12));  // XF86AudioMute: no code of the program
}

// A generic code matches either side's code, and a side's code matches only itself; neither
// matches another key's side (0x10 against 0xA4). keysym_of_vk's flag picks the side only for a
// generic code, so 0xA5 gives Alt_R even with false.
TEST(X11Keys, GenericCodesAskForEitherSide) {
    EXPECT_TRUE(vk_matches(0x11, 0xA2));
    EXPECT_TRUE(vk_matches(0x11, 0xA3));
    EXPECT_TRUE(vk_matches(0xA3, 0xA3));
    EXPECT_FALSE(vk_matches(0xA2, 0xA3));
    EXPECT_FALSE(vk_matches(0x10, 0xA4));
    EXPECT_TRUE(vk_matches(0x12, 0xA5));
    EXPECT_EQ(keysym_of_vk(0x11, false), XK_Control_L);
    EXPECT_EQ(keysym_of_vk(0x11, true), XK_Control_R);
    EXPECT_EQ(keysym_of_vk(0xA5, false), XK_Alt_R);
    EXPECT_EQ(keysym_of_vk('V', false), XK_v);
    EXPECT_FALSE(keysym_of_vk(0xE9, false));
}

// Latin-1 code points keep their value as keysym. Others become 0x1000000 plus the code point, so
// U+20AC gives 0x10020AC.
TEST(X11Keys, CodePointsTypeAsTheirKeysyms) {
    const std::pair<char32_t, unsigned long> cases[] = {
        {U'a', 'a'},      {U'~', '~'},       {U'\u00fc', 0xFC},     {U'\u00c0', 0xC0}, {U'\u20ac', 0x10020AC},
        {U'\u65e5', 0x10065E5}, {U'\U0001F600', 0x101F600}, {U'\n', XK_Return}, {U'\t', XK_Tab},
        {U'\u05e9', 0x10005E9},
    };
    for (auto [cp, keysym] : cases) EXPECT_EQ(keysym_of_code_point(cp), keysym) << static_cast<unsigned>(cp);
}

// Each UTF-16 unit gives a press and a release with no key code, so n units give 2n events.
std::vector<KeyInput> unicode_events(std::u16string_view units) {
    std::vector<KeyInput> events;
    for (char16_t unit : units) {
        events.push_back({0, unit, kKeyEventUnicode});
        events.push_back({0, unit, kKeyEventUnicode | kKeyEventKeyUp});
    }
    return events;
}

TEST(X11Keys, PlanJoinsSurrogatesAndStopsAtWhatCannotBeTyped) {
    {
        const auto events = unicode_events(u"a\U0001F600");
        const TypingPlan plan = plan_typing(events);
        // "a" and a surrogate pair are three units, so six events. The pair's four events fold
        // into one press step and one release step, and that press is event 4, the second unit's
        // press.
        EXPECT_EQ(plan.typeable, 6u);
        ASSERT_EQ(plan.steps.size(), 4u);
        EXPECT_EQ(plan.steps[2].cp, U'\U0001F600');
        EXPECT_TRUE(plan.steps[2].down);
        EXPECT_EQ(plan.steps[2].event, 4u);  // completed by the second unit's press
        EXPECT_FALSE(plan.steps[3].down);
    }
    {
        std::vector<KeyInput> events = unicode_events(u"ab");
        events.push_back({0, 0xDC00, kKeyEventUnicode});  // a second unit with no first
        events.push_back({0, 'c', kKeyEventUnicode});
        // The lone unit is event 4, so typeable counts only the four events before it, and the 'c'
        // after it is left out too.
        EXPECT_EQ(plan_typing(events).typeable, 4u);
    }
    {
        const KeyInput chord[] = {{0x11, 0, 0}, {'V', 0, 0}, {'V', 0, kKeyEventKeyUp}, {0x11, 0, kKeyEventKeyUp}};
        const TypingPlan plan = plan_typing(chord);
        EXPECT_EQ(plan.typeable, 4u);
        ASSERT_EQ(plan.steps.size(), 4u);
        // The generic 0x11 types as the left Control, as keysym_of_vk does with the flag false.
        EXPECT_EQ(plan.steps[0].keysym, XK_Control_L);
        EXPECT_EQ(plan.steps[1].keysym, XK_v);
        EXPECT_FALSE(plan.steps[3].down);
    }
    {
        const KeyInput mask_then_unknown[] = {{kMaskKey, 0, 0}, {kMaskKey, 0, kKeyEventKeyUp}, {0xE9, 0, 0}};
        const TypingPlan plan = plan_typing(mask_then_unknown);
        // 0xE9 has no keysym, so the plan ends after the mask key's two events.
        EXPECT_EQ(plan.typeable, 2u);
        EXPECT_EQ(plan.steps[0].keysym, 0u);  // the mask key: a keycode with no symbol
    }
}

// typing_rounds gives the first step of each round and starts a new round when a character would
// need more distinct keycodes than scratch. For "abcabc" with 2, a and b fill steps 0-3, c opens a
// round at 4 that it shares with a, and b opens one at 8.
TEST(X11Keys, RoundsFitTheScratchKeycodes) {
    auto chars = [](std::u16string_view text) { return plan_typing(unicode_events(text)).steps; };
    struct Case {
        std::u16string_view text;
        std::size_t scratch;
        std::vector<std::size_t> rounds;
    };
    const Case cases[] = {
        {u"", 4, {}},
        {u"abc", 3, {0}},
        {u"abcd", 3, {0, 6}},
        {u"abababab", 2, {0}},
        {u"abcabc", 2, {0, 4, 8}},
        {u"aaaa", 1, {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(typing_rounds(chars(c.text), c.scratch), c.rounds);

    // A character held across the round's end keeps its keycode in the next round.
    std::vector<TypingStep> held = {
        {TypingStep::Kind::character, 0, U'a', true, 0},  {TypingStep::Kind::character, 0, U'b', true, 1},
        {TypingStep::Kind::character, 0, U'b', false, 2}, {TypingStep::Kind::character, 0, U'c', true, 3},
        {TypingStep::Kind::character, 0, U'c', false, 4}, {TypingStep::Kind::character, 0, U'a', false, 5},
    };
    // Step 3's c would be a third keycode, so a round starts there. a, pressed at 0 and released
    // at 5, still counts in that round beside c.
    EXPECT_EQ(typing_rounds(held, 2), (std::vector<std::size_t>{0, 3}));
}

}  // namespace
}  // namespace vexo::platform::linux_desktop
