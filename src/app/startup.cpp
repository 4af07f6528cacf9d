#include "app/startup.hpp"

namespace vexo {

int run() { return 0; }

}  // namespace vexo
