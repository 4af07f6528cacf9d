#pragma once
// The surfaces' page commands: the pill and the overlay, the settings page, the tray panel.
#include <functional>
#include <memory>
#include <vector>

#include "account/command_rows.hpp"  // OriginsPort
#include "shared/page_command.hpp"

namespace vexo {
struct UpdateApp;
class Account;
}

namespace vexo::surfaces {

// The updater behind "Check for updates", looked up at each call; none: the command answers
// `not_available_text`.
using UpdatePort = std::function<std::shared_ptr<UpdateApp>()>;

std::vector<CommandRow> pill_command_rows();
// The account side behind the account view, looked up at each call; none: the command answers
// `not_available_text`.
using AccountPort = std::function<std::shared_ptr<Account>()>;

std::vector<CommandRow> settings_command_rows(OriginsPort origins, UpdatePort update, AccountPort account);
std::vector<CommandRow> tray_command_rows();

}  // namespace vexo::surfaces
