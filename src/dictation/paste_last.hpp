#pragma once
// Paste-last types the newest kept dictation again into the application in front (by its chord,
// from the tray or from the pill's Paste chip); cancel writing stops a finished hold's words
// before they are typed.
#include <functional>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "dictation/finish.hpp"

namespace vexo {

// What the paste is given of the finish: its ports (the newest kept words, the desktop,
// the delivery) and waits, whether a hold records, the pill's note and notice, and the paste
// chip's slot.
struct PasteLastPorts {
    FinishPorts finish;
    FinishTimings timings;
    std::function<bool()> recording;
    std::function<void(const std::string& text, bool ok)> show_note;
    std::function<void(const NoticeKind& kind)> show_notice;
    std::function<KeptTarget()> take_kept_target;
    std::function<void(const std::string& reason, std::optional<TargetWindow> target)> offer_paste_chip;
};

// Who asked for the paste: its keys (the words go to the window in front), or the tray (the
// chip's kept window, else the first suitable one, is brought back to the front first).
enum class PasteFrom { Keys, Tray };

// The paste itself, on the finish runtime (`FinishPipeline::paste_last` starts it).
Task<void> paste_last_task(PasteLastPorts pipeline, PasteFrom from);

}  // namespace vexo
