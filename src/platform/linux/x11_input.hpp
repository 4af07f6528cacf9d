#pragma once
// The keyboard of an X11 desktop (the display named by DISPLAY):
// - raw keyboard: XInput2 raw key events of the master devices on the root window, read on the
//   calling thread; the XTEST devices' events are the injected ones;
// - key state: followed from that raw stream while it runs (the server's keymap misses keys whose
//   client went away), read from the server otherwise;
// - synthesis: XTest; characters are typed on scratch keycodes remapped to their keysyms, in rounds
//   when a text has more distinct characters than there are scratch keycodes; before a remap and
//   before the scratch keycodes are given back, the focused application is pinged (_NET_WM_PING)
//   so that it has read the keys typed so far under the mapping they were typed with;
// - hot-key probe: a passive grab of the chord (with the Caps Lock and Num Lock variants) on a
//   connection of its own; a grab another client holds, this program's own shortcuts included,
//   reads as taken.
#include <memory>

#include "platform/input.hpp"

namespace vexo::platform::linux_desktop {

std::unique_ptr<Input> make_x11_input();

}  // namespace vexo::platform::linux_desktop
