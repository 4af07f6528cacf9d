#pragma once
// The surfaces' page commands: the pill and the overlay, the settings page, the tray panel.
#include <functional>
#include <memory>
#include <vector>

#include "account/command_rows.hpp"  // OriginsPort, HistoryPort
#include "dictation/command_rows.hpp"  // PipelinePort
#include "platform/audio.hpp"
#include "shared/page_command.hpp"

namespace vexo {
struct UpdateApp;
class Account;
}

namespace vexo::surfaces {

// The updater behind "Check for updates", looked up at each call; none: the command answers
// `not_available_text`.
using UpdatePort = std::function<std::shared_ptr<UpdateApp>()>;
class PillPreview;
// The pill's preview behind `pill_preview`, looked up at each call; none: the command answers
// `not_available_text`.
using PillPreviewPort = std::function<PillPreview*()>;
class SettingsSave;
// The saving of the preferences behind `settings_set`, looked up at each call; none: the command
// answers `not_available_text`.
using SettingsSavePort = std::function<SettingsSave*()>;
class SettingsWindow;
// The settings window behind `settings_page_dark` and `settings_ready`, looked up at each call;
// none: the commands answer `not_available_text`.
using SettingsWindowPort = std::function<SettingsWindow*()>;
class TrayTasks;
// The tray panel's commands behind `tray_state` and `tray_action`, looked up at each call; none:
// those commands answer `not_available_text`.
using TrayTasksPort = std::function<TrayTasks*()>;

class Pill;
// The pill behind `dictation_action` and `dictation_hit`, looked up at each call; none: those
// commands answer `not_available_text`.
using PillPort = std::function<std::shared_ptr<Pill>()>;
class TrayPanel;
// The tray panel behind `tray_size`, looked up at each call; none: the command answers
// `not_available_text`.
using TrayPanelPort = std::function<std::shared_ptr<TrayPanel>()>;

std::vector<CommandRow> pill_command_rows(PillPort pill, PillPreviewPort preview);
// The account side behind the account view, looked up at each call; none: the command answers
// `not_available_text`.
using AccountPort = std::function<std::shared_ptr<Account>()>;

struct SettingsCommandPorts {
    OriginsPort origins;
    SettingsWindowPort window;
    SettingsSavePort save;
    AccountPort account;
    // The history whose kept count `settings_state` gives.
    HistoryPort history;
    // The microphones `settings_state` lists; none: an empty list.
    std::function<platform::Audio*()> microphones;
};
// The settings page's rows, in two runs: its state, account, saving and theme; then the word
// settings, start at login, sign-in and -out, links and copying.
std::vector<CommandRow> settings_state_rows(SettingsCommandPorts ports);
// `pipeline`: whose private clipboard takes the page's "copy"; none: `not_available_text`.
std::vector<CommandRow> settings_account_rows(OriginsPort origins, AccountPort account, PipelinePort pipeline);
// "Check for updates".
std::vector<CommandRow> update_command_rows(UpdatePort update);
std::vector<CommandRow> tray_command_rows(TrayTasksPort tasks, TrayPanelPort panel);

}  // namespace vexo::surfaces
