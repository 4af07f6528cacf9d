// The Windows program's bundle: the Win32 window shell, and each facility of src/platform/windows
// that this build has. A facility whose Win32 form is not in the build yet is the in-process
// stand-in's, and the shell says so in the log once it is built (the log is open by then).
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/choose/choose.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/secrets.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_system.hpp"
#include "platform/windows/shell.hpp"
#if __has_include("platform/windows/system.hpp")
#include "platform/windows/system.hpp"
#define VEXO_WIN32_SYSTEM 1
#endif
#if __has_include("platform/windows/secrets.hpp")
#include "platform/windows/secrets.hpp"
#define VEXO_WIN32_SECRETS 1
#endif
#if __has_include("platform/windows/input.hpp")
#include "platform/windows/input.hpp"
#define VEXO_WIN32_INPUT 1
#endif
#if __has_include("platform/windows/clipboard.hpp")
#include "platform/windows/clipboard.hpp"
#define VEXO_WIN32_CLIPBOARD 1
#endif
#if __has_include("platform/windows/desktop.hpp")
#include "platform/windows/desktop.hpp"
#define VEXO_WIN32_DESKTOP 1
#endif
#if __has_include("platform/windows/audio.hpp")
#include "platform/windows/audio.hpp"
#define VEXO_WIN32_AUDIO 1
#endif

namespace vexo::platform {
namespace {

// The facilities still served by the stand-in in this build, named in the log at start.
std::vector<std::string>& stand_ins() {
    static std::vector<std::string> names;
    return names;
}

// The stand-in's desktop, clipboard and keyboard are one simulated machine; only the parts this
// build has no Win32 form for are taken from it.
struct StandInDesktop {
    sim::SimClipboard* clipboard = new sim::SimClipboard();
    sim::SimDesktop* desktop = new sim::SimDesktop(static_cast<ProcessId>(::GetCurrentProcessId()));
    sim::SimInput* input = new sim::SimInput();
    StandInDesktop() {
        desktop->attach_keyboard(*input);
        desktop->attach_clipboard(*clipboard);
    }
};

StandInDesktop& stand_in_desktop() {
    static auto* machine = new StandInDesktop();
    return *machine;
}

System* choose_system(const Session& session) {
#ifdef VEXO_WIN32_SYSTEM
    (void)session;
    return new windows_desktop::WindowsSystem();
#else
    stand_ins().push_back("system");
    std::vector<char*> argv;
    for (const auto& a : session.args) argv.push_back(const_cast<char*>(a.c_str()));
    return sim::SimSystem::from_process(static_cast<int>(argv.size()), argv.data()).release();
#endif
}

Input* choose_input() {
#ifdef VEXO_WIN32_INPUT
    return new windows_desktop::WindowsInput();
#else
    stand_ins().push_back("input");
    return stand_in_desktop().input;
#endif
}

Desktop* choose_desktop() {
#ifdef VEXO_WIN32_DESKTOP
    return new windows_desktop::WindowsDesktop();
#else
    stand_ins().push_back("desktop");
    return stand_in_desktop().desktop;
#endif
}

Clipboard* choose_clipboard() {
#ifdef VEXO_WIN32_CLIPBOARD
    return new windows_desktop::WindowsClipboard();
#else
    stand_ins().push_back("clipboard");
    return stand_in_desktop().clipboard;
#endif
}

Audio* choose_audio() {
#ifdef VEXO_WIN32_AUDIO
    return windows_desktop::make_wasapi_audio().release();
#else
    stand_ins().push_back("audio");
    auto* audio = new sim::SimAudio();
    audio->add_device(std::make_shared<sim::SimMicrophone>("Microphone (simulated)",
                                                           AudioConfig{.channels = 1, .sample_rate = 48000}),
                      true);
    return audio;
#endif
}

Secrets* choose_secrets() {
#ifdef VEXO_WIN32_SECRETS
    return new windows_desktop::WindowsSecrets();
#else
    stand_ins().push_back("secrets");
    return new sim::SimSecrets();
#endif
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
    bundle.system = choose_system(session);
    bundle.input = choose_input();
    bundle.desktop = choose_desktop();
    bundle.clipboard = choose_clipboard();
    bundle.audio = choose_audio();
    bundle.secrets = choose_secrets();
    std::vector<std::string> notes;
    for (const auto& name : stand_ins())
        notes.push_back("this build has no Windows " + name + " facility yet: the in-process stand-in serves it");
    bundle.shell = windows_shell::make_win32_shell(session.args, std::move(notes)).release();
    return bundle;
}

}  // namespace vexo::platform
