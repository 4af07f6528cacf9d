/*
 * Turns X window properties into checked rectangles, edges, process ids, desktop membership and
 * class names. Each reader widens the 32-bit items to 64 bits, checks them, and answers none, zero
 * or the unchanged input rather than a value that would wrap.
 */
#include "platform/x11_properties.hpp"

#include <limits>

namespace vexo::platform::linux_desktop {
namespace {

// Whether a widened sum still fits the 32-bit coordinates of Rect and Edges.
bool fits(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

std::optional<Rect> rect_of(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
    // The right and bottom edges are checked as well, so x = 2147483000 with width 1000 gives none
    // even though both fit alone.
    if (width < 0 || height < 0 || !fits(x) || !fits(y) || !fits(x + width) || !fits(y + height)) return std::nullopt;
    return Rect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(width),
                static_cast<std::int32_t>(height)};
}

}  // namespace

Rect framed_rect(Rect inside, std::span<const unsigned long> frame_extents) {
    if (frame_extents.size() != 4) return inside;
    // Capping each extent at kMaxFrameExtent keeps the 64-bit sums below far from overflow.
    for (unsigned long extent : frame_extents)
        if (extent > kMaxFrameExtent) return inside;
    const auto left = static_cast<std::int64_t>(frame_extents[0]), right = static_cast<std::int64_t>(frame_extents[1]);
    const auto top = static_cast<std::int64_t>(frame_extents[2]), bottom = static_cast<std::int64_t>(frame_extents[3]);
    // Example: inside {10, 20, 100, 50} with extents {2, 3, 25, 4} gives {8, -5, 105, 79}; a grown
    // rectangle past 32 bits falls back to inside.
    return rect_of(std::int64_t{inside.x} - left, std::int64_t{inside.y} - top, std::int64_t{inside.width} + left + right,
                   std::int64_t{inside.height} + top + bottom)
        .value_or(inside);
}

std::optional<Rect> work_area_of_property(std::span<const unsigned long> work_areas,
                                          std::span<const unsigned long> current_desktop) {
    // A trailing partial group is ignored: 9 items make 2 desktops.
    const std::size_t desktops = work_areas.size() / 4;
    if (desktops == 0) return std::nullopt;
    const unsigned long named = current_desktop.empty() ? 0 : current_desktop[0];
    // A named desktop beyond the list falls back to the first: with 2 desktops, current desktop 5
    // picks desktop 0.
    const std::size_t desk = named < desktops ? static_cast<std::size_t>(named) : 0;
    const auto item = work_areas.subspan(desk * 4, 4);
    // Each item a 32-bit CARDINAL; Xlib hands a high bit on as a negative long.
    for (unsigned long v : item)
        if (v > static_cast<unsigned long>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    // rect_of also rejects an area whose x plus width or y plus height passes 32 bits.
    return rect_of(static_cast<std::int64_t>(item[0]), static_cast<std::int64_t>(item[1]),
                   static_cast<std::int64_t>(item[2]), static_cast<std::int64_t>(item[3]));
}

ProcessId process_of_property(std::span<const unsigned long> pid) {
    // Process ids are positive and fit a pid_t.
    if (pid.empty() || pid[0] == 0 || pid[0] > static_cast<unsigned long>(std::numeric_limits<std::int32_t>::max()))
        return 0;
    return static_cast<ProcessId>(pid[0]);
}

bool on_another_desktop(std::span<const unsigned long> window_desktop, std::span<const unsigned long> current_desktop) {
    constexpr unsigned long all_desktops = 0xFFFFFFFFul;
    if (window_desktop.empty() || current_desktop.empty()) return false;
    // The items are 32 bits wide; Xlib may have sign-extended them into the long.
    const unsigned long on = window_desktop[0] & all_desktops, current = current_desktop[0] & all_desktops;
    // Example: a window desktop read as -1 and sign-extended masks to 0xFFFFFFFF, so it counts as
    // on all desktops and the answer is false.
    return on != all_desktops && on != current;
}

std::string class_of_property(std::string_view wm_class) {
    const auto split = wm_class.find('\0');
    // Example: "xterm\0XTerm\0" gives "XTerm"; "xterm" with no NUL gives "xterm"; "xterm\0" gives
    // an empty name.
    std::string_view name = split == std::string_view::npos ? wm_class : wm_class.substr(split + 1);
    if (auto end = name.find('\0'); end != std::string_view::npos) name = name.substr(0, end);
    return std::string(name);
}

std::optional<Edges> edges_of(Rect rect) {
    // The sums are checked in 64 bits first, so the 32-bit additions in the result cannot
    // overflow.
    if (!fits(std::int64_t{rect.x} + rect.width) || !fits(std::int64_t{rect.y} + rect.height)) return std::nullopt;
    return Edges{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
}

std::optional<Edges> edges_within(Rect rect, Point origin) {
    // Subtracting the origin in 64 bits keeps a far-off rectangle from wrapping before the fits
    // checks.
    const std::int64_t left = std::int64_t{rect.x} - origin.x, top = std::int64_t{rect.y} - origin.y;
    const std::int64_t right = left + rect.width, bottom = top + rect.height;
    if (!fits(left) || !fits(top) || !fits(right) || !fits(bottom)) return std::nullopt;
    return Edges{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right),
                 static_cast<std::int32_t>(bottom)};
}

}  // namespace vexo::platform::linux_desktop
