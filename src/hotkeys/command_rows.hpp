#pragma once
// The keys section of the settings page: its page commands.
#include <functional>
#include <vector>

#include "shared/page_command.hpp"

namespace vexo::hotkeys {

class Hotkeys;

// The hotkey engine, looked up at each call (set-up starts it after the router exists); none
// before then, and such a call answers `not_available_text`.
using EnginePort = std::function<std::shared_ptr<Hotkeys>()>;

std::vector<CommandRow> command_rows(EnginePort engine);

}  // namespace vexo::hotkeys
