#pragma once
// The keyboard of an X11 desktop (the display named by DISPLAY):
// - raw keyboard: XInput2 raw key events of the master devices on the root window, read on the
//   calling thread; the XTEST devices' events are the injected ones;
// - key state: followed from that raw stream while it runs (the server's keymap misses keys whose
//   client went away), read from the server otherwise;
// - synthesis: XTest. A character the layout has (with the locks as they are) is typed on its own
//   key, with Shift for the second level; any other goes on a scratch keycode (one no key uses)
//   remapped to its keysym, in rounds when a text has more such characters than there are scratch
//   keycodes. A keycode is remapped, or given back, only once the server has handed out the keys
//   typed with it (their raw events came back), the application that gets the keys (the focused
//   one, or with the focus on PointerRoot the one under the pointer) has read the map since (the
//   RECORD extension shows its requests) and, when it takes pings (_NET_WM_PING), answered one.
//   Xlib programs take no pings and read the map again when they meet a key, however late: their
//   scratch keycodes stay mapped until a later batch needs them or the facility ends;
// - hot-key probe: a passive grab of the chord (with the Caps Lock and Num Lock variants) on a
//   connection of its own; a grab another client holds, this program's own shortcuts included,
//   reads as taken.
#include <memory>

#include "platform/input.hpp"

namespace vexo::platform::linux_desktop {

std::unique_ptr<Input> make_x11_input();

}  // namespace vexo::platform::linux_desktop
