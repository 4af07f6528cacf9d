/*
 * Builds the account area's command tables, each row pairing a command name with a synchronous or
 * asynchronous body. The history and statistics objects and the plan origins are fetched through
 * their ports on every call, not when the table is built, so a row uses whatever the port gives at
 * that moment. The history delete and page bodies run on the runtime's blocking pool and capture
 * the shared_ptr, which keeps the object alive until the job finishes.
 */
#include "base/gcc12_coroutines.hpp"

#include "account/command_rows.hpp"

#include "account/dictation_history.hpp"
#include "account/stats.hpp"

namespace vexo {
namespace {

// The success answer of a command that has nothing to report: JSON null.
Result<Json> done() { return Json(nullptr); }

// Wraps a ready result in a Task, so a lambda that is not itself a coroutine but must return a
// Task can answer at once, as with_object does when the port gives no object.
Task<Result<Json>> answer_task(Result<Json> answer) { co_return answer; }

// ---------------------------------------------------------------------------------------------
// The dictation history.

Result<Json> history_clear_body(const RoutedCall&, DictationHistory& history) {
    history.clear_history();
    return done();
}

Task<Result<Json>> history_delete_body(RoutedCall c, std::shared_ptr<DictationHistory> history) {
    // A missing or non-unsigned "at" fails the command before any work is queued.
    auto at = c.args().unsigned_integer("at");
    if (!at) co_return fail(at.error());
    // Named, not a temporary, in the co_await (g++ 12 destroys some of those twice).
    auto job = c.runtime->run_blocking([history, at = *at] { return history->history_delete(at); });
    co_return co_await std::move(job);
}

Task<Result<Json>> history_page_body(RoutedCall c, std::shared_ptr<DictationHistory> history) {
    const auto args = c.args();
    auto before = args.optional_unsigned("before");
    if (!before) co_return fail(before.error());
    auto limit = args.optional_unsigned("limit");
    if (!limit) co_return fail(limit.error());
    auto query = args.optional_text("query");
    if (!query) co_return fail(query.error());
    // The query string is captured by value, so the string_view handed to history_page points into
    // the lambda's own copy and stays valid while it runs.
    auto job = c.runtime->run_blocking([history, before = *before, limit = *limit, query = *query] {
        return history->history_page(before, limit, query ? std::optional<std::string_view>(*query) : std::nullopt);
    });
    co_return co_await std::move(job);
}

// ---------------------------------------------------------------------------------------------
// Plans and statistics.

Task<Result<Json>> plan_checkout_body(RoutedCall c, OriginsPort origins) {
    auto plan = c.args().text("plan");
    if (!plan) co_return fail(plan.error());
    auto task = plan_checkout(std::move(*plan), origins());
    co_return co_await std::move(task);
}

Task<Result<Json>> plan_portal_body(RoutedCall, OriginsPort origins) {
    auto task = plan_portal(origins());
    co_return co_await std::move(task);
}

// Answers inline: unlike the history bodies it does not go through run_blocking.
Task<Result<Json>> stats_get_body(RoutedCall, std::shared_ptr<Stats> stats) { co_return stats->stats_get(); }

// An asynchronous body run with the object the port gives at the time of the call.
template <typename Object>
AsyncBody with_object(std::function<std::shared_ptr<Object>()> port,
                      Task<Result<Json>> (*body)(RoutedCall, std::shared_ptr<Object>)) {
    return [port, body](RoutedCall c) -> Task<Result<Json>> {
        // When reach fails, its error becomes the command's answer and body is never called.
        auto object = reach(port);
        if (!object) return answer_task(fail(object.error()));
        return body(std::move(c), std::move(*object));
    };
}

}  // namespace

std::vector<CommandRow> history_command_rows(HistoryPort history) {
    // One body serves both names below; `**kept` unwraps the Result and then the shared_ptr.
    const SyncBody clear = [history](const RoutedCall& c) -> Result<Json> {
        auto kept = reach(history);
        if (!kept) return fail(kept.error());
        return history_clear_body(c, **kept);
    };
    return {
        {"history_clear", clear},
        {"settings_clear_history", clear},
        {"history_delete", with_object(history, &history_delete_body)},
        {"history_page", with_object(history, &history_page_body)},
    };
}

std::vector<CommandRow> plan_command_rows(OriginsPort origins) {
    return {
        {"plan_checkout", AsyncBody([origins](RoutedCall c) { return plan_checkout_body(std::move(c), origins); })},
        {"plan_portal", AsyncBody([origins](RoutedCall c) { return plan_portal_body(std::move(c), origins); })},
    };
}

std::vector<CommandRow> stats_command_rows(StatsPort stats) { return {{"stats_get", with_object(stats, &stats_get_body)}}; }

}  // namespace vexo
