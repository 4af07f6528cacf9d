#pragma once
// What a later copy of the program hands to the first: its arguments and working folder, as the
// message that carries them, whichever way the platform carries it (a local socket, a window
// message).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::platform {

struct LaunchHandOver {
    std::vector<std::string> args;  // the program's path first
    std::string cwd;
};

// The message a later copy sends: {"args":[...],"cwd":"..."} as compact JSON. Reading it is
// strict; anything else gives none.
std::string hand_over_text(const LaunchHandOver& launch);
std::optional<LaunchHandOver> read_hand_over(std::string_view text);

}  // namespace vexo::platform
