// The program's own windows on the tests' desktop, as a person sees them: its start says nothing
// alarming, and around each hold and release
// neither monitor ever shows black (the pill and the words' layer are see-through windows), with
// and without a compositor.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/x_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

using namespace std::chrono_literals;
using gtktest::XSession;

// A connection of the test's own to the desktop, for what XSession does not read.
class Look {
public:
    Look() : d_(XOpenDisplay(XSession::get().display().c_str())) {}
    ~Look() {
        if (d_) XCloseDisplay(d_);
    }
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;
    bool ok() const { return d_ != nullptr; }

    // The shown top-level windows whose _NET_WM_WINDOW_TYPE is `type` (GTK's tooltips are
    // override-redirect windows of the type _NET_WM_WINDOW_TYPE_TOOLTIP).
    std::vector<::Window> shown_of_type(const char* type) {
        std::vector<::Window> out;
        ::Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d_, root, &root, &parent, &children, &count)) return out;
        const Atom property = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
        const Atom wanted = XInternAtom(d_, type, False);
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
            Atom kind = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, children[i], property, 0, 1, False, XA_ATOM, &kind, &format, &n, &after, &data) ==
                    Success &&
                data) {
                if (n == 1 && *reinterpret_cast<Atom*>(data) == wanted) out.push_back(children[i]);
                XFree(data);
            }
        }
        if (children) XFree(children);
        return out;
    }
    // Whether a shown window (or its frame) is named `title`.
    bool shown_named(const std::string& title) {
        bool found = false;
        std::function<void(::Window)> walk = [&](::Window w) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d_, w, &root, &parent, &children, &count)) return;
            for (unsigned i = 0; i < count && !found; ++i) {
                XWindowAttributes a;
                if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
                char* name = nullptr;
                if (XFetchName(d_, children[i], &name) && name) {
                    found = title == name;
                    XFree(name);
                }
                if (!found) walk(children[i]);
            }
            if (children) XFree(children);
        };
        walk(DefaultRootWindow(d_));
        return found;
    }
    void move_pointer(platform::Point at) {
        XTestFakeMotionEvent(d_, -1, at.x, at.y, CurrentTime);
        XSync(d_, False);
    }
    std::uint32_t pixel(platform::Point at) {
        XImage* image = XGetImage(d_, DefaultRootWindow(d_), at.x, at.y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xffffffffu;
        const auto p = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
        XDestroyImage(image);
        return p;
    }

private:
    ::Display* d_;
};

std::unique_ptr<ProgramRun> start_program(const testsupport::TempDir& dir) {
    auto program = std::make_unique<ProgramRun>(testsupport::build_dir() / "vexo-dictation-local", dir.path() / "home",
                                                 std::map<std::string, std::string>{
                                                     {"DBUS_SESSION_BUS_ADDRESS", XSession::get().bus_address()}});
    program->start();
    return program;
}

// A start of the program logs no GTK or GDK critical: each is a call of ours that GTK refused.
TEST(ProgramSurfaces, AStartLogsNoGtkOrGdkCritical) {
    auto& session = XSession::get();
    ASSERT_TRUE(session.set_compositor(true));
    testsupport::TempDir dir;
    auto program = start_program(dir);
    ASSERT_TRUE(program->wait_log("[app] ready")) << program->log();
    ASSERT_TRUE(program->wait_log("[tray] ready")) << program->log();
    // A first start shows the settings window.
    ASSERT_TRUE(program->wait_log("[settings] shown")) << program->log();
    // The tray panel opens on a click on the icon, which reaches the program after the tray host
    // embedded and mapped the icon: what GDK said about that mapping is in the log by now.
    show_and_close_the_tray_panel("program-surfaces-tray-panel");
    const std::string log = program->log();
    for (const char* critical : {"Gtk-CRITICAL", "Gdk-CRITICAL", "GLib-GObject-CRITICAL"})
        EXPECT_EQ(log.find(critical), std::string::npos) << log;
    program->stop();
}

// The program's web process (its WebKitWebProcess child, which loads and draws every page), stopped
// as soon as it is there and let go again by `release` or at the end of the scope.
class HeldWebProcess {
public:
    explicit HeldWebProcess(pid_t program) {
        testsupport::eventually(
            [&] {
                held_ = web_process_of(program);
                return held_ > 0 && kill(held_, SIGSTOP) == 0;
            },
            30s);
    }
    ~HeldWebProcess() { release(); }
    HeldWebProcess(const HeldWebProcess&) = delete;
    HeldWebProcess& operator=(const HeldWebProcess&) = delete;
    bool held() const { return held_ > 0; }
    void release() {
        if (held_ > 0) kill(held_, SIGCONT);
        held_ = -1;
    }

private:
    static pid_t web_process_of(pid_t parent) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string stat = read_whole(entry.path() / "stat").value_or("");
            // "pid (name) state ppid ...": the name may hold spaces and brackets of its own.
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
            if (!stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) continue;
            if (std::atol(stat.c_str() + close + 4) == parent) return static_cast<pid_t>(std::atol(stat.c_str()));
        }
        return -1;
    }
    pid_t held_ = -1;
};

// A click on the tray icon before the panel's page has loaded (the machine is busy, the pages are
// slow to come) opens the panel: it becomes the active window at once, over the settings window
// that the first start showed meanwhile without its page, and it draws once its page has come.
TEST(ProgramSurfaces, TheTrayPanelOpensOnAClickBeforeItsPageHasLoaded) {
    auto& session = XSession::get();
    ASSERT_TRUE(session.set_compositor(true));
    // The web process is stopped before it loaded the panel's page; should a quick start have
    // loaded it first, the program is started again.
    for (int start = 0; start < 5; ++start) {
        testsupport::TempDir dir;
        auto program = start_program(dir);
        HeldWebProcess pages(program->pid());
        ASSERT_TRUE(pages.held()) << "the program's web process never came\n" << program->log();
        ASSERT_TRUE(program->wait_log("[settings] shown")) << program->log();
        if (program->log_count("the page of `tray` loaded") > 0) continue;
        show_and_close_the_tray_panel("program-surfaces-tray-panel-before-its-page", {}, [&] { pages.release(); });
        if (HasFailure()) ADD_FAILURE() << program->log_and_stacks();
        return;
    }
    FAIL() << "every start loaded the panel's page before its web process could be stopped";
}

// The icon's tooltip, shown while the pointer rests on the icon, goes when a click opens the tray
// panel and keeps away while the pointer moves on the icon with the panel open (it would be drawn
// over the panel's corner); once the panel has closed, resting on the icon shows it again.
TEST(ProgramSurfaces, TheTraysTooltipKeepsAwayWhileThePanelIsOpen) {
    auto& session = XSession::get();
    ASSERT_TRUE(session.set_compositor(true));
    testsupport::TempDir dir;
    auto program = start_program(dir);
    ASSERT_TRUE(program->wait_log("[tray] ready")) << program->log();
    ASSERT_TRUE(program->wait_log("[settings] shown")) << program->log();
    Look look;
    ASSERT_TRUE(look.ok());
    const auto centre = tray_icon_centre();
    auto tooltips = [&] { return look.shown_of_type("_NET_WM_WINDOW_TYPE_TOOLTIP").size(); };
    auto rest_on_icon = [&] {
        look.move_pointer({centre.x, centre.y - 300});
        look.move_pointer({centre.x - 1, centre.y});
        look.move_pointer(centre);
    };
    rest_on_icon();
    ASSERT_TRUE(testsupport::eventually([&] { return tooltips() > 0; }, 20s)) << "no tooltip on the icon";
    screenshot("program-surfaces-tray-tooltip");
    show_and_close_the_tray_panel("program-surfaces-tray-panel-without-tooltip", [&] {
        // The hand that clicked moves a little on the icon.
        look.move_pointer({centre.x + 1, centre.y});
        look.move_pointer(centre);
        EXPECT_TRUE(testsupport::eventually([&] { return tooltips() == 0; }, 20s))
            << "the tooltip stayed over the open panel";
    });
    rest_on_icon();
    EXPECT_TRUE(testsupport::eventually([&] { return tooltips() > 0; }, 20s)) << "no tooltip once the panel closed";
    program->stop();
}

struct ReleaseCase {
    const char* name;
    bool composited;
};

class ProgramReleases : public ::testing::TestWithParam<ReleaseCase> {};

// Holds of the dictation keys and their releases, three times: from key down until the words'
// layer has gone and well after, both monitors are sampled, and none is ever black.
TEST_P(ProgramReleases, NeverShowBlackOnEitherMonitor) {
    auto& session = XSession::get();
    struct CompositorBack {
        ~CompositorBack() { XSession::get().set_compositor(true); }
    } back;
    ASSERT_TRUE(session.set_compositor(GetParam().composited));
    testsupport::TempDir dir;
    auto program = start_program(dir);
    ASSERT_TRUE(program->wait_log("[app] ready")) << program->log();
    ASSERT_TRUE(program->wait_log("[hotkeys] raw keyboard input on")) << program->log();

    Look look;
    ASSERT_TRUE(look.ok());
    // Both monitors, and around the pill's capsule (the pill is centred low on the left monitor).
    const std::vector<platform::Point> spots{{300, 300},  {960, 200},  {1700, 900}, {960, 1050}, {815, 1060},
                                             {1105, 1060}, {2200, 200}, {3000, 900}, {2560, 500}};
    std::vector<std::string> black;
    std::size_t samples = 0;
    const std::string name = GetParam().name;
    auto sample = [&](const std::string& when) {
        for (const auto& spot : spots) {
            ++samples;
            if (look.pixel(spot) != 0) continue;
            if (black.empty()) screenshot("program-surfaces-" + name + "-black");
            black.push_back(when + " at " + std::to_string(spot.x) + "," + std::to_string(spot.y));
        }
    };
    const unsigned ctrl = session.keycode(XK_Control_L), super = session.keycode(XK_Super_L);
    for (std::size_t hold = 1; hold <= 3; ++hold) {
        session.keyboard_key(ctrl, true);
        session.keyboard_key(super, true);
        // From key down until the pill has been shown (and, on this desktop without a microphone,
        // the hold has ended by itself), then on after the keys are let go.
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                sample("holding");
                return program->log_count("[dictation] pill shown") >= hold;
            },
            60s))
            << program->log();
        if (hold == 1) screenshot("program-surfaces-" + name + "-holding");
        session.keyboard_key(super, false);
        session.keyboard_key(ctrl, false);
        // Until the hold has ended and the pill and the words' layer are gone from the screen,
        // then as long again.
        std::size_t rounds = 0;
        const bool gone = testsupport::eventually(
            [&] {
                sample("released");
                ++rounds;
                return program->log_count("[dictation] stop") >= hold && !look.shown_named("Vorlo words") &&
                       !look.shown_named("Vorlo dictation");
            },
            60s);
        EXPECT_TRUE(gone) << "the hold did not end, or the pill or the words' layer stayed\n" << program->log();
        for (std::size_t i = 0; i < rounds + 50; ++i) sample("after");
        if (hold == 1) screenshot("program-surfaces-" + name + "-released");
    }
    std::string all;
    for (const auto& b : black) all += b + "; ";
    EXPECT_TRUE(black.empty()) << black.size() << " of " << samples << " samples black: " << all.substr(0, 600);
    program->stop();
}

INSTANTIATE_TEST_SUITE_P(Desktops, ProgramReleases,
                         ::testing::Values(ReleaseCase{"composited", true}, ReleaseCase{"bare", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexo::desktoptest
