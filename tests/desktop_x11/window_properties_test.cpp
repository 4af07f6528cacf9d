// Other programs' window properties read as outside input: a frame of any size, a process id of
// any value, a desktop of any number, a class of any bytes, and rectangles whose edges stay within 32 bits.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11_properties.hpp"

namespace vexo::platform::linux_desktop {
namespace {

TEST(WindowProperties, TheFrameAroundAWindow) {
    const Rect inside{100, 80, 640, 480};
    struct Case {
        std::vector<unsigned long> extents;  // left, right, top, bottom
        Rect out;
    };
    const std::vector<Case> cases = {
        {{4, 4, 24, 4}, Rect{96, 56, 648, 508}},
        {{0, 0, 0, 0}, inside},
        {{}, inside},                         // no frame
        {{4, 4, 24}, inside},                 // not four extents
        {{4, 4, 24, 4, 9}, inside},
        {{32767, 32767, 32767, 32767}, Rect{100 - 32767, 80 - 32767, 640 + 2 * 32767, 480 + 2 * 32767}},
        {{32768, 0, 0, 0}, inside},           // wider than X's coordinates: no frame
        {{0xFFFFFFFFul, 0xFFFFFFFFul, 0, 0}, inside},  // another program's garbage
        {{0, 1, 0, 0}, Rect{100, 80, 641, 480}},
    };
    for (const auto& c : cases) EXPECT_EQ(framed_rect(inside, c.extents), c.out) << c.extents.size();
    // A frame that would carry the outer rectangle past 32 bits leaves the inside alone.
    const Rect far{INT_MAX - 100, 0, 50, 50};
    EXPECT_EQ(framed_rect(far, std::vector<unsigned long>{0, 100, 0, 0}), far);
    const Rect low{INT_MIN + 5, 0, 50, 50};
    EXPECT_EQ(framed_rect(low, std::vector<unsigned long>{10, 0, 0, 0}), low);
}

TEST(WindowProperties, TheWorkAreaOfTheCurrentDesktop) {
    const unsigned long big = 0x7FFFFFFFul;
    const unsigned long negative = ~0ul;  // a 32-bit item with its high bit set, as Xlib hands it on
    struct Case {
        std::vector<unsigned long> areas;
        std::vector<unsigned long> current;
        std::optional<Rect> out;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1920, 1168}, {0}, Rect{0, 0, 1920, 1168}},
        {{0, 0, 1920, 1168}, {}, Rect{0, 0, 1920, 1168}},                        // no current desktop named
        {{0, 0, 1920, 1168, 10, 20, 800, 600}, {1}, Rect{10, 20, 800, 600}},       // the second desktop's
        {{0, 0, 1920, 1168, 10, 20, 800, 600}, {2}, Rect{0, 0, 1920, 1168}},       // past the list: the first's
        {{0, 0, 1920, 1168, 10, 20, 800, 600}, {negative}, Rect{0, 0, 1920, 1168}},
        {{0, 0, 1920, 1168, 10, 20, 800}, {1}, Rect{0, 0, 1920, 1168}},            // the second is not whole
        {{}, {0}, std::nullopt},
        {{0, 0, 1920}, {0}, std::nullopt},
        {{0, 0, big, 1}, {0}, Rect{0, 0, INT_MAX, 1}},
        {{1, 0, big, 1}, {0}, std::nullopt},                                       // its right edge past 32 bits
        {{big, big, big, big}, {0}, std::nullopt},
        {{negative, 0, 100, 100}, {0}, std::nullopt},
        {{0, 0, negative, 100}, {0}, std::nullopt},
        {{0, 0, 0x100000000ul, 100}, {0}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(work_area_of_property(c.areas, c.current), c.out) << c.areas.size() << " items";
}

TEST(WindowProperties, TheProcessOfAWindow) {
    struct Case {
        std::vector<unsigned long> pid;
        ProcessId out;
    };
    const std::vector<Case> cases = {
        {{1234}, 1234}, {{}, 0}, {{0}, 0}, {{1234, 99}, 1234}, {{0x7FFFFFFFul}, 0x7FFFFFFFu},
        {{0x80000000ul}, 0}, {{0xFFFFFFFFul}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(process_of_property(c.pid), c.out);
}

TEST(WindowProperties, AWindowOnAnotherDesktop) {
    // Xlib hands 32-bit items over in longs, sign-extended: "all desktops" comes as either form.
    const unsigned long all = 0xFFFFFFFFul, all_extended = ~0ul;
    struct Case {
        const char* what;
        std::vector<unsigned long> on, current;
        bool hidden;
    };
    const std::vector<Case> cases = {
        {"the current desktop", {1}, {1}, false},
        {"another desktop", {2}, {0}, true},
        {"all desktops", {all}, {0}, false},
        {"all desktops, sign-extended", {all_extended}, {3}, false},
        {"the current desktop, both sign-extended", {all_extended - 1}, {0xFFFFFFFEul}, false},
        {"no desktop of its own", {}, {0}, false},
        {"no current desktop", {2}, {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(on_another_desktop(c.on, c.current), c.hidden) << c.what;
}

TEST(WindowProperties, TheClassOfAWindow) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"xterm\0XTerm\0"s, "XTerm"},
        {"xterm\0XTerm"s, "XTerm"},
        {"only"s, "only"},
        {""s, ""},
        {"\0"s, ""},
        {"a\0b\0c\0"s, "b"},
        {"\xff\xfe\0\xc3\x28"s, "\xc3\x28"},  // bytes as they are; the caller makes text of them
    };
    for (const auto& c : cases) EXPECT_EQ(class_of_property(c.in), c.out);
}

TEST(WindowProperties, EdgesStayWithin32Bits) {
    EXPECT_EQ(edges_of(Rect{10, 20, 30, 40}), (Edges{10, 20, 40, 60}));
    EXPECT_EQ(edges_of(Rect{INT_MAX, 0, 1, 1}), std::nullopt);
    EXPECT_EQ(edges_of(Rect{0, INT_MAX - 1, 1, 1}), (Edges{0, INT_MAX - 1, 1, INT_MAX}));

    EXPECT_EQ(edges_within(Rect{110, 220, 1, 16}, Point{100, 200}), (Edges{10, 20, 11, 36}));
    EXPECT_EQ(edges_within(Rect{-50, 0, 1, 16}, Point{100, 0}), (Edges{-150, 0, -149, 16}));
    EXPECT_EQ(edges_within(Rect{INT_MIN, 0, 1, 16}, Point{100, 0}), std::nullopt);
    EXPECT_EQ(edges_within(Rect{INT_MAX - 1, 0, 1, 16}, Point{-10, 0}), std::nullopt);
    EXPECT_EQ(edges_within(Rect{INT_MAX - 1, 0, 1, 16}, Point{10, 0}), (Edges{INT_MAX - 11, 0, INT_MAX - 10, 16}));
}

}  // namespace
}  // namespace vexo::platform::linux_desktop
