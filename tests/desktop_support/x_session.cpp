/*
 * Builds and drives the shared test desktop: get() makes one XSession on first use and keeps it
 * for the process's life, running Xvfb with a 3200x1200 screen split into two RandR monitors, a
 * private session bus, openbox, a trayer dock and xcompmgr as children that end with the test
 * process. One Xlib connection, x_, answers every query; the wait_ methods share wait_x, which
 * drains events, tests a condition and polls the connection until it holds or the limit passes.
 * Other methods fake input through XTest, read pixels and properties off the root, send EWMH
 * client messages to the window manager, and start, stop or watch the accessibility bus and child
 * programs piped to the test.
 */
#include "desktop_support/x_session.hpp"
#include "desktop_support/spawn.hpp"

// Before the X headers, whose macros (None, Bool, Status) would break it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace vexo::gtktest {
namespace {

// Turns the untyped handle stored in the session back into Xlib's Display.
Display* dpy(void* x) { return static_cast<Display*>(x); }

// Helpers end with this process (so no X client outlives the test's display).
pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
    // Only keep_fd is set: input, output and error output all go to /dev/null, and every other
    // descriptor above 2 is closed in the child.
    return desktoptest::spawn_child(argv, {.keep_fd = keep_fd});
}

// The first line a helper writes to the pipe `fd` (its display number, its address), then the
// pipe is closed; empty when it wrote none within 30 s.
std::string read_line(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each byte waits up to 30 s afresh; a timeout, a read error or the end of the pipe ends
        // the line with what was read so far.
        if (poll(&p, 1, 30000) <= 0) break;
        char c = 0;
        // One byte at a time, so nothing past the newline is taken from the pipe; the newline
        // itself is dropped.
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    // Closed whatever happened, so the caller must not use `fd` again.
    close(fd);
    return line;
}

// Whether `name` is set on `w` at all (an empty list counts).
bool property_present(Display* d, ::Window w, const char* name) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Zero length with AnyPropertyType returns only the type, and actual stays None when the
    // property is absent, so a present but empty list still counts.
    const bool read = XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 0, False, AnyPropertyType, &actual,
                                         &format, &count, &after, &data) == Success;
    if (data) XFree(data);
    return read && actual != None;
}

// Up to 4096 items of `type` from a property; an absent property, another type or a failed read
// gives an empty list.
std::vector<long> cardinals(Display* d, ::Window w, const char* name, Atom type = XA_CARDINAL) {
    Atom atom = XInternAtom(d, name, False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, atom, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success ||
        !data)
        return {};
    std::vector<long> out;
    // Format-32 items arrive as C longs in Xlib's buffer whatever the width of long, so they are
    // copied as longs; any other format yields nothing.
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
    return out;
}

// Sets the RandR monitor `name` over `area` of the root, `mm` millimetres in size, showing `output`
// (0: none).
void set_monitor(Display* d, const char* name, platform::Rect area, platform::Size mm, RROutput output = 0,
                 bool primary = false) {
    // Room for one output only when one is given; an output-less monitor only marks an area of the
    // root.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(d, output ? 1 : 0);
    monitor->name = XInternAtom(d, name, False);
    monitor->primary = primary;
    monitor->x = area.x;
    monitor->y = area.y;
    monitor->width = area.width;
    monitor->height = area.height;
    // Physical size lets clients work out the monitor's density, e.g. 1920 px over 508 mm for the
    // left one.
    monitor->mwidth = static_cast<int>(mm.width);
    monitor->mheight = static_cast<int>(mm.height);
    if (output) monitor->outputs[0] = output;
    // Setting a monitor under a name that exists replaces it, so the right monitor is moved back
    // rather than added twice.
    XRRSetMonitor(d, DefaultRootWindow(d), monitor);
    XFree(monitor);
}

// The right monitor, output-less, beside the left one; or none.
void place_right_monitor(Display* d, bool shown) {
    // The right monitor starts at x 1920, just past the left one, and is 1280 wide, so the two
    // fill the 3200-pixel screen; it is 1024 tall against the screen's 1200, leaving its bottom
    // 176 rows outside any monitor. Removal goes by the name's atom.
    if (shown)
        set_monitor(d, "right", {1920, 0, 1280, 1024}, {338, 270});
    else
        XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, "right", False));
}

}  // namespace

// The lambda runs once, on the first call, under the language's single initialization of function
// statics; a failed start is recorded as a test failure, yet the session is still returned, so
// later calls run against whatever did start.
XSession& XSession::get() {
    static XSession* session = [] {
        auto* s = new XSession();  // lives until the process ends, as its helpers do
        std::string why;
        if (!s->start(why)) {
            ADD_FAILURE() << "the test desktop could not be started: " << why;
        }
        return s;
    }();
    return *session;
}

// Nothing is torn down here: the helpers end with the process through the parent-death signal
// spawn_child gives them.
XSession::~XSession() = default;

// Events are only read and dropped here; they matter because they wake the poll when something the
// condition checks may have changed. A condition already true returns at once, even with a zero
// limit.
template <typename Condition>
bool XSession::wait_x(Condition done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // XPending also flushes the output buffer, so requests queued by the previous pass reach
        // the server before the sleep.
        while (XPending(dpy(x_))) {
            XEvent event;
            XNextEvent(dpy(x_), &event);
        }
        if (done()) return true;
        // The condition's own requests wait for their replies, and Xlib queues whatever events came
        // meanwhile: those are read from the connection already, and the poll below would not wake
        // for them.
        if (XQLength(dpy(x_)) > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(dpy(x_)), POLLIN, 0};
        // The result of poll is not checked: a wake, a timeout or an interruption all lead back to
        // draining and testing, and the limit check above ends the loop.
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

// Each helper starts only after the one before it is seen working, each wait limited to 30 s.
// Every failure sets `why` and returns false, leaving what already started running.
bool XSession::start(std::string& why) {
    // Set in this process's environment, which spawn_child hands on to every helper and program
    // started later.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    int fds[2];
    if (pipe(fds) != 0) {
        why = "pipe";
        return false;
    }
    // Xvfb picks a free display number and writes it on the descriptor given by -displayfd, the
    // one descriptor the child keeps; the screen is 3200x1200 at 24 bits so two side-by-side
    // monitors fit.
    children_.push_back(spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "3200x1200x24",
                               "-nolisten", "tcp", "-noreset", "+extension", "RANDR"},
                              fds[1]));
    // Closed here so Xvfb holds the only write end: if it dies, read_line sees end of file instead
    // of waiting out its 30 s.
    close(fds[1]);
    const std::string number = read_line(fds[0]);
    if (number.empty()) {
        why = "Xvfb did not report a display";
        return false;
    }
    // Xvfb reports the bare number, e.g. "1", which becomes ":1".
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    // A window that went away between listing and reading (another test's) is an answer the calls
    // give by their results; Xlib's own handler would end the test process instead.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // The bus comes before the test's X connection, and start_bus puts its address in the
    // environment for everything after.
    if (!start_bus(why)) return false;
    x_ = XOpenDisplay(display_.c_str());
    if (!x_) {
        why = "cannot open " + display_;
        return false;
    }
    Display* d = dpy(x_);
    ::Window root = DefaultRootWindow(d);
    // Watching the root makes property changes (work area, client list, active window) and windows
    // made or destroyed wake wait_x.
    XSelectInput(d, root, PropertyChangeMask | StructureNotifyMask | SubstructureNotifyMask);
    // A change of the tray's or the compositor's selection owner sends no event of its own: ask
    // for one, so the waits for them wake when it happens.
    for (const char* selection : {"_NET_SYSTEM_TRAY_S0", "_NET_WM_CM_S0"})
        XFixesSelectSelectionInput(d, root, XInternAtom(d, selection, False),
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);

    // Two monitors on one screen: the left one keeps the screen's output.
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    // The left monitor must carry a real output; a server without one cannot give the layout.
    if (!resources || resources->noutput < 1) {
        why = "no RandR output";
        return false;
    }
    // Left monitor: 1920x1200 at the origin, primary, with the screen's first output.
    set_monitor(d, "left", {0, 0, 1920, 1200}, {508, 317}, resources->outputs[0], true);
    place_right_monitor(d, true);
    XRRFreeScreenResources(resources);
    // Waits until the server has both monitors before any helper starts.
    XSync(d, False);

    // A desk colour, so windows stand out in the screenshots.
    XSetWindowBackground(d, root, 0x3a3f44);
    // The same colour wait_painted treats as not yet painted.
    XClearWindow(d, root);
    // The pid is kept so pause_window_manager can stop and continue openbox.
    window_manager_ = spawn({"openbox", "--sm-disable"});
    children_.push_back(window_manager_);
    // Openbox names itself before it manages anything; a dock mapped in between is never managed
    // and its strut never taken. The work area and the client list come once it manages windows.
    if (!wait_x([&] {
            // _NET_SUPPORTING_WM_CHECK names openbox's check window; a non-empty _NET_WORKAREA and
            // the presence of _NET_CLIENT_LIST, even empty, show it manages windows.
            return !cardinals(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty() &&
                   !cardinals(d, root, "_NET_WORKAREA").empty() && property_present(d, root, "_NET_CLIENT_LIST");
        },
                std::chrono::seconds(30))) {
        why = "openbox did not start";
        return false;
    }
    // A 240x32 dock at the bottom left with a partial strut, so the window manager takes its
    // height out of the work area; it owns the tray selection once running.
    children_.push_back(spawn({"trayer", "--edge", "bottom", "--align", "left", "--widthtype", "pixel", "--width",
                               "240", "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"}));
    // A selection's new owner is told to nobody else unless asked for: without these the waits for
    // the tray and the compositor below woke only on some other event, or at their limit.
    Atom tray = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    Atom compositor = XInternAtom(d, "_NET_WM_CM_S0", False);
    for (Atom selection : {tray, compositor})
        XFixesSelectSelectionInput(d, root, selection, XFixesSetSelectionOwnerNotifyMask);
    // The tray is up once its selection has an owner.
    if (!wait_x([&] { return XGetSelectionOwner(d, tray) != None; }, std::chrono::seconds(30))) {
        why = "trayer did not take the tray";
        return false;
    }
    // Started only after the tray is taken; its pid is kept for set_compositor.
    compositor_ = spawn({"xcompmgr"});
    children_.push_back(compositor_);
    if (!wait_x([&] { return XGetSelectionOwner(d, compositor) != None; }, std::chrono::seconds(30))) {
        why = "xcompmgr did not start";
        return false;
    }
    // The tray's strut leaves the bottom of the screen out of the work area. The window manager
    // sometimes misses a strut set before it watched for it; the desktop is usable all the same,
    // and the tests that read the work area check it themselves.
    if (!wait_x([&] {
            // The fourth value is the first desktop's work-area height: below 1200 means the strut
            // was taken, e.g. 1168 if all 32 rows of the tray are reserved.
            auto area = cardinals(d, root, "_NET_WORKAREA");
            return area.size() >= 4 && area[3] < 1200;
        },
                std::chrono::seconds(30))) {
        // Only a warning: a missed strut does not fail the start.
        std::fprintf(stderr, "test desktop: the work area never left room for the tray\n");
    }
    return true;
}

// Answers whether the server now lists the expected count of monitors, two when shown and one when
// not; it does not wait for clients to see the change.
bool XSession::set_right_monitor(bool shown) {
    Display* d = dpy(x_);
    place_right_monitor(d, shown);
    XSync(d, False);
    int count = 0;
    // False lists every monitor set, not only the active ones.
    XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), False, &count);
    if (monitors) XRRFreeMonitors(monitors);
    return count == (shown ? 2 : 1);
}

// `why` is set by launch_bus when it fails.
bool XSession::start_bus(std::string& why) {
    auto address = launch_bus(why);
    if (!address) return false;
    bus_ = *address;
    // Before anything of GLib's in this process looks for the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    return true;
}

// A further private bus with the same configuration; its address is not exported, and its daemon
// joins children_ like the first.
std::optional<std::string> XSession::another_bus(std::string& why) { return launch_bus(why); }

std::optional<std::string> XSession::launch_bus(std::string& why) {
    // Only what the tests start runs on it: no service files, so no desktop service of this
    // machine is started in their place.
    char config_path[] = "/tmp/vexo-test-bus-XXXXXX";
    // mkstemp fills in the XXXXXX part in place, so config_path afterwards names the file it made.
    const int config = mkstemp(config_path);
    if (config < 0) {
        why = "no bus configuration file";
        return std::nullopt;
    }
    // Every connection may own any name, send anywhere and eavesdrop; the daemon listens on a
    // fresh socket under /tmp and authenticates by EXTERNAL only.
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // A short write counts as a failure, as does a failed one.
    const bool written = write(config, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(config);
    int fds[2];
    if (!written || pipe(fds) != 0) {
        unlink(config_path);
        why = "bus configuration";
        return std::nullopt;
    }
    // --nofork keeps the daemon as the spawned child, so its pid is the one recorded and it ends
    // with this process; --print-address writes to the kept pipe end.
    children_.push_back(spawn({"dbus-daemon", std::string("--config-file=") + config_path, "--nofork",
                               "--print-address=" + std::to_string(fds[1])},
                              fds[1]));
    close(fds[1]);
    const std::string address = read_line(fds[0]);
    // The file is removed on this path whether or not an address came, once the daemon has had its
    // chance to read it.
    unlink(config_path);
    if (address.empty()) {
        why = "dbus-daemon did not report its address";
        return std::nullopt;
    }
    return address;
}

// Answers the root-relative rectangle of the first viewable window with _XEMBED_INFO larger than
// 1x1, scanning again every 20 ms until one appears or the limit passes.
std::optional<platform::Rect> XSession::wait_tray_icon(std::chrono::seconds limit) {
    Display* d = dpy(x_);
    const Atom xembed = XInternAtom(d, "_XEMBED_INFO", False);
    std::optional<platform::Rect> found;
    // Depth first from the root; icons are a few levels down in the tray host's windows.
    std::function<void(::Window)> visit = [&](::Window w) {
        if (found) return;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
        // The children are copied before XFree so the recursion below does not rest on Xlib's
        // buffer.
        std::vector<::Window> kids(children, children + count);
        if (children) XFree(children);
        for (::Window child : kids) {
            XWindowAttributes attrs{};
            // The continue skips an unmapped window together with its whole subtree.
            if (!XGetWindowAttributes(d, child, &attrs) || attrs.map_state != IsViewable) continue;
            int n = 0;
            Atom* props = XListProperties(d, child, &n);
            bool embedded = false;
            for (int i = 0; i < n; ++i) embedded = embedded || props[i] == xembed;
            if (props) XFree(props);
            // A window of 1 pixel or less in either direction is passed over, so an icon not yet
            // given its size is not taken.
            if (embedded && attrs.width > 1 && attrs.height > 1) {
                int x = 0, y = 0;
                ::Window ignored = 0;
                // Translating the origin (0,0) gives the window's top-left corner on the root.
                XTranslateCoordinates(d, child, DefaultRootWindow(d), 0, 0, &x, &y, &ignored);
                found = platform::Rect{x, y, attrs.width, attrs.height};
                return;
            }
            visit(child);
            if (found) return;
        }
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A window can go while it is looked at: its errors are expected, not fatal.
        auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        visit(DefaultRootWindow(d));
        XSync(d, False);
        XSetErrorHandler(previous);
        if (found) return found;
        // Checked after a scan, so one full scan runs even with a zero limit.
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        // Embedding is the tray host's doing and has no event of ours to wait on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// True once the id appears in the root's _NET_CLIENT_LIST, the windows the window manager manages.
bool XSession::wait_managed(std::uint64_t window, std::chrono::seconds limit) {
    Display* d = dpy(x_);
    return wait_x(
        [&] {
            for (long w : cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW))
                if (static_cast<std::uint64_t>(w) == window) return true;
            return false;
        },
        limit);
}

// Selecting StructureNotify makes the window's moves and resizes wake wait_x; it passes only when
// the window is viewable with its top-left at `at` on the root and its inner size exactly `size`.
bool XSession::wait_geometry(std::uint64_t window, platform::Point at, platform::Size size, std::chrono::seconds limit) {
    Display* d = dpy(x_);
    XSelectInput(d, window, StructureNotifyMask);
    return wait_x(
        [&] {
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(d, window, &attrs) || attrs.map_state != IsViewable) return false;
            int x = 0, y = 0;
            ::Window child;
            XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
            return x == at.x && y == at.y && static_cast<std::uint32_t>(attrs.width) == size.width &&
                   static_cast<std::uint32_t>(attrs.height) == size.height;
        },
        limit);
}

// A window that no longer exists counts as unmapped, since XGetWindowAttributes then fails and the
// session's silent handler swallows the error.
bool XSession::wait_unmapped(std::uint64_t window, std::chrono::seconds limit) {
    Display* d = dpy(x_);
    XSelectInput(d, window, StructureNotifyMask);
    return wait_x(
        [&] {
            XWindowAttributes attrs;
            return !XGetWindowAttributes(d, window, &attrs) || attrs.map_state == IsUnmapped;
        },
        limit);
}

// Compares the input shape of the window's frame, its parent once reparented, with `area`,
// rectangle by rectangle in the order the server lists them.
bool XSession::wait_input_shape(std::uint64_t window, std::vector<platform::Rect> area, std::chrono::seconds limit) {
    Display* d = dpy(x_);
    // The frame is looked up on each pass: a window not yet shown, or shown again, is reparented
    // into a new frame when the window manager takes it; until then the pointer meets nothing of it.
    XSelectInput(d, window, StructureNotifyMask);
    ::Window watched = None;
    return wait_x(
        [&] {
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(d, window, &attrs) || attrs.map_state != IsViewable) return false;
            ::Window root_return = 0, frame = 0;
            ::Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, window, &root_return, &frame, &children, &count)) return false;
            if (children) XFree(children);
            if (frame == root_return) return false;  // not (yet) in the window manager's frame
            // Shape events are selected once per frame; a new frame after the window is shown
            // again gets them too, so its shape changes wake the wait.
            if (frame != watched) {
                XShapeSelectInput(d, frame, ShapeNotifyMask);
                watched = frame;
            }
            int n = 0, ordering = 0;
            XRectangle* rects = XShapeGetRectangles(d, frame, ShapeInput, &n, &ordering);
            std::vector<platform::Rect> now;
            for (int i = 0; i < n; ++i) now.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
            if (rects) XFree(rects);
            // Count and order must match; the same area split differently does not count.
            return now == area;
        },
        limit);
}

// 0 when _NET_ACTIVE_WINDOW is absent or empty.
std::uint64_t XSession::active_window() {
    Display* d = dpy(x_);
    auto active = cardinals(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.empty() ? 0 : static_cast<std::uint64_t>(active[0]);
}

// 0 is never handed to `which`: the wait goes on while nothing is active.
bool XSession::wait_active_by(const std::function<bool(std::uint64_t)>& which, std::chrono::seconds limit) {
    return wait_x(
        [&] {
            const auto active = active_window();
            return active != 0 && which(active);
        },
        limit);
}

// Scans every managed window for a _NET_WM_PID equal to `pid`; when several match, the last in the
// client list wins. 0 when none appeared within the limit.
std::uint64_t XSession::wait_window_of(pid_t pid, std::chrono::seconds limit) {
    Display* d = dpy(x_);
    std::uint64_t found = 0;
    wait_x(
        [&] {
            for (long w : cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
                auto owner = cardinals(d, static_cast<::Window>(w), "_NET_WM_PID");
                if (!owner.empty() && owner[0] == pid) found = static_cast<std::uint64_t>(w);
            }
            return found != 0;
        },
        limit);
    return found;
}

// A root client message to the window manager; it returns without waiting for the change, which
// wait_active can watch for.
void XSession::activate(std::uint64_t window) {
    Display* d = dpy(x_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: honoured whatever the time
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
}

// A request to the window manager; the window counts as closed once it leaves _NET_CLIENT_LIST.
bool XSession::close_window(std::uint64_t window, std::chrono::seconds limit) {
    Display* d = dpy(x_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    // In _NET_CLOSE_WINDOW the timestamp comes first and the source second, the reverse of
    // _NET_ACTIVE_WINDOW.
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    return wait_x(
        [&] {
            for (long w : cardinals(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW))
                if (static_cast<std::uint64_t>(w) == window) return false;
            return true;
        },
        limit);
}

// Set directly at the X server, bypassing the window manager; if the window goes away, the focus
// reverts to its parent.
void XSession::set_input_focus(std::uint64_t window) {
    Display* d = dpy(x_);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
}

// May also answer PointerRoot or None as their X values rather than a real window.
std::uint64_t XSession::input_focus() {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy(x_), &focus, &revert);
    return focus;
}

// An exact id; waiting for 0 succeeds while nothing is active.
bool XSession::wait_active(std::uint64_t window, std::chrono::seconds limit) {
    return wait_x([&] { return active_window() == window; }, limit);
}

// A round trip through the window manager: an unmapped 1x1 probe asks for
// _NET_REQUEST_FRAME_EXTENTS, and once _NET_FRAME_EXTENTS appears on it, the window manager has
// reached this request. The probe is destroyed either way.
bool XSession::wait_window_manager_caught_up(std::chrono::seconds limit) {
    Display* d = dpy(x_);
    const ::Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // PropertyChange on the probe wakes wait_x when the extents are set.
    XSelectInput(d, probe, PropertyChangeMask);
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = probe;
    ask.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    ask.xclient.format = 32;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
    XSync(d, False);
    const bool answered = wait_x(
        [&] {
            Atom type = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            const bool set = XGetWindowProperty(d, probe, extents, 0, 4, False, AnyPropertyType, &type, &format, &n,
                                                &after, &data) == Success &&
                             type != None;
            if (data) XFree(data);
            return set;
        },
        limit);
    XDestroyWindow(d, probe);
    XSync(d, False);
    return answered;
}

// A Damage object on the root makes any drawing wake wait_x; each pass subtracts it before testing
// `done`, so the next change is reported afresh. False at once without the Damage extension.
bool XSession::wait_drawn(const std::function<bool()>& done, std::chrono::seconds limit) {
    Display* d = dpy(x_);
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(d, &event_base, &error_base)) return false;
    Damage damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
    const bool drawn = wait_x(
        [&] {
            XDamageSubtract(d, damage, None, None);
            return done();
        },
        limit);
    XDamageDestroy(d, damage);
    return drawn;
}

namespace {

// One pixel of the root, its low 24 bits being the RGB of the 24-bit screen; nullopt when it
// cannot be read.
std::optional<std::uint32_t> root_pixel(Display* d, platform::Point at) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), at.x, at.y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return pixel;
}

}  // namespace

// Tests only the centre pixel, e.g. (110, 60) for a 200x100 area at (10, 10); painted means
// neither black nor the desk colour.
bool XSession::wait_painted(platform::Rect area, std::chrono::seconds limit) {
    return wait_pixel({area.x + area.width / 2, area.y + area.height / 2},
                      [](std::uint32_t pixel) { return pixel != 0 && pixel != 0x3a3f44; }, limit);
}

bool XSession::wait_pixel(platform::Point at, const std::function<bool(std::uint32_t)>& which, std::chrono::seconds limit) {
    return wait_drawn(
        [&] {
            const auto pixel = root_pixel(dpy(x_), at);
            return pixel && which(*pixel);
        },
        limit);
}

// Moves the pointer first so the press and release land at `at`; -1 means the pointer's current
// screen.
void XSession::click(platform::Point at, int button) {
    Display* d = dpy(x_);
    XTestFakeMotionEvent(d, -1, at.x, at.y, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(d, static_cast<unsigned>(button), False, CurrentTime);
    XSync(d, False);
}

void XSession::move_pointer(platform::Point at) {
    Display* d = dpy(x_);
    XTestFakeMotionEvent(d, -1, at.x, at.y, CurrentTime);
    XSync(d, False);
}

void XSession::key(unsigned long keysym) {
    Display* d = dpy(x_);
    const KeyCode code = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
}

// Presses in the given order and releases in reverse, e.g. {Control_L, c}: Control down, c down, c
// up, Control up, all sent by one XSync.
void XSession::chord(const std::vector<unsigned long>& keysyms) {
    Display* d = dpy(x_);
    for (auto keysym : keysyms) XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), True, CurrentTime);
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, CurrentTime);
    XSync(d, False);
}

unsigned XSession::keycode(unsigned long keysym) { return XKeysymToKeycode(dpy(x_), keysym); }

// Sent as Xvfb's own keyboard device rather than the XTest one injected_key uses, so clients see
// them as a physical keyboard's.
void XSession::keyboard_key(unsigned keycode, bool down) {
    Display* d = dpy(x_);
    if (!keyboard_) {
        // Xvfb's own keyboard: its keys reach every client as a person's keys.
        int count = 0;
        XDeviceInfo* devices = XListInputDevices(d, &count);
        // The first extension keyboard whose name lacks "XTEST" is opened once and kept in
        // keyboard_ for later calls.
        for (int i = 0; i < count && !keyboard_; ++i)
            if (devices[i].use == IsXExtensionKeyboard && std::string(devices[i].name).find("XTEST") == std::string::npos)
                keyboard_ = XOpenDevice(d, devices[i].id);
        if (devices) XFreeDeviceList(devices);
    }
    // A fatal assertion returns from this function on failure, so no key is sent.
    ASSERT_NE(keyboard_, nullptr) << "the desktop has no keyboard of its own";
    XTestFakeDeviceKeyEvent(d, static_cast<XDevice*>(keyboard_), keycode, down ? True : False, nullptr, 0, CurrentTime);
    XSync(d, False);
}

// Through XTest's core path, arriving from the XTest device rather than the one keyboard_key uses.
void XSession::injected_key(unsigned keycode, bool down) {
    Display* d = dpy(x_);
    XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
    XSync(d, False);
}

// Grabs the key with exactly `modifiers` on the root for this connection: while the grab holds,
// those presses come here instead of to the focused window.
void XSession::grab_key(unsigned long keysym, unsigned modifiers) {
    Display* d = dpy(x_);
    XGrabKey(d, XKeysymToKeycode(d, keysym), modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
}

void XSession::ungrab_key(unsigned long keysym, unsigned modifiers) {
    Display* d = dpy(x_);
    XUngrabKey(d, XKeysymToKeycode(d, keysym), modifiers, DefaultRootWindow(d));
    XSync(d, False);
}

// Detects a keyboard grab by another client: focus goes to a private override-redirect window, and
// after `trigger` a FocusOut with mode NotifyGrab on it shows someone grabbed the keyboard. Each
// of the two stages gets the full `limit`.
bool XSession::wait_keyboard_grab(const std::function<void()>& trigger, std::chrono::seconds limit) {
    Display* d = dpy(x_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = FocusChangeMask;
    ::Window own = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(d, own);
    XSync(d, False);
    bool focused = false, grabbed = false;
    auto watch = [&](auto done) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                // Only this window's focus events count; the rest are read and dropped.
                if (event.xany.window != own) continue;
                if (event.type == FocusIn) focused = true;
                if (event.type == FocusOut && event.xfocus.mode == NotifyGrab) grabbed = true;
            }
            if (done()) return true;
            if (XQLength(d) > 0) continue;  // queued by a reply's wait, as in wait_x
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    };
    // Mapped first: only a viewable window takes the focus.
    XSetInputFocus(d, own, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    bool ok = watch([&] { return focused; });
    if (ok) {
        // Runs only once the window holds the focus, so a later FocusOut comes after the trigger.
        trigger();
        ok = watch([&] { return grabbed; });
    }
    XDestroyWindow(d, own);
    XSync(d, False);
    return ok;
}

// Inner size with the top-left in root coordinates; nullopt when the window is gone, its error
// swallowed by the session's handler.
std::optional<platform::Rect> XSession::geometry(std::uint64_t window) {
    Display* d = dpy(x_);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, static_cast<::Window>(window), &attrs)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(d, static_cast<::Window>(window), DefaultRootWindow(d), 0, 0, &x, &y, &child))
        return std::nullopt;
    return platform::Rect{x, y, attrs.width, attrs.height};
}

// Row by row, left to right, each the low 24 bits of a root pixel; empty when the area cannot be
// read, e.g. one reaching past the screen.
std::vector<std::uint32_t> XSession::pixels(platform::Rect area) {
    Display* d = dpy(x_);
    std::vector<std::uint32_t> out;
    XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (!image) return out;
    out.reserve(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height));
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    XDestroyImage(image);
    return out;
}

// True when _NET_WM_STATE lists the skip-taskbar atom.
bool XSession::skips_taskbar(std::uint64_t window) {
    Display* d = dpy(x_);
    const Atom skip = XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False);
    for (long state : cardinals(d, static_cast<::Window>(window), "_NET_WM_STATE", XA_ATOM))
        if (static_cast<Atom>(state) == skip) return true;
    return false;
}

// A zero size when the root cannot be read.
platform::Size XSession::screen_size() {
    Display* d = dpy(x_);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, DefaultRootWindow(d), &attrs)) return {};
    return {static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)};
}

// Copies the whole root into packed RGB, 3 bytes a pixel with no row padding, and saves it as PNG
// after making the parent folders.
bool XSession::screenshot(const std::filesystem::path& file) {
    Display* d = dpy(x_);
    ::Window root = DefaultRootWindow(d);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, root, &attrs);
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    const int w = attrs.width, h = attrs.height;
    auto* rgb = static_cast<guchar*>(g_malloc(static_cast<gsize>(w) * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            guchar* out = rgb + (static_cast<std::size_t>(y) * w + x) * 3;
            // Red from bits 16-23, green 8-15, blue 0-7 of each pixel, the 24-bit TrueColor layout
            // of this screen.
            out[0] = static_cast<guchar>((p >> 16) & 0xff);
            out[1] = static_cast<guchar>((p >> 8) & 0xff);
            out[2] = static_cast<guchar>(p & 0xff);
        }
    XDestroyImage(image);
    // The pixbuf owns rgb: its destroy function frees it when the last reference goes, so rgb is
    // not freed here.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb, GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3,
                                                 [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(pixbuf);
    return saved;
}

}  // namespace vexo::gtktest

namespace vexo::gtktest {

// Starts or ends xcompmgr and waits up to 30 s for the compositing selection to match `on`; false
// when it does not, or when an old owner never let go before a start.
bool XSession::set_compositor(bool on) {
    Display* d = dpy(x_);
    const Atom compositor = XInternAtom(d, "_NET_WM_CM_S0", False);
    // A compositor that ended on its own is started again.
    if (compositor_ > 0 && waitpid(compositor_, nullptr, WNOHANG) == compositor_) {
        std::erase(children_, compositor_);
        compositor_ = -1;
    }
    // Repeats the root selection of start, so root changes still wake the waits below.
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask | StructureNotifyMask | SubstructureNotifyMask);
    // The compositor takes its selection after it made its window: the change of owner is the
    // event waited for.
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), compositor,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    const auto owned = [&] { return XGetSelectionOwner(d, compositor) != None; };
    if (on && compositor_ < 0) {
        // A compositor just ended owns its selection until the server has seen its connection go
        // (later on a busy machine); one started meanwhile finds the selection taken and ends.
        if (!wait_x([&] { return !owned(); }, std::chrono::seconds(30))) return false;
        compositor_ = spawn({"xcompmgr"});
        children_.push_back(compositor_);
    } else if (!on && compositor_ > 0) {
        // SIGTERM then a blocking wait, so the process is reaped before its pid is forgotten.
        kill(compositor_, SIGTERM);
        waitpid(compositor_, nullptr, 0);
        std::erase(children_, compositor_);
        compositor_ = -1;
    }
    // Also covers calls that start or end nothing: a compositor already running must still own the
    // selection.
    return wait_x([&] { return owned() == on; }, std::chrono::seconds(30));
}

// SIGSTOP freezes openbox so its requests and events go unhandled until SIGCONT; nothing happens
// if it never started.
void XSession::pause_window_manager(bool paused) {
    if (window_manager_ > 0) kill(window_manager_, paused ? SIGSTOP : SIGCONT);
}

// WM_NAME through XFetchName only; a window without one, or window 0, gives an empty string.
std::string XSession::title(std::uint64_t window) {
    char* name = nullptr;
    std::string title;
    if (window && XFetchName(dpy(x_), window, &name) && name) title = name;
    if (name) XFree(name);
    return title;
}

// Depth first from the root: each child's own name is checked, then its subtree, before the next
// sibling; 0 when no WM_NAME equals `title`.
std::uint64_t XSession::window_titled(const std::string& title) {
    Display* d = dpy(x_);
    std::function<::Window(::Window)> walk = [&](::Window w) -> ::Window {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        // A window that vanished mid-walk ends only its own branch.
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
        ::Window found = 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                if (title == name) found = children[i];
                XFree(name);
            }
            if (!found) found = walk(children[i]);
        }
        if (children) XFree(children);
        return found;
    };
    return walk(DefaultRootWindow(d));
}

// Waits on the test's own session bus for `name` to have an owner, or none, as `owned` says. A
// private main context pushed as this thread's default carries the NameOwnerChanged subscription
// and a timer; each wake asks NameHasOwner again, so the answer never rests on the signal's
// contents.
bool XSession::wait_bus_name(const char* name, bool owned, std::chrono::seconds limit) {
    // A connection with a loop of its own: NameOwnerChanged is the event waited for.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool reached = false;
    // A bus that cannot be reached gives false.
    if (bus) {
        bool changed = false;
        // Filtered to `name` by the signal's first argument; the callback only flags that
        // something changed.
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", name,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                *static_cast<bool*>(data) = true;
            },
            &changed, nullptr);
        auto has_owner = [&] {
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner",
                                                          g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
            gboolean answer = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &answer);
                g_variant_unref(reply);
            }
            // A call that gets no reply reads as no owner.
            return (answer != FALSE) == owned;
        };
        const auto until = std::chrono::steady_clock::now() + limit;
        bool timed_out = false;
        GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
        g_source_set_callback(
            timer, [](gpointer data) -> gboolean { *static_cast<bool*>(data) = true; return G_SOURCE_REMOVE; },
            &timed_out, nullptr);
        g_source_attach(timer, context);
        while (!(reached = has_owner()) && !timed_out && std::chrono::steady_clock::now() < until) {
            changed = false;
            while (!changed && !timed_out) g_main_context_iteration(context, TRUE);
        }
        g_source_destroy(timer);
        g_source_unref(timer);
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    } else {
        g_clear_error(&error);
    }
    // Popped and released on both paths, leaving the thread's default context as it was.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return reached;
}

// Starts the launcher once; while it runs, a second call returns true at once. Ready when
// org.a11y.Bus has an owner on the test's session bus.
bool XSession::start_accessibility_bus(std::string& why) {
    if (a11y_launcher_ > 0) return true;
    a11y_launcher_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    children_.push_back(a11y_launcher_);
    if (!wait_bus_name("org.a11y.Bus", true, std::chrono::seconds(30))) {
        why = "at-spi-bus-launcher did not take org.a11y.Bus";
        return false;
    }
    return true;
}

namespace {

// The process behind a name on the accessibility bus; 0 when it cannot be asked.
pid_t a11y_bus_peer(const char* name) {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        g_clear_error(&error);
        return 0;
    }
    GVariant* address = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                    "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    // g_bus_get_sync hands back a shared connection, so only this reference is dropped; it is not
    // closed.
    g_object_unref(session);
    if (!address) return 0;
    const gchar* text = nullptr;
    // &s borrows the string from the variant, so the variant is released only after connecting.
    g_variant_get(address, "(&s)", &text);
    GDBusConnection* a11y = g_dbus_connection_new_for_address_sync(
        text,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_variant_unref(address);
    if (!a11y) {
        g_clear_error(&error);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(a11y, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    guint32 pid = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(a11y, nullptr, nullptr);
    g_object_unref(a11y);
    // 0 also when `name` has no owner, as no reply then comes.
    return static_cast<pid_t>(pid);
}

}  // namespace

// The registry's pid is looked up before the launcher ends, while the accessibility bus can still
// answer; afterwards it waits up to 30 s for org.a11y.Bus to lose its owner, ignoring the outcome.
void XSession::stop_accessibility_bus() {
    if (a11y_launcher_ <= 0) return;
    // The registry was started by the accessibility bus, not by us; it is ended by its id too.
    const pid_t registry = a11y_bus_peer("org.a11y.atspi.Registry");
    kill(a11y_launcher_, SIGTERM);
    waitpid(a11y_launcher_, nullptr, 0);
    std::erase(children_, a11y_launcher_);
    a11y_launcher_ = -1;
    if (registry > 0) kill(registry, SIGTERM);
    wait_bus_name("org.a11y.Bus", false, std::chrono::seconds(30));
}

// Runs a program with its input and output on pipes held by the test and its errors on this
// process's; the pipes are close-on-exec, so only the copies placed on 0 and 1 reach it. On a pipe
// failure nothing is started and the Child comes back as constructed.
XSession::Child XSession::spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& unset) {
    Child child;
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0) return child;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return child;
    }
    const pid_t pid = desktoptest::spawn_child(
        argv, {.unset = unset, .in_fd = to_child[0], .out_fd = from_child[1], .keep_error_output = true});
    // The child's ends are closed here, so the test sees end of file on `out` once the program
    // exits.
    close(to_child[0]);
    close(from_child[1]);
    child.pid = pid;
    child.in = to_child[1];
    child.out = from_child[0];
    return child;
}

// SIGTERM and a blocking wait, then both pipe ends are closed and the Child reset to a fresh one.
void XSession::end_child(Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        waitpid(child.pid, nullptr, 0);
    }
    if (child.in >= 0) close(child.in);
    if (child.out >= 0) close(child.out);
    child = Child{};
}

}  // namespace vexo::gtktest
