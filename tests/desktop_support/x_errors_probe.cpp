// A program of the X errors test: it stands for the running program with a toolkit in it. A
// handler of the "toolkit" is the process's X error handler first; then the desktop facilities open
// their connections (the pointer, the keyboard's typing, the desktop twice and its window watch, the
// raw keyboard), and last an X error is raised on a connection of the toolkit's own and one on a
// connection of the facilities'. It prints "toolkit saw N" (the errors the toolkit's handler was
// handed) and ends with 0; a handler that goes round in circles ends it with a crash instead.
#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/linux/linux_system.hpp"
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
    linux_desktop::LinuxSystem system({"vexo-x-errors-probe"});
    if (!system.cursor_position()) return 3;
    auto input = linux_desktop::make_x11_input();
    auto desktop = linux_desktop::X11Desktop::open();
    auto second = linux_desktop::X11Desktop::open();
    if (!desktop || !second) return 3;
    auto hook = (*second)->set_win_event_hook(kEventSystemForeground, kEventSystemForeground, 0, [](const WinEvent&) {});
    if (!hook) return 4;
    // The raw keyboard's own connection, on its thread.
    std::mutex lock;
    std::condition_variable changed;
    int registered = -1;
    std::thread raw([&] {
        input->run_raw_keyboard([](const RawKeyRecord&) {},
                                [&](bool ok) {
                                    std::lock_guard guard(lock);
                                    registered = ok ? 1 : 0;
                                    changed.notify_all();
                                });
    });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return registered >= 0; });
    }
    if (registered != 1) {
        raw.join();
        return 5;
    }

    XWindowAttributes attributes;
    XGetWindowAttributes(toolkit, kNoWindow, &attributes);
    // The facilities' own: answered "no such window", not handed to the toolkit.
    (*desktop)->window_title(kNoWindow);
    (*second)->window_rect(kNoWindow);
    input->stop_raw_keyboard();
    raw.join();
    std::printf("toolkit saw %d\n", toolkit_saw);
    std::fflush(stdout);
    XCloseDisplay(toolkit);
    return 0;
}
