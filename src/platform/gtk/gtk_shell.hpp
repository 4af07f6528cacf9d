#pragma once
// The window shell on a Linux desktop with an X11 display: GTK 3 windows holding WebKitGTK web
// views that show the embedded pages. Only this header is seen outside src/platform/gtk; the GTK
// and WebKit headers stay in its own translation units.
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vexo::platform::gtk {

// Whether an X11 display is named in the environment (DISPLAY set and not empty). Whether it
// opens is the X11 connections' to say (linux/x11_connection.hpp).
bool display_present();

// The shell for this process. `args` are the program's own (path first): a second launch hands
// them to the first copy.
std::unique_ptr<Shell> make_gtk_shell(std::vector<std::string> args);

// The URL a page path is loaded from ("settings.html#keys" -> "vexo://localhost/settings.html#keys").
std::string page_url(std::string_view page);

}  // namespace vexo::platform::gtk
