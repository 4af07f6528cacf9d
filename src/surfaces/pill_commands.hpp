#pragma once
// The bodies of the pill's page commands. The router hands each the calling window's label;
// `dictation_action` and `dictation_hit` act only for the pill's own page and answer success
// either way; `pill_preview` (the settings page's) shows a short preview of the pill.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "surfaces/pill.hpp"

namespace vexo::surfaces {

// `drawn_at_ms`: with "painted", when the page drew the bar by its own clock (milliseconds of the
// wall clock).
void dictation_action(AppHandle& app, std::string_view window_label, std::string_view action,
                      std::optional<double> drawn_at_ms = std::nullopt);
// The app must outlive the hit watcher this may start (it ends when the list empties or the
// window goes).
void dictation_hit(AppHandle& app, std::string_view window_label, std::vector<HitRect> rects);
// The level script of preview frame n (0..19).
std::string preview_level_script(int frame);

using PreviewSleep = std::function<Task<void>(std::chrono::milliseconds)>;
struct PillPreviewPorts {
    PreviewSleep sleep;  // how the preview waits; none: the async runtime's timer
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
