#pragma once
// Lines that libraries write (GLib's and GTK's warnings) on their way into the log. An outside
// program can make a library warn once for each item it hands over (a clipboard owner that lists
// 100,000 atoms that do not exist makes GDK warn 100,000 times), so a line that comes again in the
// same shape (the same words, whatever numbers it carries) is counted, not copied: the count is
// written when it reaches 10, 100, 1000 and so on. Past a number of shapes, new ones are counted
// together in the same way. What one outside program makes the libraries say stays a few lines.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

class LibraryLines {
public:
    // How many different shapes are written before new ones are only counted.
    static constexpr std::size_t kShapes = 200;

    // What the log gets for the next line: the line itself the first time its shape comes, a
    // count when the count reaches a power of ten, else nothing.
    std::optional<std::string> pass(std::string_view line);

    // The line with each run of digits (and a hexadecimal number's letters) as "#".
    static std::string shape_of(std::string_view line);

private:
    std::mutex lock_;
    std::map<std::string, std::uint64_t, std::less<>> counts_;
    std::uint64_t unshaped_ = 0;  // lines of new shapes once kShapes were written
};

}  // namespace vexo
