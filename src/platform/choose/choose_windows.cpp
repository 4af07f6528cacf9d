// The Windows program's bundle: the Win32 window shell and the Win32 facilities of
// src/platform/windows. The microphone is the one facility without a Win32 form in this build: the
// in-process stand-in serves it, and the shell says so in the log once it is built (the log is open
// by then).
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/choose/choose.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/windows/clipboard.hpp"
#include "platform/windows/desktop.hpp"
#include "platform/windows/input.hpp"
#include "platform/windows/secrets.hpp"
#include "platform/windows/shell.hpp"
#include "platform/windows/system.hpp"

namespace vexo::platform {
namespace {

Audio* stand_in_audio() {
    auto* audio = new sim::SimAudio();
    audio->add_device(std::make_shared<sim::SimMicrophone>("Microphone (simulated)",
                                                           AudioConfig{.channels = 1, .sample_rate = 48000}),
                      true);
    return audio;
}

}  // namespace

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
    bundle.audio = stand_in_audio();
    bundle.secrets = new windows_desktop::WindowsSecrets();
    std::vector<std::string> notes{"this build has no Windows audio facility yet: the in-process stand-in serves it"};
    bundle.shell = windows_shell::make_win32_shell(session.args, std::move(notes)).release();
    return bundle;
}

}  // namespace vexo::platform
