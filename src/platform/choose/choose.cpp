#include "platform/choose/choose.hpp"

#include "platform/sim/input_sim.hpp"
#include "platform/sim/process_platform.hpp"
#include "platform/sim/secrets.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clipboard.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#ifdef VEXO_GTK_SHELL
#include "platform/gtk/gtk_shell.hpp"
#endif
#ifdef VEXO_LINUX_DESKTOP
#include "platform/linux/linux_system.hpp"
#include "platform/linux/rtaudio_audio.hpp"
#include "platform/linux/secret_service.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_input.hpp"
#endif
#if defined(VEXO_GTK_SHELL) && defined(VEXO_LINUX_DESKTOP)
#include "base/log.hpp"
#include "platform/linux/selection_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#define VEXO_X11_DESKTOP 1
#endif

namespace vexo::platform {
namespace {

// One choice per facility. Each answers the desktop's facility when the session has it and the
// stand-in otherwise; a facility the desktop has must never be left to the stand-in.

Shell* choose_shell(const Session& session) {
#ifdef VEXO_GTK_SHELL
    if (session.display) return gtk::make_gtk_shell(session.args).release();
#endif
    (void)session;
    return new sim::SimShell();
}

System* choose_system(const Session& session) {
#ifdef VEXO_LINUX_DESKTOP
    // A desktop session's own: links open in its browser, the pointer and the idle time come from
    // its display. A session whose display does not open still has its folders and its log file.
    if (session.display || session.unopened_display) return new linux_desktop::LinuxSystem(session.args);
#endif
    std::vector<char*> argv;
    for (const auto& a : session.args) argv.push_back(const_cast<char*>(a.c_str()));
    return sim::SimSystem::from_process(static_cast<int>(argv.size()), argv.data()).release();
}

// The stand-in's desktop, clipboard and keyboard are one simulated machine, whichever of them
// is chosen.
const sim::StandInMachine& stand_in_desktop() {
    static const auto machine = sim::make_stand_in_machine();
    return machine;
}

// The X11 keyboard whenever the window shell runs on X11. The stand-in machine keeps its own
// keyboard for its simulated windows.
Input* choose_input(const Session& session) {
#if defined(VEXO_GTK_SHELL) && defined(VEXO_LINUX_DESKTOP)
    if (session.display) return linux_desktop::make_x11_input().release();
#endif
    (void)session;
    return stand_in_desktop().input;
}

// The X11 desktop and clipboard go with the window shell on X11: the clipboard is served from the
// shell's GTK loop.
Desktop* choose_desktop(const Session& session) {
#ifdef VEXO_X11_DESKTOP
    if (session.display) {
        if (auto desktop = linux_desktop::X11Desktop::open()) return desktop->release();
        else log_line("desktop", "the X11 desktop cannot be read (" + desktop.error() + "): the stand-in answers");
    }
#endif
    (void)session;
    return stand_in_desktop().desktop;
}

Clipboard* choose_clipboard(const Session& session) {
#ifdef VEXO_X11_DESKTOP
    if (session.display) return new linux_desktop::SelectionClipboard();
#endif
    (void)session;
    return stand_in_desktop().clipboard;
}

Audio* choose_audio(const Session& session) {
#ifdef VEXO_LINUX_DESKTOP
    // On a desktop the microphones are the sound server's. With no server reachable its listing is
    // empty, so a hold says that no microphone was found instead of recording the stand-in's
    // silence.
    if (session.display) return linux_desktop::make_rtaudio_audio().release();
#else
    (void)session;
#endif
    return sim::make_stand_in_audio();
}

Secrets* choose_secrets(const Session&) {
#ifdef VEXO_LINUX_DESKTOP
    // The Secret Service even when the session has none to offer: its failures then keep the
    // history key from being made anew, where the stand-in's memory would make one at every start
    // and seal the history under a key the next start no longer has.
    return new linux_desktop::SecretServiceStore("ai.vexo.dictation");
#else
    return new sim::SimSecrets();
#endif
}

}  // namespace

Session read_session(int argc, char** argv) {
    Session session;
    session.args.assign(argv, argv + argc);
#ifdef VEXO_GTK_SHELL
    session.display = gtk::display_present();
#ifdef VEXO_LINUX_DESKTOP
    if (session.display) {
        session.unopened_display = linux_desktop::unopened_display();
        if (session.unopened_display) session.display = false;
    }
#endif
#endif
    return session;
}

Platform choose_platform(const Session& session) {
    Platform bundle;
    bundle.system = choose_system(session);
    bundle.shell = choose_shell(session);
    bundle.input = choose_input(session);
    bundle.desktop = choose_desktop(session);
    bundle.clipboard = choose_clipboard(session);
    bundle.audio = choose_audio(session);
    bundle.secrets = choose_secrets(session);
    return bundle;
}

}  // namespace vexo::platform
