/*
 * Drives a simulated desktop through simulated key injection and a simulated clipboard, then
 * checks what the window in front receives. The Sim fixture attaches the input and clipboard to
 * the desktop. front() adds one process and a window it owns, gives that window a paste app and
 * raises it, so each test types through SimInput and reads the results back from SimDesktop. The
 * tests cover typed text, partial acceptance of a batch, held keys, delayed clipboard reads on
 * Control+V, refused foreground changes and the focused control's class and password state.
 */
#include "platform/sim/sim_desktop.hpp"

#include <gtest/gtest.h>

#include "base/utf16.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/sim_clipboard.hpp"

namespace vexo::platform::sim {
namespace {

struct Sim {
    SimClipboard clip;
    SimInput input;
    SimDesktop desk{1};
    Sim() {
        desk.attach_keyboard(input);
        desk.attach_clipboard(clip);
    }
    // Adds process 2 and a window it owns, installs app as that window's paste behaviour, and
    // raises the window before returning its handle.
    WindowHandle front(SimPasteApp app = {}) {
        desk.add_process(2, "C:\\app.exe");
        auto w = desk.add_window(SimDesktopWindow{2, "AppWindow", "app"});
        desk.set_app(w, app);
        desk.bring_to_front(w);
        return w;
    }
};

// Each UTF-16 unit becomes a down event and an up event flagged as Unicode, so n units give 2n
// events: one pair per unit, not per character.
std::vector<KeyInput> unicode(std::u16string_view units) {
    std::vector<KeyInput> events;
    for (char16_t u : units) {
        events.push_back({0, u, kKeyEventUnicode});
        events.push_back({0, u, kKeyEventUnicode | kKeyEventKeyUp});
    }
    return events;
}

TEST(SimDesktop, UnicodeKeysReachTheWindowInFront) {
    Sim s;
    auto w = s.front();
    auto events = unicode(u"h\xE9 \xD83D\xDE00");
    EXPECT_EQ(s.input.send_input(events), events.size());
    // The UTF-16 units arrive in the window's text as their UTF-8 encoding.
    EXPECT_EQ(s.desk.text_of(w), "h\xC3\xA9 \xF0\x9F\x98\x80");

    // Handle 0 leaves no window in front, so the next text goes nowhere and the window's text
    // stays as it was.
    s.desk.bring_to_front(0);
    s.input.send_input(unicode(u"lost"));
    EXPECT_EQ(s.desk.text_of(w), "h\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(SimDesktop, AcceptLimitAppliesOnlyTheAcceptedEvents) {
    Sim s;
    auto w = s.front();
    s.input.set_send_limit(3);
    // Of the six events only a-down, a-up and b-down are accepted. The text is ab, so a character
    // lands on its down event, and the cut batch is still recorded once.
    EXPECT_EQ(s.input.send_input(unicode(u"abc")), 3u);
    EXPECT_EQ(s.desk.text_of(w), "ab");
    EXPECT_EQ(s.input.sent_batches().size(), 1u);
}

TEST(SimDesktop, StuckKeyStaysDownWhateverIsInjected) {
    Sim s;
    s.desk.stick_key(0x5B, true);
    KeyInput win_up{0x5B, 0, kKeyEventKeyUp | kKeyEventExtended};
    s.input.send_input({&win_up, 1});
    EXPECT_TRUE(s.input.key_down(0x5B));
    s.desk.stick_key(0x5B, false);
    EXPECT_FALSE(s.input.key_down(0x5B));

    s.input.press(0xA3);
    KeyInput ctrl_up{0xA3, 0, kKeyEventKeyUp | kKeyEventExtended};
    s.input.send_input({&ctrl_up, 1});
    EXPECT_FALSE(s.input.key_down(0x11)) << "a held key is released by an injected key up";
}

TEST(SimDesktop, CtrlVReadsTheClipboardAfterTheChosenDelayOrNever) {
    for (std::optional<int> delay : {std::optional<int>(30), std::optional<int>()}) {
        Sim s;
        auto w = s.front(SimPasteApp{.paste_delay_ms = delay});
        ASSERT_TRUE(s.clip.copy_as_program({{kSimTextFormat, {'x', 'y'}}}));
        std::vector<KeyInput> chord{{0x11, 0, 0}, {0x56, 0, 0}, {0x56, 0, kKeyEventKeyUp}, {0x11, 0, kKeyEventKeyUp}};
        s.input.send_input(chord);
        // With a 30 ms delay the app reads the clipboard after the chord and types xy. With no
        // delay it counts the paste key but never reads, so the text stays empty.
        s.desk.wait_reads();
        EXPECT_EQ(s.desk.paste_keys_of(w), 1);
        EXPECT_EQ(s.desk.text_of(w), delay ? "xy" : "");
        // V without Control is no paste.
        std::vector<KeyInput> v{{0x56, 0, 0}, {0x56, 0, kKeyEventKeyUp}};
        s.input.send_input(v);
        EXPECT_EQ(s.desk.paste_keys_of(w), 1);
    }
}

TEST(SimDesktop, ForegroundMayRefuseToChange) {
    Sim s;
    auto a = s.front();
    auto b = s.desk.add_window(SimDesktopWindow{3, "Other", "other"});
    s.desk.refuse_foreground(true);
    // While refusal is on, set_foreground_window reports failure and the earlier window stays in
    // front.
    EXPECT_FALSE(s.desk.set_foreground_window(b));
    EXPECT_EQ(s.desk.foreground_window(), a);
    s.desk.refuse_foreground(false);
    EXPECT_TRUE(s.desk.set_foreground_window(b));
    EXPECT_EQ(s.desk.foreground_window(), b);
}

TEST(SimDesktop, FocusedControlAndClassNames) {
    Sim s;
    auto w = s.front();
    auto control = s.desk.focus_control(w, SimControl{"RichEdit20W", kStyleEditPassword, UiaAnswer::password});
    EXPECT_EQ(s.desk.gui_thread_focus(s.desk.window_owner(w).thread), control);
    EXPECT_EQ(s.desk.gui_thread_focus(0), std::nullopt);
    EXPECT_EQ(s.desk.class_name(control, 64), u"RichEdit20W");
    // A buffer of 5 units holds four characters and the terminator, so the name comes back cut to
    // Rich.
    EXPECT_EQ(s.desk.class_name(control, 5), u"Rich");
    EXPECT_EQ(s.desk.window_style(control), kStyleEditPassword);
    EXPECT_EQ(s.desk.focused_element_is_password(), true);
    s.desk.uia_unreachable(true);
    // Once uia_unreachable is set, the password question has no answer rather than the answer
    // false.
    EXPECT_FALSE(s.desk.focused_element_is_password().has_value());
}

}  // namespace
}  // namespace vexo::platform::sim
