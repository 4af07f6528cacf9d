// The accessibility bus's answers read as outside input: every number in its range, the edges of
// what is answered within 32 bits, nonsense answered with nothing.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/atspi_replies.hpp"

namespace vexo::platform::linux_desktop {
namespace {

struct Extents {
    std::int32_t x, y, w, h;
};

TEST(AccessibleReplies, AnElementsExtents) {
    struct Case {
        Extents in;
        std::optional<Rect> out;
    };
    const std::vector<Case> cases = {
        {{10, 20, 300, 40}, Rect{10, 20, 300, 40}},
        {{-500, -20, 300, 40}, Rect{-500, -20, 300, 40}},  // on a monitor left of the first
        {{10, 20, 0, 40}, Rect{10, 20, 0, 40}},            // a line: still somewhere
        {{10, 20, 0, 0}, std::nullopt},                    // no area: no extents (an unshown element)
        {{-1, -1, -1, -1}, std::nullopt},                  // the toolkits' "none"
        {{10, 20, -5, 40}, std::nullopt},
        {{INT_MAX, 0, 1, 1}, std::nullopt},  // the right edge past 32 bits
        {{0, INT_MAX - 9, 1, 10}, std::nullopt},
        {{INT_MAX - 10, INT_MAX - 10, 10, 10}, Rect{INT_MAX - 10, INT_MAX - 10, 10, 10}},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, Rect{INT_MIN, INT_MIN, INT_MAX, INT_MAX}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(element_extents(c.in.x, c.in.y, c.in.w, c.in.h), c.out)
            << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h;
}

TEST(AccessibleReplies, TheCaretsCharacterAndItsRectangle) {
    struct Case {
        std::int32_t offset, count;
        std::optional<CaretCharacter> character;
    };
    const std::vector<Case> characters = {
        {0, 5, CaretCharacter{0, false}},
        {3, 5, CaretCharacter{3, false}},
        {5, 5, CaretCharacter{4, true}},  // after the last character
        // An offset past the text (an application's count behind its caret): the last character
        // is the one with extents.
        {9, 5, CaretCharacter{4, true}},
        {5, 3, CaretCharacter{2, true}},
        {1, 1, CaretCharacter{0, true}},
        {0, 0, std::nullopt},  // an empty field has no character to show the caret
        {3, 0, std::nullopt},
        {2, -4, std::nullopt},
        {-1, 5, std::nullopt},
        {INT_MIN, INT_MIN, std::nullopt},
        {INT_MAX, INT_MIN, std::nullopt},
        {INT_MAX, INT_MAX, CaretCharacter{INT_MAX - 1, true}},
    };
    for (const auto& c : characters) EXPECT_EQ(caret_character(c.offset, c.count), c.character) << c.offset << "/" << c.count;

    struct Shown {
        bool after;
        Extents in;
        std::optional<Rect> out;
    };
    const std::vector<Shown> rects = {
        {false, {100, 50, 8, 16}, Rect{100, 50, 1, 16}},
        {true, {100, 50, 8, 16}, Rect{108, 50, 1, 16}},
        {false, {100, 50, 8, 0}, std::nullopt},  // no height: no caret to show
        {true, {100, 50, -8, 16}, std::nullopt},
        // An application answering x = 2^31 - 1 with a width of 1: the caret would be past 32 bits.
        {true, {INT_MAX, 0, 1, 16}, std::nullopt},
        {false, {INT_MAX, 0, 1, 16}, std::nullopt},  // its one pixel reaches past them too
        {false, {INT_MAX - 1, 0, 1, 16}, Rect{INT_MAX - 1, 0, 1, 16}},
        {true, {INT_MIN, 0, INT_MAX, 16}, Rect{-1, 0, 1, 16}},
        {false, {0, INT_MAX, 1, 1}, std::nullopt},
    };
    for (const auto& c : rects)
        EXPECT_EQ(caret_rect(CaretCharacter{0, c.after}, c.in.x, c.in.y, c.in.w, c.in.h), c.out)
            << (c.after ? "after " : "at ") << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h;
}

TEST(AccessibleReplies, RolesAndStates) {
    EXPECT_TRUE(is_password_role(40));
    for (std::uint32_t role : {0u, 39u, 41u, 0xFFFFFFFFu}) EXPECT_FALSE(is_password_role(role)) << role;

    struct Case {
        std::vector<std::uint32_t> words;
        bool focused;
    };
    const std::vector<Case> cases = {
        {{}, false},                         // an empty state set
        {{1u << 12}, true},
        {{1u << 12, 0}, true},
        {{0xFFFFFFFFu & ~(1u << 12), 0xFFFFFFFFu}, false},  // focused is a bit of the first word only
        {{0xFFFFFFFFu}, true},
        {{0, 1u << 12}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(holds_focus(c.words), c.focused) << c.words.size();
}

}  // namespace
}  // namespace vexo::platform::linux_desktop
