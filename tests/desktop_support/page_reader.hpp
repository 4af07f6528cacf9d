#pragma once
// What the program's pages say, read where a screen reader reads them: the program's web process
// puts the accessible objects of each page on the desktop's accessibility bus (AT-SPI). A page is
// found by its address (the document's "URI"), and each of its objects gives its name and, where it
// holds text, its text. Nothing of the program is asked for it.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace vexo::desktoptest {

struct PageObject {
    std::string name;  // the accessible name (a button's label, a menu entry's words)
    std::string text;  // the text it holds (a status line's words); empty for objects without text
};

// The objects of the page `page` ("tray.html") shown by a web process of `program`, in the tree's
// order, read on the accessibility bus of the session bus `session_bus`; empty when the bus, the
// program's web process or the page cannot be found.
std::vector<PageObject> read_page(pid_t program, const std::string& session_bus, const std::string& page);

// Presses the first object of the page named `name` that can be pressed (a button, a tab), as a
// screen reader's person does; false when none was found or it refused.
bool press_on_page(pid_t program, const std::string& session_bus, const std::string& page, const std::string& name);

// Where on the screen the first object of the page named `name` that can be pressed is, as a
// screen reader's magnifier finds it; none when none was found or it has no place.
std::optional<platform::Rect> place_on_page(pid_t program, const std::string& session_bus, const std::string& page,
                                            const std::string& name);

// The bus's name for that object (a page that draws it anew makes a new object); none when none
// was found.
std::optional<std::string> object_on_page(pid_t program, const std::string& session_bus, const std::string& page,
                                          const std::string& name);

// Whether the name or the text of one of the objects begins with `words` (a name joins the words
// of its parts: a tile's number, its limit and the line below them).
bool page_shows(const std::vector<PageObject>& objects, const std::string& words);

// Waits until the page shows `words` (page_shows); a failure lists what it showed last.
::testing::AssertionResult page_comes_to_show(pid_t program, const std::string& session_bus, const std::string& page,
                                              const std::string& words);

// One line per object ("name | text"), for a failure's message.
std::string describe(const std::vector<PageObject>& objects);

}  // namespace vexo::desktoptest
