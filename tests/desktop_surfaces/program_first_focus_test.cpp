// The settings window a signed-out start opens, as a person meets it with the pointer and the
// keyboard: the first click on its "Sign in" button opens the sign-in page (in the test's browser)
// whether or not the window was active, and a window the program opens by itself that comes once
// the person has typed or moved the pointer comes behind what they work in, which keeps the focus
// and their keys. The program runs as a person has it: a plain session's folders, a keyring, the
// accessibility bus, the stand-in service, the test application in front.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/page_reader.hpp"
#include "desktop_support/program_desk.hpp"
#include "desktop_support/x_session.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

using namespace std::chrono_literals;
using gtktest::XSession;
using platform::linux_desktop::X11Desktop;
using testsupport::eventually;

// A hand on the desktop's pointer (XTest), on a connection of the test's own: the button is held
// between press and release as long as the test says, as a person's click lasts.
class Hand {
public:
    Hand() : d_(XOpenDisplay(XSession::get().display().c_str())) {}
    ~Hand() {
        if (!d_) return;
        if (down_) release();
        XCloseDisplay(d_);
    }
    Hand(const Hand&) = delete;
    Hand& operator=(const Hand&) = delete;
    bool ok() const { return d_ != nullptr; }
    void move(platform::Point at) {
        XTestFakeMotionEvent(d_, -1, at.x, at.y, CurrentTime);
        XSync(d_, False);
    }
    void press() {
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XSync(d_, False);
        down_ = true;
    }
    void release() {
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XSync(d_, False);
        down_ = false;
    }
    // Drags a window of another program to `at` (as its title bar would).
    void move_window(std::uint64_t window, platform::Point at) {
        XMoveWindow(d_, window, at.x, at.y);
        XSync(d_, False);
    }

private:
    ::Display* d_;
    bool down_ = false;
};

class ProgramFirstFocus : public ::testing::Test, protected ProgramDesk {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(set_up_desk("First focus"));
        ASSERT_TRUE(start_service({}));
        auto opened = X11Desktop::open();
        ASSERT_TRUE(opened) << opened.error();
        desktop = std::move(*opened);
    }
    void TearDown() override {
        if (program) program->stop();
    }

    // The program's settings window once shown (a shown window of the program as wide as a page);
    // 0 when it never was.
    std::uint64_t settings_window(std::chrono::seconds limit = 60s) {
        std::uint64_t found = 0;
        eventually(
            [&] {
                desktop->enum_windows([&](platform::WindowHandle w) {
                    if (desktop->window_owner(w).process != static_cast<platform::ProcessId>(program->pid()) ||
                        !desktop->is_window_visible(w))
                        return true;
                    auto rect = desktop->window_rect(w);
                    if (rect && rect->width >= 500) found = w;
                    return found == 0;
                });
                return found != 0;
            },
            limit);
        return found;
    }

    // Starts the program with its web process held up (the settings page comes late, as on a busy
    // machine) and runs `meanwhile` once the start has asked for the settings window; should a quick
    // start have loaded the page first, the program is started again.
    void start_with_the_page_late(const std::function<void()>& meanwhile) {
        for (int start = 0; start < 5; ++start) {
            program->start();
            HeldWebProcess pages(program->pid());
            ASSERT_TRUE(pages.held()) << "the program's web process never came\n" << program->log();
            ASSERT_TRUE(program->wait_log("[settings] opened")) << program->log();
            if (program->log_count("the page of `settings` loaded") > 0) {
                program->stop();
                continue;
            }
            meanwhile();
            return;
        }
        FAIL() << "every start loaded the settings page before its web process could be stopped";
    }
    // Moves the application window to the other monitor, where it covers nothing of the settings
    // window.
    void to_the_other_monitor(std::uint64_t window) {
        Hand hand;
        ASSERT_TRUE(hand.ok());
        hand.move_window(window, {2100, 100});
        ASSERT_TRUE(eventually(
            [&] { return XSession::get().geometry(window).value_or(platform::Rect{}).x >= 1920; }, 20s));
    }

    std::unique_ptr<X11Desktop> desktop;
};

enum class Arrival {
    AsTheStartShowsIt,
    ActivatedFirst,  // the window was made active (as a pager would) before the click
    Behind,          // it came behind another application the person turned to while it waited
};
struct SignInClickCase {
    const char* name;
    Arrival arrival;
};

class FirstClickOnSignIn : public ProgramFirstFocus, public ::testing::WithParamInterface<SignInClickCase> {};

// The start opens the settings window signed out; the person clicks "Sign in" once with the
// pointer, holding the button as a hand does until the window has come to them: the program opens
// the sign-in page in the browser.
TEST_P(FirstClickOnSignIn, OpensTheSignInPage) {
    const auto& c = GetParam();
    auto& session = XSession::get();
    ASSERT_TRUE(session.set_compositor(true));
    Hand hand;
    ASSERT_TRUE(hand.ok());
    // The application the person works in is in front when the program starts.
    ASSERT_NO_FATAL_FAILURE(to_the_other_monitor(app->window()));
    ASSERT_TRUE(app->focus("plain"));
    std::unique_ptr<EntryApp> other;
    if (c.arrival == Arrival::Behind) {
        other = EntryApp::start(false, "Another application");
        ASSERT_TRUE(other);
        ASSERT_NO_FATAL_FAILURE(to_the_other_monitor(other->window()));
        ASSERT_TRUE(app->focus("plain"));
        ASSERT_NO_FATAL_FAILURE(start_with_the_page_late([&] { ASSERT_TRUE(other->focus("plain")); }));
    } else {
        program->start();
    }
    ASSERT_TRUE(program->wait_log("[app] ready: signed out")) << program->log();
    ASSERT_TRUE(program->wait_log("[settings] shown")) << program->log();
    if (c.arrival == Arrival::Behind) {
        ASSERT_GT(program->log_count(", behind the window in front: "), 0u) << program->log();
    }
    const auto window = settings_window();
    ASSERT_NE(window, 0u) << program->log();
    std::optional<platform::Rect> button;
    ASSERT_TRUE(eventually(
        [&] { return (button = place_on_page(program->pid(), session.bus_address(), "settings.html", "Sign in")).has_value(); },
        30s))
        << describe(read_page(program->pid(), session.bus_address(), "settings.html")) << program->log();
    if (c.arrival == Arrival::ActivatedFirst) {
        session.activate(window);
        ASSERT_TRUE(session.wait_active(window)) << program->log();
    }
    screenshot(std::string("first-click-on-sign-in-") + c.name + "-before");

    hand.move({button->x + button->width / 2, button->y + button->height / 2});
    const auto pressed = object_on_page(program->pid(), session.bus_address(), "settings.html", "Sign in");
    ASSERT_TRUE(pressed);
    hand.press();
    // A person's button stays down while the window comes to them and its page takes the focus
    // (a tenth of a second): here until the page has drawn the button anew, or for a few seconds
    // when it does not.
    EXPECT_TRUE(session.wait_active(window)) << program->log();
    eventually([&] { return object_on_page(program->pid(), session.bus_address(), "settings.html", "Sign in") != pressed; },
               5s);
    hand.release();

    EXPECT_TRUE(program->wait_log("[auth] opening the sign-in page", 1, 30s))
        << "the first click on \"Sign in\" did nothing\n"
        << program->log();
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(home() / "visits"); }, 30s))
        << "the browser was never asked for the sign-in page";
    screenshot(std::string("first-click-on-sign-in-") + c.name + "-after");
}

INSTANTIATE_TEST_SUITE_P(FirstStart, FirstClickOnSignIn,
                         ::testing::Values(SignInClickCase{"as_the_start_shows_it", Arrival::AsTheStartShowsIt},
                                           SignInClickCase{"window_active", Arrival::ActivatedFirst},
                                           SignInClickCase{"shown_behind", Arrival::Behind}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LateArrivalCase {
    const char* name;
    bool typed;  // the person typed into the application; else only moved the pointer over it
};

class LateStartWindow : public ProgramFirstFocus, public ::testing::WithParamInterface<LateArrivalCase> {};

// The start's settings window waits for its page (its web process held up, as on a busy machine);
// meanwhile the person uses the keyboard or the pointer in the application in front, and goes on
// typing there once the window has come: it comes behind, and the application keeps the focus and
// the keys.
TEST_P(LateStartWindow, ComesBehindWhatThePersonWorksIn) {
    const auto& c = GetParam();
    auto& session = XSession::get();
    ASSERT_TRUE(session.set_compositor(true));
    ASSERT_TRUE(app->focus("plain"));
    const unsigned key = session.keycode(XK_a);
    ASSERT_NE(key, 0u);
    std::size_t typed = 0;
    auto type_one = [&] {
        session.keyboard_key(key, true);
        session.keyboard_key(key, false);
        ++typed;
        return app->wait_changed("plain", typed);
    };

    ASSERT_NO_FATAL_FAILURE(start_with_the_page_late([&] {
        ASSERT_EQ(session.active_window(), app->window()) << program->log();
        const auto place = session.geometry(app->window());
        ASSERT_TRUE(place);
        if (c.typed) {
            ASSERT_TRUE(type_one());
        } else {
            session.move_pointer({place->x + 20, place->y + 20});
            session.move_pointer({place->x + 40, place->y + 30});
        }
    }));
    ASSERT_TRUE(program->wait_log("[settings] shown")) << program->log();
    const auto window = settings_window();
    ASSERT_NE(window, 0u) << program->log();
    ASSERT_TRUE(session.wait_window_manager_caught_up()) << program->log();
    screenshot(std::string("late-start-window-") + c.name);
    EXPECT_EQ(session.active_window(), app->window()) << "the settings window took the focus\n" << program->log();
    EXPECT_TRUE(program->log_count(", behind the window in front: ") > 0) << program->log();
    // The person goes on typing: the keys go to the application.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(type_one()) << "a key typed by hand did not reach the application";
    EXPECT_NE(session.title(session.input_focus()), "Vorlo") << "the settings window took the keys";
    screenshot(std::string("late-start-window-") + c.name + "-typed-on");
}

INSTANTIATE_TEST_SUITE_P(FirstStart, LateStartWindow,
                         ::testing::Values(LateArrivalCase{"after_typing", true},
                                           LateArrivalCase{"after_the_pointer_moved", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexo::desktoptest
