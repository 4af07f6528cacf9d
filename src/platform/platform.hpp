#pragma once
// The facilities the program takes from the operating system, one interface per group, bundled
// once at start-up. src/platform/choose picks each group for the running program; src/platform/sim
// implements every group in process.
#include "base/result.hpp"
#include "platform/types.hpp"

namespace vexo::platform {

class Shell;      // shell.hpp: event loop, windows, IPC bridge, tray, links, notifications, ...
class Input;      // input.hpp: raw keyboard, key state, input synthesis, hot-key probe
class Desktop;    // desktop.hpp: windows, focus, caret, UI Automation, window styling, watches
class Clipboard;  // clipboard.hpp: the person's clipboard saved and given back, the words offered
class Audio;      // audio.hpp: input devices and sample streams
class Secrets;    // secrets.hpp: credential store and per-user protection
class System;     // system.hpp: environment, arguments, threads, standard streams, shell open,
                  // named mutex, hidden processes, network changes, idleness, registry, cursor

struct Platform {
    Shell* shell = nullptr;
    Input* input = nullptr;
    Desktop* desktop = nullptr;
    Clipboard* clipboard = nullptr;
    Audio* audio = nullptr;
    Secrets* secrets = nullptr;
    System* system = nullptr;
};

// Handed over once, whole: a bundle with an empty member is refused (the error names the facility),
// and so is every call after the first that succeeded.
Result<void> install_platform(const Platform& platform);
// The installed bundle; every member null before install.
const Platform& platform();

}  // namespace vexo::platform
