// Text delivery on the X11 desktop with every facility of the running program: the words typed
// into the focused entry, a longer text pasted through the clipboard with the keyboard's chord and
// the person's clipboard given back, a password field refused, long words typed into xterm (which
// pastes on no key).
#include <gtest/gtest.h>

#include "desktop_focus/delivery_fixture.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "dictation/delivery.hpp"
#include "platform/linux/selection_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_input.hpp"
#include "base/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

class DesktopDelivery : public DeliveryOnTheDesktop {};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST_F(DesktopDelivery, WordsAreTypedOrPastedIntoTheFocusedFieldAndThePersonsClipboardComesBack) {
    testsupport::LogCapture log;
    auto app = EntryApp::start(true, "Delivery");
    ASSERT_TRUE(app);
    TextDelivery delivery(*desktop, *keys, paste);

    // Short and on one line: typed.
    ASSERT_TRUE(app->focus("plain"));
    ASSERT_TRUE(testsupport::eventually([&] {
        auto password = desktop->focused_element_is_password();
        return password && !*password;
    }));
    const std::string typed = "caf\xc3\xa9 at noon";
    EXPECT_EQ(delivery.deliver_text(delivery.foreground_target(), typed), DeliveryAnswer(12));
    ASSERT_TRUE(app->wait_changed("plain", 12));
    EXPECT_EQ(app->text("plain"), typed);

    // Longer, on two lines: pasted, and the person's clipboard given back.
    auto person = ForeignOwner::take({{"UTF8_STRING", bytes_of("the person's clipboard")}});
    ASSERT_TRUE(person);
    ASSERT_TRUE(app->focus("notes"));
    const std::string pasted = "Shopping:\n- eggs\n- milk";
    EXPECT_EQ(delivery.deliver_text(delivery.foreground_target(), pasted), DeliveryAnswer(23));
    ASSERT_TRUE(app->wait_changed("notes", 23));
    EXPECT_EQ(app->text("notes"), pasted);
    screenshot("delivery-pasted");
    paste->wait_restores();
    EXPECT_TRUE(log.mentions("ms after the paste key; clipboard given back"));
    EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of("the person's clipboard"));

    // A password field: nothing typed.
    ASSERT_TRUE(app->focus("password"));
    Result<bool> last = fail("not asked");
    ASSERT_TRUE(testsupport::eventually([&] {
        last = desktop->focused_element_is_password();
        return last && *last;
    })) << (last ? "answered: not a password field" : last.error());
    EXPECT_EQ(delivery.deliver_text(delivery.foreground_target(), "not here"), std::unexpected(NoticeKind::SecureField));
    EXPECT_EQ(app->text("password"), std::optional<std::string>(""));
    (void)delivery.take_secure_field_words();
}

// The person's clipboard belongs to a program that lists its targets and never hands one over:
// the delivery is said to be typed only when the words are in the field, never when the paste
// went unread.
TEST_F(DesktopDelivery, AnOwnerThatNeverHandsOverIsNeverTypedIntoAnEmptyField) {
    testsupport::LogCapture log;
    auto app = EntryApp::start(true, "Delivery");
    ASSERT_TRUE(app);
    TextDelivery delivery(*desktop, *keys, paste);
    auto stuck = ForeignOwner::take({{"UTF8_STRING", bytes_of("never handed over")}}, OwnerAnswers::OnlyTheList);
    ASSERT_TRUE(stuck);
    ASSERT_TRUE(app->focus("notes"));
    const std::string words = "Words past a stuck clipboard owner";
    const auto answer = delivery.deliver_text(delivery.foreground_target(), words);
    if (answer) {
        EXPECT_EQ(*answer, 34u);
        ASSERT_TRUE(app->wait_changed("notes", words.size()));
        EXPECT_EQ(app->text("notes"), words);
    } else {
        EXPECT_EQ(answer.error(), NoticeKind(NoticeKind::TypingFailed));
        EXPECT_EQ(read_clipboard("UTF8_STRING"), bytes_of(words));
    }
    screenshot("delivery-past-a-stuck-owner");
    paste->wait_restores();
}

// xterm takes Ctrl+V as the byte 0x16 and pastes the clipboard on no key: long words are typed,
// and a line break arrives as a space (typed as Return it would run a command in a shell).
TEST_F(DesktopDelivery, LongWordsArriveInXtermAsTyped) {
    testsupport::LogCapture log;
    testsupport::TempDir dir;
    const auto got = dir.path() / "received";
    // What xterm hands its program, byte for byte (shown on its screen too).
    auto xterm = gtktest::XSession::spawn_child(
        {"xterm", "-geometry", "80x10+40+40", "-e", "sh", "-c", "stty raw -echo; exec tee '" + got.string() + "'"});
    ASSERT_GT(xterm.pid, 0);
    auto& session = gtktest::XSession::get();
    const auto window = session.wait_window_of(xterm.pid);
    ASSERT_NE(window, 0u);
    session.activate(window);
    ASSERT_TRUE(session.wait_active(window));
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(got); }));

    TextDelivery delivery(*desktop, *keys, paste);
    const std::string words = "Dictated into a terminal, long enough\nto be pasted elsewhere";
    const std::string arrives = "Dictated into a terminal, long enough to be pasted elsewhere";
    EXPECT_EQ(delivery.deliver_text(delivery.foreground_target(), words), DeliveryAnswer(60));
    std::string received;
    EXPECT_TRUE(testsupport::eventually([&] {
        received = read_whole(got).value_or("");
        return received.size() >= arrives.size();
    }));
    screenshot("delivery-xterm-typed");
    EXPECT_EQ(received, arrives);
    EXPECT_EQ(received.find('\x16'), std::string::npos) << "a Ctrl+V byte reached the terminal";
    EXPECT_FALSE(log.mentions("clipboard:"));
    gtktest::XSession::end_child(xterm);
}

}  // namespace
}  // namespace vexo::desktoptest
