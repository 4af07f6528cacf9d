#pragma once
// What the X11 keyboard's parts share on their connections: what each keycode means now, the
// modifier Num Lock sets, and the connections themselves (whose errors are the calls' answers).
#include <X11/Xlib.h>

#include <array>

#include "platform/linux/x11_keys.hpp"

namespace vexo::platform::linux_desktop {

using KeyTable = std::array<KeyIdentity, 256>;

// What each keycode means now: the keysym of its first level.
KeyTable read_key_table(Display* display);

// The modifier mask Num Lock sets (0 when no modifier carries it).
unsigned num_lock_mask(Display* display);

// A connection of the keyboard's own (see open_connection); none when the display cannot be opened.
Display* open_own_display();
void close_own_display(Display* display);

}  // namespace vexo::platform::linux_desktop
