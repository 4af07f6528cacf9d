#include "platform/linux/x11_pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/linux/x11_connection.hpp"

namespace vexo::platform::linux_desktop {

Result<std::unique_ptr<X11Pointer>> X11Pointer::open() {
    auto display = open_connection();
    if (!display) return fail(display.error());
    return std::unique_ptr<X11Pointer>(new X11Pointer(*display));
}

X11Pointer::~X11Pointer() { close_connection(display_); }

Result<Point> X11Pointer::cursor_position() {
    std::lock_guard guard(lock_);
    auto* d = static_cast<Display*>(display_);
    ::Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask))
        return fail("the pointer is on another screen");
    return Point{x, y};
}

Result<std::chrono::milliseconds> X11Pointer::idle_time() {
    std::lock_guard guard(lock_);
    auto* d = static_cast<Display*>(display_);
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(d, &event_base, &error_base))
        return fail("the X server has no MIT-SCREEN-SAVER extension");
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return fail("out of memory");
    const Status ok = XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
    const std::uint64_t idle_ms = info->idle;
    XFree(info);
    if (!ok) return fail("the X server did not report the idle time");
    return std::chrono::milliseconds(idle_ms);
}

}  // namespace vexo::platform::linux_desktop
