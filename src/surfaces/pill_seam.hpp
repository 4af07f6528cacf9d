#pragma once
// Connects the dictation pipeline's pill seam to the pill window: every state, showing, level
// script and window event the pipeline sends from then on reaches the real pill of `app`.
#include "platform/shell.hpp"

namespace vexo::surfaces {

// Called once when the shell is assembled; `app` must live as long as the program. The pill
// window itself is made later, at set-up: states sent before that wait in the pill's queue.
void connect_pill_to_pipeline(platform::AppHandle& app);

}  // namespace vexo::surfaces
