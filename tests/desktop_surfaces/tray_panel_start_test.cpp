// The tray panel clicked as a person does: as soon as the program's icon is in the tray, while the
// program is still starting (its settings window and the pill's pages loading). From the moment the panel's window is mapped, each drawing in it is read as the compositor
// takes it onto the screen (a mapped window shows nothing until it is first drawn): the first one is
// already the panel's page, never an empty window.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/x_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gtktest::XSession;

// The panel's window as the program makes it (logical pixels, at the test desktop's scale of 1).
constexpr int kPanelWidth = 308;

// A window that goes while it is read gives an X error: expected here, never fatal.
class QuietErrors {
public:
    QuietErrors() : previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~QuietErrors() { XSetErrorHandler(previous_); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    XErrorHandler previous_;
};

// What the panel's window drew first once mapped: its pixels (0xAARRGGBB, row by row) and when.
struct FirstDrawing {
    std::vector<std::uint32_t> pixels;
    int width = 0, height = 0;
    Clock::time_point at;
    // Whether the drawing holds more than one colour: an empty see-through window is all clear.
    bool page() const {
        return std::ranges::any_of(pixels, [&](std::uint32_t p) { return p != pixels.front(); });
    }
};

// The program's hidden tray panel window, watched on a connection of the test's own: its maps and
// every drawing in it (XDamage).
class PanelWatch {
public:
    PanelWatch() : d_(XOpenDisplay(XSession::get().display().c_str())) {
        int error_base = 0;
        ok_ = d_ && XDamageQueryExtension(d_, &damage_event_, &error_base);
    }
    ~PanelWatch() {
        if (damage_) XDamageDestroy(d_, damage_);
        if (d_) XCloseDisplay(d_);
    }
    PanelWatch(const PanelWatch&) = delete;
    PanelWatch& operator=(const PanelWatch&) = delete;
    bool ok() const { return ok_; }

    // Finds the panel's window, made hidden when the program starts: a top-level window named as
    // the program, as wide as the panel. Its maps and drawings are heard from now.
    bool find(std::chrono::seconds limit) {
        const bool found = testsupport::eventually([&] { return (panel_ = look_for_panel()) != 0; }, limit);
        if (!found) return false;
        XSelectInput(d_, panel_, StructureNotifyMask);
        damage_ = XDamageCreate(d_, panel_, XDamageReportNonEmpty);
        XSync(d_, False);
        return true;
    }

    // Waits until the panel's window, mapped, draws (with `page`, its page), and answers that
    // drawing; none when it did not within `limit`.
    std::optional<FirstDrawing> wait_drawing(bool page, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        for (;;) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == MapNotify && e.xmap.window == panel_) mapped_ = true;
                if (e.type == UnmapNotify && e.xunmap.window == panel_) mapped_ = false;
                if (e.type == damage_event_ + XDamageNotify) {
                    XDamageSubtract(d_, damage_, None, None);
                    // Drawn before it was mapped, it shows nothing.
                    unread_ = mapped_;
                }
                // A window still partly off the screen cannot be read: it is read again once moved.
                if (!unread_ || (e.type != damage_event_ + XDamageNotify && e.type != ConfigureNotify)) continue;
                auto drawing = read();
                if (!drawing) continue;
                unread_ = false;
                if (!page || drawing->page()) return drawing;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(d_), &fds);
            timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
            select(ConnectionNumber(d_) + 1, &fds, nullptr, nullptr, &tv);
        }
    }

    // Waits until the panel's window is unmapped again.
    bool wait_unmapped(std::chrono::seconds limit) {
        return testsupport::eventually(
            [&] {
                while (XPending(d_)) {
                    XEvent e;
                    XNextEvent(d_, &e);
                    if (e.type == UnmapNotify && e.xunmap.window == panel_) mapped_ = false;
                    if (e.type == MapNotify && e.xmap.window == panel_) mapped_ = true;
                }
                return !mapped_;
            },
            limit);
    }

private:
    ::Window look_for_panel() {
        QuietErrors quiet;
        ::Window root = 0, parent = 0, *children = nullptr, found = 0;
        unsigned count = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (!XFetchName(d_, children[i], &name) || !name) continue;
            const bool ours = std::string(name) == "Vorlo";
            XFree(name);
            XWindowAttributes a{};
            if (ours && XGetWindowAttributes(d_, children[i], &a) && a.width == kPanelWidth) found = children[i];
        }
        if (children) XFree(children);
        return found;
    }

    std::optional<FirstDrawing> read() {
        QuietErrors quiet;
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, panel_, &a) || a.map_state != IsViewable) return std::nullopt;
        XImage* image = XGetImage(d_, panel_, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        XSync(d_, False);
        if (!image) return std::nullopt;
        FirstDrawing out{{}, a.width, a.height, Clock::now()};
        out.pixels.reserve(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height));
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) out.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
        XDestroyImage(image);
        return out;
    }

    ::Display* d_;
    bool ok_ = false;
    int damage_event_ = 0;
    ::Window panel_ = 0;
    Damage damage_ = 0;
    bool mapped_ = false;
    bool unread_ = false;  // drawn while mapped and not read since
};

void save_drawing(const std::string& name, const FirstDrawing& drawing) {
    std::vector<guchar> rgba(drawing.pixels.size() * 4);
    for (std::size_t i = 0; i < drawing.pixels.size(); ++i) {
        const std::uint32_t p = drawing.pixels[i];
        rgba[i * 4] = static_cast<guchar>(p >> 16);
        rgba[i * 4 + 1] = static_cast<guchar>(p >> 8);
        rgba[i * 4 + 2] = static_cast<guchar>(p);
        rgba[i * 4 + 3] = static_cast<guchar>(p >> 24);
    }
    GdkPixbuf* image = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, drawing.width,
                                                drawing.height, drawing.width * 4, nullptr, nullptr);
    const auto folder = testsupport::build_dir() / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(gdk_pixbuf_save(image, (folder / ("desktop-" + name + ".png")).c_str(), "png", nullptr, nullptr));
    g_object_unref(image);
}

// A first start, its tray icon clicked with the pointer as soon as it is in the tray: the panel's
// first drawing on the screen is its page. How long the panel took from the click to that drawing
// is printed.
TEST(TrayPanelClicked, DuringTheStartComesOntoTheScreenWithItsPage) {
    auto& session = XSession::get();
    ASSERT_TRUE(session.set_compositor(true));
    testsupport::TempDir dir;
    ProgramRun program(testsupport::build_dir() / "vexo-dictation-local", dir.path() / "home",
                       {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}});
    PanelWatch watch;
    ASSERT_TRUE(watch.ok()) << "the X server has no damage extension";
    program.start();
    ASSERT_TRUE(watch.find(60s)) << "the program never made its tray panel window\n" << program.log();
    const auto centre = tray_icon_centre();
    ASSERT_FALSE(HasFatalFailure());
    const auto clicked = Clock::now();
    session.click(centre, 1);

    const auto first = watch.wait_drawing(false, 60s);
    ASSERT_TRUE(first) << "the tray panel never came onto the screen\n" << program.log();
    auto ms = [&](const FirstDrawing& d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d.at - clicked).count());
    };
    const std::string name = "tray-panel-clicked-during-the-start";
    save_drawing(name + "-first-drawing", *first);
    EXPECT_TRUE(first->page()) << "the tray panel was on the screen empty (its window all #" << std::hex
                               << first->pixels.front() << std::dec << ") " << ms(*first) << " ms after the click\n"
                               << program.log();
    const auto drawn = first->page() ? first : watch.wait_drawing(true, 60s);
    ASSERT_TRUE(drawn) << "the tray panel never drew its page\n" << program.log();
    screenshot(name);
    std::printf("[ figures  ] the panel on the screen %lld ms after the click, its page %lld ms after the click\n",
                ms(*first), ms(*drawn));

    // A click elsewhere closes it.
    session.click({3000, 100}, 1);
    EXPECT_TRUE(watch.wait_unmapped(20s)) << program.log();
    program.stop();
}

}  // namespace
}  // namespace vexo::desktoptest
