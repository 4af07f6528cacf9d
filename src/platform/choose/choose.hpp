#pragma once
// Which facilities this session gets: the desktop's own where the session has a desktop, the
// in-process stand-in where it has none. Each facility is chosen on its own, so a desktop that
// lacks one (no sound server, no secret service) still gets the others.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace vexo::platform {

// What the session offers, read once from the environment at start.
struct Session {
    bool display = false;  // an X11 display is named (DISPLAY) and opens
    // DISPLAY's value when it names a display that does not open (its server ended, or it refuses
    // this user): the session then has no desktop.
    std::optional<std::string> unopened_display;
    std::vector<std::string> args;
};

Session read_session(int argc, char** argv);

// The bundle for this session; every member is set. Never destroyed: threads may use the
// facilities until the process ends.
Platform choose_platform(const Session& session);

}  // namespace vexo::platform
