// The program's page commands: every area's rows, in the order of the pages' areas, given the
// parts the router was joined with (looked up at each call).
#include "account/command_rows.hpp"
#include "app/router.hpp"
#include "dictation/command_rows.hpp"
#include "hotkeys/command_rows.hpp"
#include "surfaces/command_rows.hpp"

namespace vexo {

std::vector<CommandRow> program_command_rows() {
    const OriginsPort origins = [] {
        auto parts = router_parts();
        return parts.origins ? parts.origins() : current_plan_origins();
    };
    const hotkeys::EnginePort engine = []() -> hotkeys::Hotkeys* {
        auto parts = router_parts();
        return parts.hotkeys ? parts.hotkeys() : nullptr;
    };
    const surfaces::UpdatePort update = [] { return router_parts().update; };
    const surfaces::AccountPort account = [] { return router_parts().account; };
    const surfaces::SettingsWindowPort settings = [] { return router_parts().settings_window; };
    const surfaces::TrayTasksPort tray = [] { return router_parts().tray_tasks; };
    const surfaces::PillPreviewPort preview = [] { return router_parts().pill_preview; };
    const surfaces::PillPort pill = [] { return router_parts().pill; };
    const surfaces::TrayPanelPort panel = [] { return router_parts().tray_panel; };
    const surfaces::SettingsSavePort save = [] { return router_parts().settings_save; };
    const PipelinePort pipeline = [] { return router_parts().dictation; };

    std::vector<CommandRow> rows;
    for (auto group : {surfaces::pill_command_rows(pill, preview), dictation_command_rows(pipeline), history_command_rows(),
                       hotkeys::command_rows(engine), surfaces::settings_command_rows({origins, update, settings, save, account}),
                       account_command_rows(origins), surfaces::tray_command_rows(tray, panel)})
        rows.insert(rows.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    return rows;
}

}  // namespace vexo
