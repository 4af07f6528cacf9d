#pragma once
// Small value types shared by every facility group: screen geometry in physical or logical
// pixels, native handles as integers (Windows semantics: an HWND is a number) and RGBA images.
#include <cstdint>
#include <vector>

namespace vexo::platform {

// A native window handle; 0 is "no window".
using WindowHandle = std::uint64_t;
using ProcessId = std::uint32_t;
using ThreadId = std::uint32_t;

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Logical (scale-independent) size, as window builders take it.
struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// A screen rectangle in physical pixels: left/top corner and extent.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
    bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// 4 bytes per pixel in the order red, green, blue, alpha; rows from the top.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace vexo::platform
