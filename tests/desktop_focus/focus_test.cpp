// The focused element and the caret through the accessibility bus, on a test desktop that has
// one: password fields refused by delivery, plain ones taken, the caret inside its field, and an
// application that exports nothing answering "unknown".
#include <gtest/gtest.h>

#include "base/utf16.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "dictation/delivery.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

using platform::linux_desktop::X11Desktop;
using testsupport::eventually;

// GTK tells the accessibility bus of a focus change from an idle callback, a moment after the
// field itself has the focus: the bus's answer is waited for.
bool password_answer_becomes(X11Desktop& desktop, bool expected) {
    return eventually([&] {
        auto answer = desktop.focused_element_is_password();
        return answer && *answer == expected;
    });
}

// One accessibility bus for the whole test program: libatspi joins the bus it finds first and
// keeps it for the life of the process.
class AccessibilityBus : public ::testing::Environment {
public:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(gtktest::XSession::get().start_accessibility_bus(why)) << why;
    }
    void TearDown() override { gtktest::XSession::get().stop_accessibility_bus(); }
};
const auto* const accessibility_bus = ::testing::AddGlobalTestEnvironment(new AccessibilityBus);

class DesktopFocus : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = X11Desktop::open();
        ASSERT_TRUE(opened) << opened.error();
        desktop = std::move(*opened);
    }

    std::unique_ptr<X11Desktop> desktop;
    platform::sim::SimClipboard clipboard;
    PrivateClipboard private_clipboard{clipboard};
    platform::sim::SimInput keys;
};

TEST_F(DesktopFocus, APasswordFieldIsRefusedAndAPlainOneTaken) {
    auto app = EntryApp::start(true, "Sign in");
    ASSERT_TRUE(app);
    TextDelivery delivery(*desktop, keys, private_clipboard);

    ASSERT_TRUE(app->focus("password"));
    screenshot("focus-password");
    ASSERT_TRUE(password_answer_becomes(*desktop, true));
    const auto target = delivery.foreground_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(delivery.deliver_text(target, "hunter2 is my word"), std::unexpected(NoticeKind::SecureField));
    EXPECT_EQ(take_secure_field_words(), std::optional<std::string>("hunter2 is my word"));
    EXPECT_TRUE(keys.sent_batches().empty());

    ASSERT_TRUE(app->focus("plain"));
    ASSERT_TRUE(password_answer_becomes(*desktop, false));
    EXPECT_EQ(delivery.deliver_text(target, "hello there"), DeliveryAnswer(11));
    EXPECT_EQ(keys.sent_batches().size(), 1u);
}

TEST_F(DesktopFocus, TheCaretLiesInsideItsField) {
    auto app = EntryApp::start(true, "Caret");
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->set_text("plain", "where the words go"));
    ASSERT_TRUE(app->wait_changed("plain", 18));
    ASSERT_TRUE(app->focus("plain"));
    screenshot("focus-caret");

    // Read together once the bus has heard of the focus (the window manager may still move the
    // focus about as earlier windows go).
    const auto owner = desktop->window_owner(app->window());
    Result<platform::Edges> field = fail("not read");
    std::optional<platform::GuiCaret> caret;
    ASSERT_TRUE(eventually([&] {
        field = desktop->focused_element_rect();
        caret = desktop->gui_thread_caret(owner.thread);
        return field && caret && caret->window == app->window() && caret->rect.bottom > caret->rect.top;
    })) << (field ? "no caret" : field.error());
    EXPECT_GT(field->right, field->left);
    EXPECT_GT(field->bottom, field->top);
    // Turned to the screen as the overlay's caret search turns it.
    const auto at = desktop->client_to_screen(caret->window, {caret->rect.left, (caret->rect.top + caret->rect.bottom) / 2});
    ASSERT_TRUE(at);
    EXPECT_GE(at->x, field->left);
    EXPECT_LE(at->x, field->right);
    EXPECT_GE(at->y, field->top);
    EXPECT_LE(at->y, field->bottom);
    // The caret of another process is not this one's.
    EXPECT_EQ(desktop->gui_thread_caret(owner.thread + 100000), std::nullopt);
}

TEST_F(DesktopFocus, AnApplicationThatExportsNothingAnswersUnknown) {
    auto app = EntryApp::start(true);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->focus("password"));
    // xterm has no accessibility bridge.
    auto xterm = gtktest::XSession::spawn_child({"xterm", "-title", "plain terminal"});
    ASSERT_GT(xterm.pid, 0);
    ASSERT_TRUE(gtktest::XSession::get().wait_active_by([&](std::uint64_t w) {
        return desktop->window_owner(w).process == static_cast<platform::ProcessId>(xterm.pid);
    }));
    screenshot("focus-xterm");
    EXPECT_FALSE(desktop->focused_element_is_password());
    EXPECT_FALSE(desktop->focused_element_rect());
    TextDelivery delivery(*desktop, keys, private_clipboard);
    EXPECT_FALSE(delivery.focus_is_password());
    gtktest::XSession::end_child(xterm);
}

}  // namespace
}  // namespace vexo::desktoptest
