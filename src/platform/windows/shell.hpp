#pragma once
// The window shell of the Windows program, made of the system's own parts: a hidden window on the
// main thread receives posted closures, the tray icon's messages (Shell_NotifyIconW), global
// shortcuts (RegisterHotKey) and a second launch's hand-over (WM_COPYDATA); the URL scheme and start
// at login are entries under HKCU; notifications are the tray icon's balloons.
//
// The web-view windows need the WebView2 runtime, which this build does not carry: creating one
// answers an error, and the program goes on without its pill, overlay, tray panel and settings.
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vexo::platform::windows_shell {

// The class of the shell's hidden window; its title is the program's identifier, by which a second
// launch finds the first.
inline constexpr wchar_t kShellWindowClass[] = L"VexoShell";

// The command line that starts the program with these arguments: the executable's path and each
// argument quoted as the C runtime reads them back.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args);

std::unique_ptr<Shell> make_win32_shell(std::vector<std::string> args);

}  // namespace vexo::platform::windows_shell
