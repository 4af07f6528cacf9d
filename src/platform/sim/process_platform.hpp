#pragma once
// The platform of the running program on this machine: the in-process stand-ins, seeded from the
// real process (its environment and arguments). Installed once, before start-up.
namespace vexo::platform::sim {

void install_process_platform(int argc, char** argv);

}  // namespace vexo::platform::sim
