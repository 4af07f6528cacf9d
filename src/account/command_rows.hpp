#pragma once
// The account area's page commands: the dictation history, the plans and the statistics.
#include <functional>
#include <vector>

#include "account/plan.hpp"
#include "shared/page_command.hpp"

namespace vexo {

// Where the account's commands reach the service and the site, looked up at each call.
using OriginsPort = std::function<PlanOrigins()>;

std::vector<CommandRow> history_command_rows();
std::vector<CommandRow> account_command_rows(OriginsPort origins);

}  // namespace vexo
