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

// The rows' bodies: `dictation_paste_last` answers null, `dictation_cancel_writing` whether it
// acted, `dictation_clear_history` null once the history and the chip's window are forgotten.
Json dictation_paste_last(Dictation& pipeline);
Json dictation_cancel_writing(Dictation& pipeline);
Json dictation_clear_history(Dictation& pipeline);

}  // namespace vexo
