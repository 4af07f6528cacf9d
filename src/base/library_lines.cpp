/*
 * Reduces each library line to a shape, the line with every number written as '#', and counts
 * shapes in one map under one mutex, so pass lets a shape's first line through and afterwards only
 * reports its count.
 */
#include "base/library_lines.hpp"

namespace vexo {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 10, 100, 1000...
bool power_of_ten(std::uint64_t n) {
    // Below 10 is refused so a count of 1 is not reported a second time; 1000 divides down to 1,
    // while 1200 stops at 12.
    if (n < 10) return false;
    while (n % 10 == 0) n /= 10;
    return n == 1;
}

}  // namespace

std::string LibraryLines::shape_of(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        if (!digit(line[i])) {
            out += line[i++];
            continue;
        }
        // "0x1ffffff0" as one number, "1024" as one.
        if (line[i] == '0' && i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
            // Skipping '0x' and its hex digits makes '0x1f' a single '#', not '#x#f'.
            i += 2;
            while (i < line.size() && hex_digit(line[i])) ++i;
        } else {
            while (i < line.size() && digit(line[i])) ++i;
        }
        out += '#';
    }
    return out;
}

std::optional<std::string> LibraryLines::pass(std::string_view line) {
    std::string shape = shape_of(line);
    std::lock_guard guard(lock_);
    auto it = counts_.find(shape);
    if (it == counts_.end()) {
        if (counts_.size() < kShapes) {
            counts_.emplace(std::move(shape), 1);
            return std::string(line);
        }
        // Past kShapes all new shapes share this one counter, reported at 1, 10, 100 and on.
        if (++unshaped_ == 1 || power_of_ten(unshaped_))
            return "lines of new shapes past the first " + std::to_string(kShapes) + ", counted only: " + std::to_string(unshaped_) + " so far";
        return std::nullopt;
    }
    const std::uint64_t count = ++it->second;
    if (power_of_ten(count)) return std::to_string(count) + " times so far: " + it->first;
    return std::nullopt;
}

}  // namespace vexo
