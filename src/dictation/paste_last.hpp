#pragma once
// Paste-last types the newest kept dictation again into the application in front (by its chord,
// from the tray or from the pill's Paste chip); cancel writing stops a finished hold's words
// before they are typed.
#include <memory>

#include "base/json.hpp"
#include "base/runtime.hpp"

namespace vexo {

class Dictation;

// The paste itself, on the finish runtime (`Dictation::paste_last` starts it).
Task<void> paste_last_task(std::shared_ptr<Dictation> pipeline, bool from_tray);

// Page-command bodies: `dictation_paste_last` answers null, `dictation_cancel_writing` whether it
// acted, `dictation_clear_history` null once the history and the chip's window are forgotten.
Json dictation_paste_last(Dictation& pipeline);
Json dictation_cancel_writing(Dictation& pipeline);
Json dictation_clear_history(Dictation& pipeline);

}  // namespace vexo
