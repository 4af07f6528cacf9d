#pragma once
// The window shell on a Linux desktop with an X11 display: GTK 3 windows holding WebKitGTK web
// views that show the embedded pages. Only this header is seen outside src/platform/gtk; the GTK
// and WebKit headers stay in its own translation units.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vexo::platform::gtk {

// Whether an X11 display is named in the environment (DISPLAY set and not empty).
bool display_present();
// DISPLAY's value when the display it names does not open (tried once, and closed at once); none
// when it opens.
std::optional<std::string> unopened_display();

// The shell for this process. `args` are the program's own (path first): a second launch hands
// them to the first copy.
std::unique_ptr<Shell> make_gtk_shell(std::vector<std::string> args);

// The URL a page path is loaded from ("settings.html#keys" -> "vexo://localhost/settings.html#keys").
std::string page_url(std::string_view page);

}  // namespace vexo::platform::gtk
