// Compiled by the `parts_needed/*` tests, never linked. Each case makes one part as the program's
// assembly does, from the parts it needs; with LEAVE_OUT it leaves one of them out, and then it
// must not compile.
#include <memory>

#include "app/setup.hpp"
#include "base/needed.hpp"
#include "dictation/dictation.hpp"
#include "shared/follow_ups.hpp"
#include "surfaces/fx.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/pill_seam.hpp"
#include "surfaces/rest.hpp"
#include "surfaces/tray.hpp"
#include "surfaces/tray_commands.hpp"
#include "surfaces/tray_window.hpp"

#ifdef LEAVE_OUT
#define GIVEN(...)
#else
#define GIVEN(...) __VA_ARGS__
#endif

namespace vexo::surfaces {

void make_part(AppHandle& app, const platform::Platform& facilities, std::shared_ptr<DictationFlags> flags,
               std::shared_ptr<Pill> pill, std::shared_ptr<TrayPanel> panel, std::shared_ptr<Dictation> pipeline,
               std::shared_ptr<FollowUps> follow_ups) {
#if defined(TRAY_ICON)  // the icon without the panel whose "opened" it answers
    (void)flags, (void)facilities, (void)pipeline;
    TrayIcon icon(app, {GIVEN(.panel = panel, ).pill = pill, .follow_ups = follow_ups});
#elif defined(TRAY_COMMANDS)  // the panel's commands without the pill whose ports reach the panel
    (void)app, (void)flags, (void)facilities, (void)pipeline, (void)follow_ups, (void)pill;
    TrayTasks tasks({.panel = panel GIVEN(, .pill = pill)});
#elif defined(OVERLAY)  // the words at the caret without the pill they follow
    (void)panel, (void)pipeline, (void)follow_ups, (void)pill;
    auto overlay = Overlay::create({.app = app, GIVEN(.pill = pill, ).dictation_flags = flags, .facilities = facilities});
#elif defined(RESTING_PILL)  // the resting pill without the pill it rests in
    (void)flags, (void)facilities, (void)panel, (void)pipeline, (void)follow_ups, (void)pill;
    auto rest = RestingPill::create({.app = app GIVEN(, .pill = pill)});
#elif defined(PILL_ON_PIPELINE)  // the pill joined to no pipeline
    (void)flags, (void)facilities, (void)panel, (void)follow_ups, (void)pipeline;
    PillOnPipeline joined(app, pill GIVEN(, pipeline));
#elif defined(SETUP)  // set-up without the call that keeps the tray icon it made
    (void)app, (void)flags, (void)facilities, (void)panel, (void)follow_ups, (void)pipeline, (void)pill;
    const auto nothing = [](auto&&...) {};
    const auto made = [](auto&&...) -> Result<void> { return {}; };
    const auto no = [](auto&&...) { return false; };
    SetupPorts parts{
        .load_prefs = nothing,
        .load_stats = nothing,
        .register_pending_sign_in = nothing,
        .start_update_loop = nothing,
        .on_deep_link = nothing,
        .make_tray_panel = made,
        .build_tray_menu = [](AppHandle&) -> Result<std::vector<platform::TrayMenuItem>> { return {}; },
        .tray_icon_image = [](AppHandle&) -> std::optional<platform::RgbaImage> { return std::nullopt; },
        GIVEN(.tray_made = nothing, )
        .start_network_watcher = made,
        .start_offline_watcher = nothing,
        .make_pill_window = nothing,
        .is_signed_in = no,
        .warm_live = nothing,
        .start_live_keeper = nothing,
        .start_front_watch = nothing,
        .start_assist = nothing,
        .start_hotkeys = made,
        .open_settings = nothing,
        .open_settings_by_itself = nothing,
        .show_tray_panel = nothing,
        .request_quit = nothing,
        .start_sign_in = nothing,
        .toggle_hands_free = nothing,
        .paste_last_from_tray = nothing,
        .send_saved_clips = nothing,
    };
#else
#error "no case chosen"
#endif
}

}  // namespace vexo::surfaces
