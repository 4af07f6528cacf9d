// The focused element and the caret through the accessibility bus, on a test desktop that has
// one: password fields refused by delivery, plain ones taken, the caret inside its field, an
// application that exports nothing or a desktop without the bus answering "unknown", and an
// application that does not answer counted as a plain field.
#include <gtest/gtest.h>

#include <signal.h>

#include "base/utf16.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "dictation/delivery.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

using platform::linux_desktop::X11Desktop;
using testsupport::eventually;

// The bus's answers are waited for (GTK tells the bus of a focus change from an idle callback, a
// moment after the field itself has the focus), with room for a loaded machine.
constexpr std::chrono::seconds kBusPatience{30};

bool password_answer_becomes(X11Desktop& desktop, bool expected) {
    return eventually(
        [&] {
            auto answer = desktop.focused_element_is_password();
            return answer && *answer == expected;
        },
        kBusPatience);
}

// One accessibility bus for the test program; a case that needs none ends it and starts it again.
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
    std::shared_ptr<PrivateClipboard> private_clipboard = PrivateClipboard::create(clipboard);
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
    EXPECT_EQ(delivery.take_secure_field_words(), std::optional<std::string>("hunter2 is my word"));
    EXPECT_TRUE(keys.sent_batches().empty());

    // Back and forth within the window: each move of the focus is followed.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(app->focus("plain"));
        ASSERT_TRUE(password_answer_becomes(*desktop, false));
        EXPECT_EQ(delivery.deliver_text(target, "hello there"), DeliveryAnswer(11));
        ASSERT_TRUE(app->focus("password"));
        ASSERT_TRUE(password_answer_becomes(*desktop, true));
        EXPECT_EQ(delivery.deliver_text(target, "not here"), std::unexpected(NoticeKind::SecureField));
    }
    EXPECT_EQ(keys.sent_batches().size(), 3u);
    (void)delivery.take_secure_field_words();
}

// What the desktop reports for each kind of focused element, and what delivery then does.
enum class Seen { Plain, Password, Unknown };
struct FocusCase {
    const char* name;
    const char* field;     // the test application's field that takes the focus
    bool xterm = false;    // an xterm (no accessibility bridge) then comes in front of it
    bool bus = true;       // an accessibility bus runs
    bool stopped = false;  // the application is stopped once the bus knows its focused field
    Seen seen = Seen::Plain;
    bool caret = false;    // a caret is reported, inside the field
};

const FocusCase kFocusCases[] = {
    {"plain_entry", "plain", false, true, false, Seen::Plain, true},
    {"password_entry", "password", false, true, false, Seen::Password, false},
    {"text_view", "notes", false, true, false, Seen::Plain, true},
    {"xterm_without_accessibility", "password", true, true, false, Seen::Unknown, false},
    {"no_accessibility_bus", "password", false, false, false, Seen::Unknown, false},
    // A busy application says nothing in time: the question is left unanswered (its field may be
    // a password box), and the delivery, asking again, types nothing while it stays busy.
    {"application_not_answering", "plain", false, true, true, Seen::Unknown, false},
};

class DesktopFocusKinds : public DesktopFocus, public ::testing::WithParamInterface<FocusCase> {};

TEST_P(DesktopFocusKinds, TheFocusedElementIsReportedAndDeliveryFollowsIt) {
    const FocusCase& c = GetParam();
    auto& session = gtktest::XSession::get();
    // Whatever happens here, the next case has its bus again.
    struct BusBack {
        bool stopped = false;
        ~BusBack() {
            std::string why;
            if (stopped) {
                EXPECT_TRUE(gtktest::XSession::get().start_accessibility_bus(why)) << why;
            }
        }
    } bus_back;
    if (!c.bus) {
        session.stop_accessibility_bus();
        bus_back.stopped = true;
    }
    testsupport::LogCapture log;

    auto app = EntryApp::start(c.bus, std::string("Focus ") + c.name);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->set_text(c.field, "where the words go"));
    ASSERT_TRUE(app->wait_changed(c.field, 18));
    ASSERT_TRUE(app->focus(c.field));
    if (c.bus) {
        ASSERT_TRUE(password_answer_becomes(*desktop, std::string_view(c.field) == "password"));
    }

    // Let go of on every way out of the case.
    struct Leftovers {
        pid_t stopped = -1;
        gtktest::XSession::Child xterm;
        ~Leftovers() {
            if (stopped > 0) kill(stopped, SIGCONT);
            if (xterm.pid > 0) gtktest::XSession::end_child(xterm);
        }
    } leftovers;
    auto& xterm = leftovers.xterm;
    if (c.xterm) {
        xterm = gtktest::XSession::spawn_child({"xterm", "-title", "plain terminal"});
        ASSERT_GT(xterm.pid, 0);
        ASSERT_TRUE(session.wait_active_by([&](std::uint64_t w) {
            return desktop->window_owner(w).process == static_cast<platform::ProcessId>(xterm.pid);
        }));
    }
    screenshot(std::string("focus-") + c.name);
    if (c.stopped) {
        ASSERT_EQ(kill(app->pid(), SIGSTOP), 0);
        leftovers.stopped = app->pid();
    }

    const auto front = desktop->foreground_window();
    const auto owner = desktop->window_owner(front);
    auto password = desktop->focused_element_is_password();
    switch (c.seen) {
    case Seen::Plain:
        EXPECT_EQ(password, Result<bool>(false));
        break;
    case Seen::Password:
        EXPECT_EQ(password, Result<bool>(true));
        break;
    case Seen::Unknown:
        EXPECT_FALSE(password) << "answered " << *password;
        break;
    }
    if (c.stopped) {
        EXPECT_TRUE(log.mentions("did not say in time whether it takes a password"));
    }
    // X has no focus window per thread: the bus answers for the control.
    EXPECT_EQ(desktop->gui_thread_focus(owner.thread), std::nullopt);

    if (c.caret) {
        // Read together once the bus has them (the window manager may still move the focus about
        // as earlier windows go).
        Result<platform::Edges> field = fail("not read");
        std::optional<platform::GuiCaret> caret;
        ASSERT_TRUE(eventually(
            [&] {
                field = desktop->focused_element_rect();
                caret = desktop->gui_thread_caret(owner.thread);
                return field && caret && caret->window == app->window() && caret->rect.bottom > caret->rect.top;
            },
            kBusPatience))
            << (field ? "no caret" : field.error());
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
    } else if (c.seen != Seen::Password) {
        EXPECT_FALSE(desktop->focused_element_rect());
        const auto caret = desktop->gui_thread_caret(owner.thread);
        EXPECT_TRUE(!caret || caret->window == 0);
    }

    // A stopped application's field is asked again (for a short while here) and never typed into
    // blind: its field may take a password.
    TextDelivery delivery(*desktop, keys, private_clipboard,
                          c.stopped ? std::chrono::milliseconds(3000) : kFieldAnswerPatience);
    const auto target = delivery.foreground_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->window, front);
    if (c.seen == Seen::Password) {
        EXPECT_EQ(delivery.deliver_text(target, "hunter2 is my word"), std::unexpected(NoticeKind::SecureField));
        EXPECT_EQ(delivery.take_secure_field_words(), std::optional<std::string>("hunter2 is my word"));
        EXPECT_TRUE(keys.sent_batches().empty());
    } else if (c.stopped) {
        EXPECT_EQ(delivery.deliver_text(target, "hello there"), std::unexpected(NoticeKind::AppBusy));
        EXPECT_TRUE(keys.sent_batches().empty());
    } else {
        EXPECT_EQ(delivery.deliver_text(target, "hello there"), DeliveryAnswer(11));
        EXPECT_EQ(keys.sent_batches().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DesktopFocusKinds, ::testing::ValuesIn(kFocusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexo::desktoptest
