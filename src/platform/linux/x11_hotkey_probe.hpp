#pragma once
// The hot-key probe of an X11 desktop: a passive grab of a chord on the root window (with the Caps
// Lock and Num Lock variants) on a connection of its own, made with XCB's checked requests so that
// a refused grab is an answer, not an error for Xlib's handler. A grab another client holds, this
// program's own shortcuts included, reads as taken.
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vexo::platform::linux_desktop {

class HotKeyProbe {
public:
    HotKeyProbe() = default;
    ~HotKeyProbe();
    HotKeyProbe(const HotKeyProbe&) = delete;
    HotKeyProbe& operator=(const HotKeyProbe&) = delete;

    // Grabs the key `code` with the modifiers (kMod* bits) under `id` of the calling thread;
    // `num_lock` is the modifier Num Lock sets (0: none). False when the chord is taken.
    bool grab(int id, std::uint32_t modifiers, xcb_keycode_t code, unsigned num_lock);
    // Lets go of the calling thread's grab `id`; false when it holds none.
    bool release(int id);

private:
    struct Grab {
        xcb_keycode_t code = 0;
        std::uint16_t mask = 0;
        std::vector<std::uint16_t> locks;
    };

    std::mutex mutex_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::map<std::pair<std::thread::id, int>, Grab> grabs_;
};

}  // namespace vexo::platform::linux_desktop
