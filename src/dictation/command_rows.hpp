#pragma once
// The dictation area's page commands: the last words and the writing of them.
#include <vector>

#include "shared/page_command.hpp"

namespace vexo {

std::vector<CommandRow> dictation_command_rows();

}  // namespace vexo
