#pragma once
// The dictation area's page commands: the last words and the writing of them.
#include <functional>
#include <memory>
#include <vector>

#include "shared/page_command.hpp"

namespace vexo {

class Dictation;
// The program's pipeline; none before the assembly made it.
using PipelinePort = std::function<std::shared_ptr<Dictation>()>;

std::vector<CommandRow> dictation_command_rows(PipelinePort pipeline);

}  // namespace vexo
