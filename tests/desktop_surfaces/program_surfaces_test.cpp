// The program's own windows on the tests' desktop, as a person sees them: its start says nothing
// alarming, the settings window's first frame on the screen is its page with the saved settings,
// and around each hold and release neither monitor ever shows black (the pill and the words' layer
// are see-through windows), with and without a compositor.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/entry_app_driver.hpp"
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
    bool shown_named(const std::string& title) { return shown_rect(title, 0).has_value(); }
    // The rectangle on the root of a shown window named `title` at least `least` wide (inside the
    // window manager's frame); none while there is none.
    std::optional<platform::Rect> shown_rect(const std::string& title, int least) {
        std::optional<platform::Rect> found;
        std::function<void(::Window)> walk = [&](::Window w) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d_, w, &root, &parent, &children, &count)) return;
            for (unsigned i = 0; i < count && !found; ++i) {
                XWindowAttributes a;
                if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
                char* name = nullptr;
                if (XFetchName(d_, children[i], &name) && name) {
                    int x = 0, y = 0;
                    ::Window child = 0;
                    if (title == name && a.width >= least &&
                        XTranslateCoordinates(d_, children[i], DefaultRootWindow(d_), 0, 0, &x, &y, &child))
                        found = platform::Rect{x, y, a.width, a.height};
                    XFree(name);
                }
                if (!found) walk(children[i]);
            }
            if (children) XFree(children);
        };
        walk(DefaultRootWindow(d_));
        return found;
    }
    // Waits for a window named `title` at least `least` wide to be shown, woken by each window the
    // root sees mapped; `watching` runs once the maps are heard.
    std::optional<platform::Rect> wait_shown(const std::string& title, int least, std::chrono::seconds limit,
                                             const std::function<void()>& watching) {
        XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
        XSync(d_, False);
        watching();
        const auto until = std::chrono::steady_clock::now() + limit;
        std::optional<platform::Rect> rect;
        while (!(rect = shown_rect(title, least))) {
            // Xlib may hold events read while a request waited for its reply.
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(d_), &fds);
            timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
            select(ConnectionNumber(d_) + 1, &fds, nullptr, nullptr, &tv);
        }
        XSelectInput(d_, DefaultRootWindow(d_), NoEventMask);
        return rect;
    }
    ::Display* display() { return d_; }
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

std::unique_ptr<ProgramRun> make_program(const testsupport::TempDir& dir) {
    return std::make_unique<ProgramRun>(testsupport::build_dir() / "vexo-dictation-local", dir.path() / "home",
                                        std::map<std::string, std::string>{
                                            {"DBUS_SESSION_BUS_ADDRESS", XSession::get().bus_address()}});
}

std::unique_ptr<ProgramRun> start_program(const testsupport::TempDir& dir) {
    auto program = make_program(dir);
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
    show_and_close_the_tray_panel("program-surfaces-tray-panel", {}, {}, program.get());
    const std::string log = program->log();
    for (const char* critical : {"Gtk-CRITICAL", "Gdk-CRITICAL", "GLib-GObject-CRITICAL"})
        EXPECT_EQ(log.find(critical), std::string::npos) << log;
    program->stop();
}

// Starts the program with its web process stopped before it loaded the page `page`, waits for
// `line` in its log, and runs `held`; should a quick start have loaded the page first, the program
// is started again.
void start_with_page_held(const std::string& page, const std::string& line,
                          const std::function<void(ProgramRun&, HeldWebProcess&)>& held) {
    for (int start = 0; start < 5; ++start) {
        testsupport::TempDir dir;
        auto program = start_program(dir);
        HeldWebProcess pages(program->pid());
        ASSERT_TRUE(pages.held()) << "the program's web process never came\n" << program->log();
        ASSERT_TRUE(program->wait_log(line)) << program->log();
        if (program->log_count("the page of `" + page + "` loaded") > 0) continue;
        held(*program, pages);
        return;
    }
    FAIL() << "every start loaded the page of `" << page << "` before its web process could be stopped";
}

// A click on the tray icon before the panel's page has loaded (the machine is busy, the pages are
// slow to come) opens the panel once its page has come and drawn (never as an empty window): it
// becomes the active window, over the settings window that the first start showed meanwhile.
TEST(ProgramSurfaces, TheTrayPanelOpensOnAClickBeforeItsPageHasLoaded) {
    auto& session = XSession::get();
    ASSERT_TRUE(session.set_compositor(true));
    start_with_page_held("tray", "[settings] shown", [](ProgramRun& program, HeldWebProcess& pages) {
        show_and_close_the_tray_panel("program-surfaces-tray-panel-before-its-page", {}, [&] { pages.release(); },
                                      &program);
        if (::testing::Test::HasFailure()) ADD_FAILURE() << program.log_and_stacks();
    });
}

struct LateShowCase {
    const char* name;
    bool turned_away;  // the person turns to another application while the window waits for its page
};

class SettingsShownLate : public ::testing::TestWithParam<LateShowCase> {};

// The settings window of a first start waits for its page, which comes late on a busy machine;
// the person works in a browser meanwhile. Once the page has drawn, the window comes to the front
// with the keyboard focus, unless the person has turned to another application since it was asked
// for: that one keeps the focus, and what they type goes there.
TEST_P(SettingsShownLate, TakesTheFocusOnlyWhereNobodyTurnedElsewhere) {
    const auto& c = GetParam();
    auto& session = XSession::get();
    ASSERT_TRUE(session.set_compositor(true));
    gtktest::EntryApp browser("Browser"), editor("Editor");
    ASSERT_TRUE(browser.ready() && editor.ready());
    // The window manager focuses a window it has just begun to manage: the editor, managed late on a
    // busy machine, would take the focus from the browser given it before.
    ASSERT_TRUE(session.wait_managed(browser.window()) && session.wait_managed(editor.window()));
    ASSERT_TRUE(browser.focus("plain"));
    const std::string waited = "[settings] shown after 2500 ms without its page having loaded";
    start_with_page_held("settings", waited, [&](ProgramRun& program, HeldWebProcess& pages) {
        ASSERT_EQ(session.active_window(), browser.window()) << program.log();
        if (c.turned_away) {
            ASSERT_TRUE(editor.focus("plain"));
        }
        const auto in_front = c.turned_away ? editor.window() : browser.window();

        Look look;
        ASSERT_TRUE(look.ok());
        // The settings window, not the tray icon of the same name.
        ASSERT_TRUE(look.wait_shown("Vorlo", 500, 60s, [&] { pages.release(); })) << program.log();
        ASSERT_TRUE(session.wait_window_manager_caught_up(20s));
        screenshot(std::string("settings-shown-late-") + c.name);
        if (c.turned_away) {
            EXPECT_EQ(session.active_window(), in_front) << program.log();
            EXPECT_NE(session.title(session.input_focus()), "Vorlo") << "the settings window took the keys\n"
                                                                     << program.log();
        } else {
            EXPECT_TRUE(session.wait_active_by([&](std::uint64_t active) { return session.title(active) == "Vorlo"; }))
                << program.log();
        }
        program.stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Focus, SettingsShownLate,
                         ::testing::Values(LateShowCase{"nobody-turned", false}, LateShowCase{"turned-away", true}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::ranges::replace(name, '-', '_');
                             return name;
                         });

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
    }, {}, program.get());
    // A hover that GTK took for the panel's closing click may pass unseen: the hand rests on the
    // icon again, as a person's would, each time one shows nothing.
    bool shown = false;
    for (int attempt = 0; attempt < 4 && !shown; ++attempt) {
        rest_on_icon();
        shown = testsupport::eventually([&] { return tooltips() > 0; }, 5s);
    }
    EXPECT_TRUE(shown) << "no tooltip once the panel closed";
    program->stop();
}

// What the screen shows in one rectangle, read through shared memory: a grab of a whole window
// takes well under a millisecond, so a window's first frames can be caught as they come.
class Grab {
public:
    Grab(::Display* d, platform::Rect area) : d_(d), area_(area) {
        if (!XShmQueryExtension(d_)) return;
        image_ = XShmCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), DefaultDepth(d_, DefaultScreen(d_)), ZPixmap,
                                 nullptr, &shm_, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
        if (!image_) return;
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        attached_ = XShmAttach(d_, &shm_);
        XSync(d_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides have let go
    }
    ~Grab() {
        if (attached_) XShmDetach(d_, &shm_);
        if (image_) {
            XSync(d_, False);
            shmdt(shm_.shmaddr);
            image_->data = nullptr;
            XDestroyImage(image_);
        }
    }
    Grab(const Grab&) = delete;
    Grab& operator=(const Grab&) = delete;
    bool ok() const { return attached_ && image_ && image_->bits_per_pixel == 32; }
    // One 0xRRGGBB value a pixel, row by row; empty when the screen could not be read.
    std::vector<std::uint32_t> take() {
        if (!XShmGetImage(d_, DefaultRootWindow(d_), image_, area_.x, area_.y, AllPlanes)) return {};
        std::vector<std::uint32_t> out(static_cast<std::size_t>(area_.width) * area_.height);
        for (int y = 0; y < area_.height; ++y)
            std::memcpy(out.data() + static_cast<std::size_t>(y) * area_.width, image_->data + y * image_->bytes_per_line,
                        static_cast<std::size_t>(area_.width) * 4);
        for (auto& p : out) p &= 0xffffff;
        return out;
    }

private:
    ::Display* d_;
    platform::Rect area_;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

std::size_t pixels_apart(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

// The share of the pixels (per thousand) taken by the most common colour, and that colour.
std::pair<std::size_t, std::uint32_t> commonest(const std::vector<std::uint32_t>& pixels) {
    std::map<std::uint32_t, std::size_t> counts;
    for (auto p : pixels) ++counts[p];
    auto top = std::ranges::max_element(counts, {}, &std::map<std::uint32_t, std::size_t>::value_type::second);
    if (top == counts.end()) return {0, 0};
    return {top->second * 1000 / pixels.size(), top->first};
}

void save_frame(const std::string& name, const std::vector<std::uint32_t>& pixels, platform::Rect area) {
    std::vector<guchar> rgb(pixels.size() * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        rgb[i * 3] = static_cast<guchar>(pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<guchar>(pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<guchar>(pixels[i]);
    }
    GdkPixbuf* image = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, area.width, area.height,
                                                area.width * 3, nullptr, nullptr);
    const auto folder = testsupport::build_dir() / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(gdk_pixbuf_save(image, (folder / ("desktop-" + name + ".png")).c_str(), "png", nullptr, nullptr));
    g_object_unref(image);
}

// The program's web process (a child of the program), once it runs.
pid_t web_process_of(pid_t program) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_whole(entry.path() / "stat").value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == program) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return -1;
}

struct FirstFrameCase {
    const char* name;
    bool composited;
    bool second_start;  // the program started once before, in the same home
    bool late_page;     // its web process held up until the watchdog has run out
};

class SettingsFirstFrame : public ::testing::TestWithParam<FirstFrameCase> {};

// From the moment the settings window of a start is mapped, its place on the screen is read every
// few milliseconds until the window has settled: the first frame that differs from the desktop
// there is already the page with the saved settings ("Start at login" on, as the first start left
// it, and the account card drawn), the frame it settles on, never an empty window in its
// background colour, nor the page's defaults before it has read what is saved.
TEST_P(SettingsFirstFrame, IsThePageWithTheSavedSettings) {
    const auto& c = GetParam();
    auto& session = XSession::get();
    struct CompositorBack {
        ~CompositorBack() { XSession::get().set_compositor(true); }
    } back;
    ASSERT_TRUE(session.set_compositor(c.composited));
    testsupport::TempDir dir;
    auto program = make_program(dir);
    std::size_t shown_before = 0;
    if (c.second_start) {
        program->start();
        ASSERT_TRUE(program->wait_log("[settings] shown")) << program->log();
        ASSERT_TRUE(program->wait_log("[app] ready")) << program->log();
        program->stop();
        shown_before = program->log_count("[settings] shown");
    }
    Look look;
    ASSERT_TRUE(look.ok());
    look.move_pointer({3000, 100});  // nothing of the window under the pointer
    const auto screen = session.screen_size();
    const platform::Rect whole{0, 0, static_cast<std::int32_t>(screen.width), static_cast<std::int32_t>(screen.height)};
    const auto desktop = session.pixels(whole);
    ASSERT_FALSE(desktop.empty());
    program->start();

    struct Stopped {
        pid_t pid = -1;
        ~Stopped() {
            if (pid > 0) kill(pid, SIGCONT);
        }
    } web;
    if (c.late_page) {
        // The page cannot load before the program has given up waiting for it and asked for it
        // again: as on a machine far too busy for it.
        ASSERT_TRUE(testsupport::eventually([&] { return (web.pid = web_process_of(program->pid())) > 0; }, 60s))
            << program->log();
        ASSERT_EQ(kill(web.pid, SIGSTOP), 0);
        ASSERT_TRUE(program->wait_log("the page of `settings` had not loaded")) << program->log();
    }

    // Resumed once the maps are heard, so none of it is missed.
    // The settings window, not the tray icon of the same name.
    constexpr int least = 500;
    const auto rect = look.wait_shown("Vorlo", least, 60s, [&] {
        if (web.pid > 0) kill(std::exchange(web.pid, -1), SIGCONT);
    });
    ASSERT_TRUE(rect) << "the settings window was never shown\n" << program->log();
    Grab grab(look.display(), *rect);
    ASSERT_TRUE(grab.ok()) << "the screen cannot be read through shared memory";
    std::vector<std::uint32_t> under;  // the desktop where the window is
    for (int y = rect->y; y < rect->y + rect->height; ++y)
        for (int x = rect->x; x < rect->x + rect->width; ++x)
            under.push_back(desktop[static_cast<std::size_t>(y) * whole.width + x]);

    // Each different frame, from the first one that is not the desktop on.
    struct Frame {
        std::vector<std::uint32_t> pixels;
        long ms;  // after the map was seen
    };
    std::vector<Frame> frames;
    const auto mapped = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - mapped).count(); };
    // Each frame against the last one, for a failure's message.
    auto seen = [&] {
        std::ostringstream out;
        for (const auto& f : frames) {
            const auto [share, colour] = commonest(f.pixels);
            out << "  at " << f.ms << " ms: " << pixels_apart(f.pixels, frames.back().pixels)
                << " pixels unlike the last frame; " << share << "/1000 of it #" << std::hex << colour << std::dec << "\n";
        }
        return out.str();
    };
    std::size_t still = 0;
    long widest_gap = 0, last = -1;
    const std::size_t tolerance = under.size() / 1000;  // a pixel in a thousand: never a switch or a card
    for (auto next = std::chrono::steady_clock::now();; next += 5ms) {
        auto pixels = grab.take();
        ASSERT_FALSE(pixels.empty());
        const long now = since();
        if (last >= 0) widest_gap = std::max(widest_gap, now - last);
        last = now;
        if (frames.empty() ? pixels_apart(pixels, under) > tolerance : pixels != frames.back().pixels) {
            frames.push_back({std::move(pixels), now});
            still = 0;
        } else if (!frames.empty()) {
            ++still;
        }
        // Settled: the page (not a flat window) shown for a second without a change, once the
        // program said it showed it.
        if (still >= 200 && program->log_count("[settings] shown") > shown_before &&
            commonest(frames.back().pixels).first < 900)
            break;
        ASSERT_LT(frames.size(), 400u) << "the window never settled:\n" << seen() << program->log();
        ASSERT_LT(now, 60000) << "the window never settled:\n" << seen() << program->log();
        std::this_thread::sleep_until(next);
    }
    ASSERT_EQ(look.shown_rect("Vorlo", least), rect) << "the window moved while it was read";
    const std::string name = std::string("settings-first-frame-") + c.name;
    save_frame(name + "-first", frames.front().pixels, *rect);
    save_frame(name + "-settled", frames.back().pixels, *rect);
    screenshot(name);

    // A page that loads that late may be shown by the watchdog before it has read everything: not
    // as an empty window, though.
    if (!c.late_page) {
        EXPECT_LE(pixels_apart(frames.front().pixels, frames.back().pixels), tolerance)
            << frames.size() << " frames before it settled (sampled at most " << widest_gap << " ms apart):\n"
            << seen() << program->log();
    }
    EXPECT_LT(commonest(frames.front().pixels).first, 900u) << "the first frame is flat:\n" << seen() << program->log();
    program->stop();
}

INSTANTIATE_TEST_SUITE_P(Starts, SettingsFirstFrame,
                         ::testing::Values(FirstFrameCase{"first-composited", true, false, false},
                                           FirstFrameCase{"first-bare", false, false, false},
                                           FirstFrameCase{"second-composited", true, true, false},
                                           FirstFrameCase{"second-bare", false, true, false},
                                           FirstFrameCase{"late-page-composited", true, false, true},
                                           FirstFrameCase{"late-page-bare", false, false, true}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::ranges::replace(name, '-', '_');
                             return name;
                         });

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
