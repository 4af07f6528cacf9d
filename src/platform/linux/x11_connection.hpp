#pragma once
// What the X11 facilities share: a connection whose protocol errors are the facility's to look at
// (a window that vanished between two questions is an ordinary answer, not a reason to end the
// program), and the property reads every facility needs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vexo::platform::linux_desktop {

// Opens a connection to the display named by DISPLAY whose errors are ignored (each call checks
// its own answer); an error text when there is none. Close it with close_connection.
//
// The process has one pair of X error handlers, put in with the first connection (and once more
// in front of GDK's when GTK opens its display after that): an error on one of these connections
// is ignored, one on any other connection goes to the handler that was there before. When the X
// server goes away the log says so before the program ends.
Result<void*> open_connection();
void close_connection(void* display);

// DISPLAY's value when the display it names does not open (tried once, and closed at once); none
// when it opens or DISPLAY names none.
std::optional<std::string> unopened_display();

// A property of 32-bit items (CARDINAL, WINDOW, ATOM) as numbers; empty when absent.
std::vector<unsigned long> long_property(void* display, unsigned long window, const char* name, unsigned long type);
// A text property (UTF8_STRING when `utf8`, else STRING); empty when absent.
std::string text_property(void* display, unsigned long window, const char* name, bool utf8);
unsigned long atom(void* display, const char* name);

}  // namespace vexo::platform::linux_desktop
