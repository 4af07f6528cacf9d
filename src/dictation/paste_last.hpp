#pragma once
// Paste-last types the newest kept dictation again into the application in front (by its chord,
// from the tray or from the pill's Paste chip); cancel writing stops a finished hold's words
// before they are typed.
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "hotkeys/ports.hpp"

namespace vexo {

// The paste-last chord's shortcut handler (press and release).
void on_paste_last_key(hotkeys::KeyChange change);
// Logs and starts the paste on the finish runtime; returns at once. `from_tray` brings a window
// back to the front first.
void paste_last(bool from_tray);
Task<void> paste_last_task(bool from_tray);
// Stops the words of the finished hold that are still on their way; false when there are none
// (or a hold records).
bool cancel_writing();

// Page-command bodies: `dictation_paste_last` answers null, `dictation_cancel_writing` whether it
// acted, `dictation_clear_history` null once the history and the chip's window are forgotten.
Json dictation_paste_last();
Json dictation_cancel_writing();
Json dictation_clear_history();

}  // namespace vexo
