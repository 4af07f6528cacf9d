#pragma once

namespace vexo {

// The process from its entry to the window shell's event loop; answers the exit code.
int run();

}  // namespace vexo
