// The program's page commands: every area's rows, in the order of the pages' areas, given the
// ports the router was joined with (looked up at each call).
#include "account/command_rows.hpp"
#include "app/router.hpp"
#include "dictation/command_rows.hpp"
#include "hotkeys/command_rows.hpp"
#include "shared/helpers.hpp"
#include "surfaces/command_rows.hpp"

namespace vexo {

std::vector<CommandRow> program_command_rows(std::function<RouterPorts()> ports) {
    const OriginsPort origins = [ports] {
        auto joined = ports();
        // Without the assembly's origins there is no browser: opening a page says so.
        return joined.origins ? joined.origins() : PlanOrigins{api_origin(), site_origin()};
    };
    const hotkeys::EnginePort engine = [ports]() -> std::shared_ptr<hotkeys::Hotkeys> {
        auto joined = ports();
        return joined.hotkeys ? joined.hotkeys() : nullptr;
    };
    const surfaces::UpdatePort update = [ports] { return ports().update; };
    const surfaces::AccountPort account = [ports] { return ports().account; };
    const surfaces::SettingsWindowPort settings = [ports] { return ports().settings_window; };
    const surfaces::TrayTasksPort tray = [ports] { return ports().tray_tasks; };
    const surfaces::PillPreviewPort preview = [ports] { return ports().pill_preview; };
    const surfaces::PillPort pill = [ports] { return ports().pill; };
    const surfaces::TrayPanelPort panel = [ports] { return ports().tray_panel; };
    const surfaces::SettingsSavePort save = [ports] { return ports().settings_save; };
    const PipelinePort pipeline = [ports] { return ports().dictation; };
    const HistoryPort history = [ports] { return ports().history; };
    const StatsPort stats = [ports] { return ports().stats; };

    const std::function<platform::Audio*()> microphones = [ports] { return ports().microphones; };
    const surfaces::SettingsCommandPorts settings_ports{origins, settings, save, account, history, microphones};
    std::vector<CommandRow> rows;
    // The pill, dictation, history and keys; the settings page's state, the plan, the rest of the
    // settings page, the statistics; the tray; and last the update check.
    for (auto group : {surfaces::pill_command_rows(pill, preview), dictation_command_rows(pipeline),
                       history_command_rows(history), hotkeys::command_rows(engine),
                       surfaces::settings_state_rows(settings_ports), plan_command_rows(origins),
                       surfaces::settings_account_rows(origins, account, pipeline), stats_command_rows(stats),
                       surfaces::tray_command_rows(tray, panel), surfaces::update_command_rows(update)})
        rows.insert(rows.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    return rows;
}

}  // namespace vexo
