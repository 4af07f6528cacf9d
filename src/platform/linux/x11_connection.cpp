#include "platform/linux/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vexo::platform::linux_desktop {
namespace {

std::mutex g_lock;
std::vector<Display*> g_ours;
XErrorHandler g_previous = nullptr;

// Errors on our own connections are looked at by the call that made them (its answer says it
// failed); every other connection keeps the handler it had (GTK's, for its own display).
int on_x_error(Display* display, XErrorEvent* error) {
    XErrorHandler previous;
    {
        std::lock_guard guard(g_lock);
        if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) return 0;
        previous = g_previous;
    }
    return previous ? previous(display, error) : 0;
}

}  // namespace

Result<void*> open_connection() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return fail("the X display could not be opened");
    std::lock_guard guard(g_lock);
    g_ours.push_back(display);
    XErrorHandler current = XSetErrorHandler(on_x_error);
    if (current != on_x_error) g_previous = current;
    return static_cast<void*>(display);
}

void close_connection(void* display) {
    if (!display) return;
    {
        std::lock_guard guard(g_lock);
        std::erase(g_ours, static_cast<Display*>(display));
    }
    XCloseDisplay(static_cast<Display*>(display));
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
