#pragma once
// The tray panel's page commands that run as tasks on the async runtime (`tray_size` is a plain
// main-thread body in tray_window), and the jobs they start there: the account refresh, sending
// the saved clips and the upgrade.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/needed.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"

namespace vexo::surfaces {

class Pill;
class TrayPanel;

// What the jobs reach in the account part of the program, and the runtime they run on.
struct TrayTaskPorts {
    // The runtime the tray's jobs run on when they are asked for outside a task (the tray menu,
    // the pill's "upgrade"); it must outlive every job started on it.
    Executor executor;
    std::function<Task<void>()> refresh_account;  // the account view without `fresh`, answer dropped
    std::function<Task<void>()> upgrade;          // the plan's upgrade from the pill or the panel
    std::function<Task<void>()> send_saved;       // a sending run of the kept clips, as asked for
    std::function<void(std::string section)> open_settings = {};  // the settings window at a section
    std::function<void()> start_sign_in = {};     // the browser sign-in (the account side's)
    Needed<TrayPanel> panel;  // the panel the commands act on
    // The pill whose ports reach the panel: filled as the commands are made (open the panel, the
    // upgrade, turning the resting pill off, the settings window and the sign-in given here).
    Needed<Pill> pill;
};

// The tray panel's commands and the jobs they start. The jobs and the pill's ports filled when it
// is made reach this object: it must outlive the runtime's work and the pill's use of those ports.
class TrayTasks {
public:
    explicit TrayTasks(TrayTaskPorts ports);
    TrayTasks(const TrayTasks&) = delete;
    TrayTasks& operator=(const TrayTasks&) = delete;

    // Answers the `TrayState`; while signed in without a cached `words` value it also starts the
    // account refresh on the caller's runtime (not awaited).
    Task<Json> tray_state(platform::AppHandle& app);
    // Acts only for the panel's own page; answers null either way.
    Task<Json> tray_action(platform::AppHandle& app, std::string window_label, std::string what);

    // Asks for the account view (a current cached one serves), then redraws an open panel.
    Task<void> refresh_tray_account(platform::AppHandle& app);
    // Each starts its job on `executor` and returns at once.
    void send_saved_from_tray(Executor executor);
    void start_upgrade(Executor executor);

    // Names of the jobs and reaches nobody handed in.
    std::vector<std::string> missing_tray_task_ports() const;

private:
    // Fills the pill's ports onto the panel, the upgrade and the sign-in it was given.
    void fill_pill_ports();
    void open_settings(std::string section);
    Task<void> upgrade_task();
    Task<void> send_saved_task();

    TrayTaskPorts ports_;
};

}  // namespace vexo::surfaces
