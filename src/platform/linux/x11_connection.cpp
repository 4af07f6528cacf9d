#include "platform/linux/x11_connection.hpp"

#include <gdk/gdk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/log.hpp"

namespace vexo::platform::linux_desktop {
namespace {

std::mutex g_lock;
std::vector<Display*> g_ours;
// Whoever handled the process's X errors before this facility: GDK's handlers, or Xlib's own.
XErrorHandler g_before = nullptr;
XIOErrorHandler g_io_before = nullptr;
// A handler that handed an error on and got it back (another library's handler that calls the one
// it found) answers it here instead of going round again.
thread_local bool t_handling = false;

// Errors on our own connections are looked at by the call that made them (its answer says it
// failed); every other connection's go to whoever handled them before (GTK's, for its display).
int on_x_error(Display* display, XErrorEvent* error) {
    if (t_handling) return 0;
    XErrorHandler before;
    {
        std::lock_guard guard(g_lock);
        if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) return 0;
        before = g_before;
    }
    if (!before) return 0;
    t_handling = true;
    const int answer = before(display, error);
    t_handling = false;
    return answer;
}

// The X server went away (or the connection to it broke): nothing on the desktop can be done any
// more and the program ends, as it did before this handler; the log says why. Every connection
// breaks at once, so the first thread here writes the line and the others wait for the end.
int on_x_io_error(Display* display) {
    if (t_handling) return 0;
    static std::mutex ending;
    ending.lock();  // never given back: the process ends
    const char* name = DisplayString(display);
    log_line("x11", std::string("the connection to the X server ") + (name && *name ? name : "(unnamed)") +
                        " broke (the server ended or went away): the program ends");
    log_flush();
    if (g_io_before) {
        t_handling = true;
        g_io_before(display);
    }
    // Xlib ends the process when this returns.
    return 0;
}

// Puts this facility's handlers in front of the ones there now, keeping those for what is not ours.
void take_handlers() {
    if (XErrorHandler found = XSetErrorHandler(on_x_error); found != on_x_error) g_before = found;
    if (XIOErrorHandler found = XSetIOErrorHandler(on_x_io_error); found != on_x_io_error) g_io_before = found;
}

// GDK puts its own handlers in when it opens its display (at GTK's start, which may come after
// this facility's first connection); ours go back in front of them then, once.
void on_toolkit_display(GdkDisplayManager*, GdkDisplay*, gpointer) {
    std::lock_guard guard(g_lock);
    take_handlers();
}

// One pair of handlers for the process, installed with the first connection.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        {
            std::lock_guard guard(g_lock);
            take_handlers();
        }
        if (!gdk_display_get_default())
            g_signal_connect(gdk_display_manager_get(), "display-opened", G_CALLBACK(on_toolkit_display), nullptr);
    });
}

// Every connection of the program's own to the display DISPLAY names is opened here.
Display* open_display() { return XOpenDisplay(nullptr); }

}  // namespace

Result<void*> open_connection() {
    install_handlers();
    Display* display = open_display();
    if (!display) return fail("the X display could not be opened");
    std::lock_guard guard(g_lock);
    g_ours.push_back(display);
    return static_cast<void*>(display);
}

void close_connection(void* display) {
    if (!display) return;
    // Still ours while it closes (closing sends what is pending, and its errors are ours). The
    // address may be handed to a connection opened meanwhile, so one entry goes, not every one.
    XCloseDisplay(static_cast<Display*>(display));
    std::lock_guard guard(g_lock);
    if (auto it = std::find(g_ours.begin(), g_ours.end(), display); it != g_ours.end()) g_ours.erase(it);
}

std::optional<std::string> unopened_display() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::nullopt;
    // Nothing is asked on it, so no error can come: the handlers are left to the first connection
    // that is kept.
    Display* display = open_display();
    if (!display) return std::string(name);
    XCloseDisplay(display);
    return std::nullopt;
}

unsigned long atom(void* display, const char* name) { return XInternAtom(static_cast<Display*>(display), name, False); }

std::vector<unsigned long> long_property(void* display, unsigned long window, const char* name, unsigned long type) {
    auto* d = static_cast<Display*>(display);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 65536, False, type, &actual, &format, &count,
                           &after, &data) != Success)
        return {};
    std::vector<unsigned long> out;
    // Xlib hands 32-bit items over as longs.
    if (data && format == 32) out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return out;
}

std::string text_property(void* display, unsigned long window, const char* name, bool utf8) {
    auto* d = static_cast<Display*>(display);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom type = utf8 ? XInternAtom(d, "UTF8_STRING", False) : XA_STRING;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 65536, False, type, &actual, &format, &count,
                           &after, &data) != Success)
        return {};
    std::string out;
    if (data && format == 8) out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
}

}  // namespace vexo::platform::linux_desktop
