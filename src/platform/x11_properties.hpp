#pragma once
// What other programs' window properties mean to the program. Any client may set any property on
// its windows, so they are read as outside input: 32-bit items of any value, lists of any length,
// text of any bytes. Each reader turns one property (as Xlib hands it over) into the program's
// value; no sum overflows, and a rectangle it answers keeps its right and bottom edges within 32
// bits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "platform/types.hpp"

namespace vexo::platform::linux_desktop {

// A frame wider than the X coordinate space (16 bits) is no frame.
inline constexpr unsigned long kMaxFrameExtent = 32767;

// The window's outer rectangle: its inside on the root grown by _NET_FRAME_EXTENTS (left, right,
// top, bottom). The inside alone when the property is not four extents within kMaxFrameExtent.
Rect framed_rect(Rect inside, std::span<const unsigned long> frame_extents);

// _NET_WORKAREA (x, y, width, height for each desktop) as the work area of the desktop that
// _NET_CURRENT_DESKTOP names, the first desktop's when it names none of the list's. None when the
// list holds no whole area for it, or that area has a negative item or ends past 32 bits.
std::optional<Rect> work_area_of_property(std::span<const unsigned long> work_areas,
                                          std::span<const unsigned long> current_desktop);

// _NET_WM_PID: the process, or 0 when the property is absent or holds no process id.
ProcessId process_of_property(std::span<const unsigned long> pid);

// _NET_WM_DESKTOP of a window against _NET_CURRENT_DESKTOP: whether the window is on another
// virtual desktop, out of sight. Not on a window on all desktops (0xFFFFFFFF), nor when either
// property is absent.
bool on_another_desktop(std::span<const unsigned long> window_desktop, std::span<const unsigned long> current_desktop);

// WM_CLASS ("instance\0class\0"): the class name; the whole text when it has no second part.
std::string class_of_property(std::string_view wm_class);

// A rectangle as its four edges; none when an edge is past 32 bits.
std::optional<Edges> edges_of(Rect rect);

// A rectangle in screen coordinates as edges in the terms of a window whose inside starts at
// `origin` on the screen; none when an edge is past 32 bits.
std::optional<Edges> edges_within(Rect rect, Point origin);

}  // namespace vexo::platform::linux_desktop
