// A program of the X errors test: it stands for the running program with a toolkit in it. A
// handler of the "toolkit" is the process's X error handler first; then the desktop facilities open
// their connections in the order the platform is chosen (the desktop, the keyboard, the desktop's
// window watch), and last an X error is raised on a connection of the toolkit's own and one on a
// connection of the facilities'. It prints "toolkit saw N" (the errors the toolkit's handler was
// handed) and ends with 0; a handler that goes round in circles ends it with a crash instead.
#include <X11/Xlib.h>

#include <cstdio>

#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_input.hpp"

namespace {

int toolkit_saw = 0;

int toolkit_handler(Display*, XErrorEvent*) {
    ++toolkit_saw;
    return 0;
}

// A window id no client has: asking about it is a BadWindow error.
constexpr unsigned long kNoWindow = 0x7ffffff0;

}  // namespace

int main() {
    using namespace vexo::platform;
    XSetErrorHandler(toolkit_handler);
    Display* toolkit = XOpenDisplay(nullptr);
    if (!toolkit) return 2;
    auto desktop = linux_desktop::X11Desktop::open();
    auto input = linux_desktop::make_x11_input();
    auto second = linux_desktop::X11Desktop::open();
    if (!desktop || !second) return 3;
    auto hook = (*second)->set_win_event_hook(kEventSystemForeground, kEventSystemForeground, 0, [](const WinEvent&) {});
    if (!hook) return 4;

    XWindowAttributes attributes;
    XGetWindowAttributes(toolkit, kNoWindow, &attributes);
    // The facilities' own: answered "no such window", not handed to the toolkit.
    (*desktop)->window_title(kNoWindow);
    (*second)->window_rect(kNoWindow);
    std::printf("toolkit saw %d\n", toolkit_saw);
    std::fflush(stdout);
    XCloseDisplay(toolkit);
    return 0;
}
