#pragma once
// The set-up step: what the window shell runs once on the main thread before its event loop. It
// loads the files, makes the tray, starts the program's threads and tasks, makes the hidden
// windows, starts the hotkey engine, turns on start at login on the first run and logs the ready
// line. It reaches every subsystem through `SetupPorts`, so tests run the real order over
// stand-ins; `program_setup_parts` (app/program.hpp) gives the program's own.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/needed.hpp"
#include "base/result.hpp"
#include "platform/shell.hpp"

namespace vexo {

inline constexpr std::string_view tray_icon_id = "vexo-dictation";
inline constexpr std::string_view tray_tooltip = "Vorlo";

// Each member is a call set-up cannot do without: a `SetupPorts` with one left out does not build.
struct SetupPorts {
    using App = platform::AppHandle;
    using Path = std::optional<std::filesystem::path>;

    // Files: each reader installs defaults when its file is missing or unreadable.
    NeededCall<void(Path settings_json)> load_prefs;
    NeededCall<void(Path stats_json)> load_stats;
    // The empty slot for an outstanding browser sign-in.
    NeededCall<void(App&)> register_pending_sign_in;
    // The update loop with the delays of the mode (3 s and 10 s in update-test mode).
    NeededCall<void(App&, bool update_test)> start_update_loop;
    // The shell's link event: each event's URL text.
    NeededCall<void(App&, const std::string& payload)> on_deep_link;

    // The hidden tray panel window, with its own window-event handler.
    NeededCall<Result<void>(App&)> make_tray_panel;
    NeededCall<Result<std::vector<platform::TrayMenuItem>>(App&)> build_tray_menu;
    // The tray image for the taskbar's theme; none when there is none.
    NeededCall<std::optional<platform::RgbaImage>(App&)> tray_icon_image;
    // The icon once made: the tray's refresh rebuilds it.
    NeededCall<void(std::shared_ptr<platform::Tray>)> tray_made;

    // Threads: an error here ends the program.
    NeededCall<Result<void>()> start_network_watcher;
    NeededCall<void()> start_offline_watcher;
    NeededCall<void(App&)> make_pill_window;
    NeededCall<bool()> is_signed_in;
    NeededCall<void()> warm_live;
    NeededCall<void()> start_live_keeper;
    // Puts the handle into the front-window watcher's slot and, when that was the first put,
    // starts its thread. Failures are ignored.
    NeededCall<void(App&)> start_front_watch;
    // The task context, the first configuration fetch and the assist tick.
    NeededCall<void(App&)> start_assist;
    // The hotkey engine with its bindings file; an error (a thread that cannot start) is fatal.
    NeededCall<Result<void>(App&, Path hotkeys_json)> start_hotkeys;
    NeededCall<void(App&, std::string_view section)> open_settings;
    // The start's settings window, which the program opens without the person asking.
    NeededCall<void(App&, std::string_view section)> open_settings_by_itself;

    // What the tray's handlers call.
    NeededCall<void(App&, platform::Rect icon)> show_tray_panel;
    NeededCall<void(App&)> request_quit;
    NeededCall<void(App&)> start_sign_in;
    NeededCall<void()> toggle_hands_free;
    NeededCall<void()> paste_last_from_tray;
    NeededCall<void()> send_saved_clips;
};

// What set-up made: whether the tray panel window exists (else the icon carries the system's menu).
struct SetupDone {
    bool tray_panel_made = false;
};

// Runs set-up in its order; never fails as a whole (a thread that cannot start ends the program).
SetupDone setup_app(platform::AppHandle& app, bool update_test, bool at_login, const SetupPorts& parts);

// The tray icon's handler: acts on button releases only. `panel_made` tells whether the tray panel
// window exists (else the native menu is attached and only a left release does something here).
void on_tray_icon_click(platform::AppHandle& app, const platform::TrayClick& click, bool panel_made,
                        const SetupPorts& parts);
// The tray menu's handler, by exact item id; other ids do nothing.
void on_tray_menu(platform::AppHandle& app, std::string_view id, const SetupPorts& parts);

}  // namespace vexo
