#pragma once
// What the pill reaches in other parts of the program: the hold, the resting pill, the overlay,
// the tray, sign-in and the once-only notices. Each part made around the pill fills its functions
// on the pill as it is made (`Pill::install_ports`); a call to a port nobody filled logs its name
// once and does nothing, and `Pill::missing_ports` lets the assembly's test check that every one is
// filled.
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hotkeys/ports.hpp"
#include "platform/shell.hpp"
#include "surfaces/pill.hpp"

namespace vexo::surfaces {

struct PillPorts {
    // The hold.
    std::function<void(AppHandle&, hotkeys::StopHow how)> stop_dictation;
    std::function<void(AppHandle&)> start_hands_free;  // marks the start hands-free, then starts
    std::function<void(AppHandle&)> toggle_hands_free;
    std::function<bool()> cancel_writing;
    // The overlay.
    std::function<void(AppHandle&)> dismiss_ghost;
    // A hold took the pill: the overlay follows it (its caret search, its flight origin).
    std::function<void(AppHandle&, std::optional<WindowHandle> target, const PillPlacement&, std::uint64_t hold)>
        claim_overlay;
    std::function<void(AppHandle&, const PillPlacement&, double scale, std::uint64_t preview)> start_ghost_preview;
    // The live words of a hold at the caret (the pipeline's, through the pill's seam).
    std::function<void(AppHandle&, const std::string& text, bool polished)> show_ghost_words;
    // The resting pill.
    std::function<void(AppHandle&)> refresh_resting_pill;
    std::function<bool()> resting_pill_wanted;
    std::function<std::string()> rest_reason;
    std::function<void(AppHandle&, bool open)> set_rest_open;
    std::function<std::optional<platform::Rect>(Window&)> resting_pill_anchor;
    std::function<void(AppHandle&)> turn_off_resting_pill;
    // The tray panel, the plan and sign-in.
    std::function<void(AppHandle&, platform::Rect at, bool from_pill)> show_tray_panel;
    std::function<void(AppHandle&)> start_upgrade;
    std::function<void(AppHandle&)> start_sign_in;
    std::function<void(std::string_view key, std::string_view title, std::string_view body)> notify_once;
    // The settings window, at a section.
    std::function<void(AppHandle&, const std::string& section)> open_settings;
};

// Where a pill keeps its ports and the names it already said were missing.
struct PillPortsSlot {
    std::mutex lock;
    PillPorts ports;
    std::set<std::string, std::less<>> noted;
};

}  // namespace vexo::surfaces
