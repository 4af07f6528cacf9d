// The keyboard under Wine: Unicode typing and the paste chord into the edit control of a small
// Win32 application, key state, the hot-key probe and the raw keyboard's registration. (Wine makes
// no raw input for SendInput's keys, so the records themselves are not seen here.)
#include <gtest/gtest.h>

#include <windows.h>

#include <future>
#include <thread>

#include "base/utf16.hpp"
#include "platform/windows/clipboard.hpp"
#include "platform/windows/input.hpp"
#include "platform/windows/system_win32.hpp"
#include "support/wait.hpp"
#include "windows_facilities/test_window.hpp"

namespace vexo {
namespace {

using platform::KeyInput;
using platform::windows_desktop::WindowsInput;
using testsupport::eventually;
using testsupport::TestWindow;

// Wine reads the key state afresh from the X server when the X focus reaches its window, which
// may come a moment after the window took the focus on the Windows side: a key pressed before that
// reads as up. A key nobody uses is pressed until it reads down, so the cases start after it.
bool keyboard_focus_settled(WindowsInput& input) {
    // Each outer try presses F24, waits up to 500 ms for it to read down, releases it whether seen
    // or not, then waits for it to read up; the outer wait repeats the whole cycle until a press
    // is seen.
    const KeyInput down{VK_F24, 0, 0}, up{VK_F24, 0, platform::kKeyEventKeyUp};
    return eventually([&] {
        input.send_input({&down, 1});
        const bool seen = eventually([&] { return input.key_down(VK_F24); }, std::chrono::milliseconds(500));
        input.send_input({&up, 1});
        return seen && eventually([&] { return !input.key_down(VK_F24); });
    });
}

// Each UTF-16 unit, each half of a surrogate pair included, gives a down and an up with virtual
// key 0, so a character outside the basic plane costs four events.
std::vector<KeyInput> unicode_strokes(std::u16string_view units) {
    std::vector<KeyInput> events;
    for (char16_t unit : units) {
        events.push_back({0, unit, platform::kKeyEventUnicode});
        events.push_back({0, unit, platform::kKeyEventUnicode | platform::kKeyEventKeyUp});
    }
    return events;
}

TEST(WindowsInput, UnicodeTextArrivesInTheFocusedEdit) {
    TestWindow app(L"Vexo typing");
    ASSERT_TRUE(app.window());
    ASSERT_TRUE(app.focus());
    WindowsInput input;
    const char* texts[] = {
        "plain words, 123!",
        "caf\xc3\xa9 na\xc3\xafve \xc3\x9f \xc3\x85ngstr\xc3\xb6m",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88",
        "\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac \xd0\xb8 \xd0\xba\xd0\xb8\xd1\x80\xd0\xb8\xd0\xbb\xd0\xbb\xd0\xb8\xd1\x86\xd0\xb0",
        "beyond the plane \xf0\x9f\x8e\x99 \xf0\x9d\x84\x9e \xe2\x9c\x93",
        "quotes \"'` and <tags> & {braces}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Refocused and cleared for each text, so texts never run together and a lost focus is
        // reported along with the front window.
        ASSERT_TRUE(app.focus()) << testsupport::describe_front();
        app.set_text(L"");
        // The UTF-8 literals become UTF-16 units, the form both the keystrokes and the expected
        // wide string use.
        const std::u16string units = utf8_to_utf16(text);
        const auto events = unicode_strokes(units);
        EXPECT_EQ(input.send_input(events), events.size());
        const std::wstring expected(platform::windows_desktop::as_wide(units));
        EXPECT_TRUE(eventually([&] { return app.text() == expected; }))
            << platform::windows_desktop::narrow(app.text()) << "; " << testsupport::describe_front();
    }
    EXPECT_TRUE(testsupport::save_screenshot("windows-typing"));
}

TEST(WindowsInput, ThePasteChordPastesTheClipboard) {
    TestWindow app(L"Vexo paste");
    ASSERT_TRUE(app.window());
    ASSERT_TRUE(app.focus());
    platform::windows_desktop::WindowsClipboard clipboard;
    const std::wstring words = L"pasted words \u2713";
    // The range ends one past the terminating zero, so the clipboard holds NUL-terminated UTF-16
    // text.
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(words.c_str()),
                                    reinterpret_cast<const std::uint8_t*>(words.c_str() + words.size() + 1));
    ASSERT_TRUE(clipboard.open(0));
    ASSERT_TRUE(clipboard.empty());
    // The clipboard must be open and emptied before data is set, and set_data is expected to
    // return 0.
    ASSERT_EQ(clipboard.set_data(CF_UNICODETEXT, bytes), 0u);
    ASSERT_TRUE(clipboard.close());

    WindowsInput input;
    const KeyInput chord[] = {{VK_CONTROL, 0, 0}, {'V', 0, 0}, {'V', 0, platform::kKeyEventKeyUp},
                              {VK_CONTROL, 0, platform::kKeyEventKeyUp}};
    // One send_input per step keeps the order: control down, V down and up, control up last.
    for (const auto& step : chord) EXPECT_EQ(input.send_input({&step, 1}), 1u);
    EXPECT_TRUE(eventually([&] { return app.text() == words; })) << platform::windows_desktop::narrow(app.text());
    EXPECT_TRUE(testsupport::save_screenshot("windows-paste"));
}

TEST(WindowsInput, KeyStateFollowsTheKeys) {
    TestWindow app(L"Vexo keys");
    ASSERT_TRUE(app.focus());
    WindowsInput input;
    ASSERT_TRUE(keyboard_focus_settled(input));
    struct Case {
        const char* name;
        std::uint16_t vk;
        std::uint32_t flags;
        std::uint16_t also;  // the side-neutral code that reads down with it
    } cases[] = {
        {"left shift", VK_LSHIFT, 0, VK_SHIFT},
        {"right control", VK_RCONTROL, platform::kKeyEventExtended, VK_CONTROL},
        {"escape", VK_ESCAPE, 0, VK_ESCAPE},
        {"F13", VK_F13, 0, VK_F13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key must read up before its press, so a press left over from an earlier case would
        // show here.
        EXPECT_FALSE(input.key_down(c.vk));
        // The up carries the same flags as the down, so the extended right control is released as
        // itself.
        const KeyInput down{c.vk, 0, c.flags}, up{c.vk, 0, c.flags | platform::kKeyEventKeyUp};
        ASSERT_EQ(input.send_input({&down, 1}), 1u);
        EXPECT_TRUE(eventually([&] { return input.key_down(c.vk); }));
        // Checked once the side-specific key reads down; also is the side-neutral code that reads
        // down with it.
        EXPECT_TRUE(input.key_down(c.also));
        ASSERT_EQ(input.send_input({&up, 1}), 1u);
        EXPECT_TRUE(eventually([&] { return !input.key_down(c.vk); }));
    }
}

TEST(WindowsInput, TheHotKeyProbeFindsChordsTaken) {
    WindowsInput input;
    struct Case {
        const char* name;
        std::uint32_t modifiers;
        std::uint16_t vk;
    } cases[] = {
        {"Ctrl+Alt+K", platform::kModControl | platform::kModAlt, 'K'},
        {"Ctrl+Shift+F12 without repeats", platform::kModControl | platform::kModShift | platform::kModNoRepeat, VK_F12},
        {"Alt+Space", platform::kModAlt, VK_SPACE},
        {"Win+Alt+J", platform::kModWin | platform::kModAlt, 'J'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(input.register_hot_key(1, c.modifiers, c.vk));
        // A second id for the same chord on the same thread is refused.
        EXPECT_FALSE(input.register_hot_key(2, c.modifiers, c.vk)) << "held on this thread";
        EXPECT_EQ(GetLastError(), 1409u) << "ERROR_HOTKEY_ALREADY_REGISTERED";
        bool elsewhere = true;
        // Another thread is refused too while id 1 holds the chord.
        std::thread([&] { elsewhere = input.register_hot_key(3, c.modifiers, c.vk); }).join();
        EXPECT_FALSE(elsewhere) << "held by this program, so taken for every thread";
        EXPECT_TRUE(input.unregister_hot_key(1));
        // Once released, the id is unknown, so a second unregister fails.
        EXPECT_FALSE(input.unregister_hot_key(1));
        std::thread([&] {
            elsewhere = input.register_hot_key(3, c.modifiers, c.vk);
            // Another thread can now take the chord, and it releases it at once so the next case
            // starts free.
            if (elsewhere) input.unregister_hot_key(3);
        }).join();
        EXPECT_TRUE(elsewhere) << "free again";
    }
}

TEST(WindowsInput, TheRawKeyboardRegistersAndStopsOnRequest) {
    WindowsInput input;
    // Two rounds show the raw keyboard can be run again after a stop; waiting for the registration
    // report first makes the stop arrive while the loop runs.
    for (int round = 0; round < 2; ++round) {
        std::promise<bool> registered;
        std::thread keys([&] {
            input.run_raw_keyboard([](const platform::RawKeyRecord&) {}, [&](bool ok) { registered.set_value(ok); });
        });
        EXPECT_TRUE(registered.get_future().get());
        input.stop_raw_keyboard();
        keys.join();
    }
    // A stop asked before the loop begins ends it at once.
    input.stop_raw_keyboard();
    bool reported = false;
    // Runs on this thread and returns at once because of the earlier stop, yet still reports a
    // successful registration.
    input.run_raw_keyboard([](const platform::RawKeyRecord&) {}, [&](bool ok) { reported = ok; });
    EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace vexo
