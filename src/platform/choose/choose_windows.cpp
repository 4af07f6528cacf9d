// The Windows program's bundle: the Win32 window shell and the Win32 facilities of
// src/platform/windows.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/choose/choose.hpp"
#include "platform/windows/audio.hpp"
#include "platform/windows/clipboard.hpp"
#include "platform/windows/desktop.hpp"
#include "platform/windows/input.hpp"
#include "platform/windows/secrets.hpp"
#include "platform/windows/shell.hpp"
#include "platform/windows/system.hpp"

namespace vexo::platform {

Session read_session(int argc, char** argv) {
    Session session;
    session.args.assign(argv, argv + argc);
    // A Windows session always has its desktop.
    session.display = true;
    return session;
}

Platform choose_platform(const Session& session) {
    Platform bundle;
    bundle.system = new windows_desktop::WindowsSystem();
    bundle.input = new windows_desktop::WindowsInput();
    bundle.desktop = new windows_desktop::WindowsDesktop();
    bundle.clipboard = new windows_desktop::WindowsClipboard();
    bundle.audio = windows_desktop::make_wasapi_audio().release();
    bundle.secrets = new windows_desktop::WindowsSecrets();
    bundle.shell = windows_shell::make_win32_shell(session.args).release();
    return bundle;
}

}  // namespace vexo::platform
