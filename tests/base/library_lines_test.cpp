#include "base/library_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo {
namespace {

// A line's shape: the same words whatever numbers it carries.
TEST(LibraryLines, AShapeIsTheLineWithItsNumbersTakenOut) {
    const struct Case {
        const char* line;
        const char* shape;
    } cases[] = {
        {"Gdk-WARNING: gdkproperty-x11.c:224 invalid X atom: 520093696", "Gdk-WARNING: gdkproperty-x#.c:# invalid X atom: #"},
        {"window 0x1e00004 is gone", "window # is gone"},
        {"no numbers here", "no numbers here"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LibraryLines::shape_of(c.line), c.shape) << c.line;
}

// 100,000 warnings of one shape (an owner listing as many atoms that do not exist) come out as a
// handful of lines: the first, then the count at each power of ten.
TEST(LibraryLines, ALineThatComesAgainIsCountedNotCopied) {
    LibraryLines lines;
    std::vector<std::string> written;
    for (int i = 0; i < 100000; ++i)
        if (auto out = lines.pass("Gdk-WARNING: invalid X atom: " + std::to_string(520093696 + i))) written.push_back(*out);
    EXPECT_EQ(written, (std::vector<std::string>{
                           "Gdk-WARNING: invalid X atom: 520093696",
                           "10 times so far: Gdk-WARNING: invalid X atom: #",
                           "100 times so far: Gdk-WARNING: invalid X atom: #",
                           "1000 times so far: Gdk-WARNING: invalid X atom: #",
                           "10000 times so far: Gdk-WARNING: invalid X atom: #",
                           "100000 times so far: Gdk-WARNING: invalid X atom: #",
                       }));
    // Another shape is written as it comes.
    EXPECT_EQ(lines.pass("Gtk-CRITICAL: something else"), "Gtk-CRITICAL: something else");
}

// Lines of ever new shapes stop being written past a number of them, and are counted instead.
TEST(LibraryLines, NewShapesPastTheirNumberAreCountedTogether) {
    LibraryLines lines;
    std::size_t written = 0;
    std::vector<std::string> counted;
    for (std::size_t i = 0; i < LibraryLines::kShapes + 1000; ++i) {
        // Letters, not digits: each line its own shape.
        std::string line = "warning ";
        for (std::size_t n = i; ; n /= 26) {
            line += static_cast<char>('a' + n % 26);
            if (n < 26) break;
        }
        if (auto out = lines.pass(line)) {
            if (out->starts_with("warning ")) ++written;
            else counted.push_back(*out);
        }
    }
    EXPECT_EQ(written, LibraryLines::kShapes);
    EXPECT_EQ(counted, (std::vector<std::string>{
                           "lines of new shapes past the first 200, counted only: 1 so far",
                           "lines of new shapes past the first 200, counted only: 10 so far",
                           "lines of new shapes past the first 200, counted only: 100 so far",
                           "lines of new shapes past the first 200, counted only: 1000 so far",
                       }));
}

}  // namespace
}  // namespace vexo
