#pragma once
// The account area's page commands: the dictation history, the plans and the statistics.
#include <functional>
#include <memory>
#include <vector>

#include "account/plan.hpp"
#include "shared/page_command.hpp"

namespace vexo {

class DictationHistory;
class Stats;

// Where the account's commands reach the service and the site, looked up at each call.
using OriginsPort = std::function<PlanOrigins()>;
// The program's history and statistics, looked up at each call; none: the command answers
// `not_available_text`.
using HistoryPort = std::function<std::shared_ptr<DictationHistory>()>;
using StatsPort = std::function<std::shared_ptr<Stats>()>;

std::vector<CommandRow> history_command_rows(HistoryPort history);
std::vector<CommandRow> plan_command_rows(OriginsPort origins);
std::vector<CommandRow> stats_command_rows(StatsPort stats);

}  // namespace vexo
