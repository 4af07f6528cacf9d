#pragma once
// The settings page's preview of the pill (`pill_preview`). The pill's own page commands,
// `dictation_action` and `dictation_hit`, are `Pill::action` and `Pill::hit`.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "surfaces/pill.hpp"

namespace vexo::surfaces {

// The level script of preview frame n (0..19).
std::string preview_level_script(int frame);

using PreviewSleep = std::function<Task<void>(std::chrono::milliseconds)>;
struct PillPreviewPorts {
    PreviewSleep sleep;  // how the preview waits; none: the async runtime's timer
    std::shared_ptr<Pill> pill = nullptr;  // the pill it shows
};

// The settings page's preview of the pill.
class PillPreview {
public:
    explicit PillPreview(PillPreviewPorts ports);

    // Kinds "position", "sound", "words" and "motion"; any other is refused with "Nothing to
    // preview.". The pill is shown from `runtime`'s blocking pool.
    Task<Result<void>> pill_preview(Runtime& runtime, AppHandle& app, std::string kind);

private:
    Task<void> pause(std::chrono::milliseconds ms);

    PillPreviewPorts ports_;
};

}  // namespace vexo::surfaces
