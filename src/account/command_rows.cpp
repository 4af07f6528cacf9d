#include "base/gcc12_coroutines.hpp"

#include "account/command_rows.hpp"

#include "account/dictation_history.hpp"
#include "account/stats.hpp"

namespace vexo {
namespace {

Result<Json> done() { return Json(nullptr); }

// ---------------------------------------------------------------------------------------------
// The dictation history.

Result<Json> history_clear_body(const RoutedCall&) {
    clear_history();
    return done();
}

Task<Result<Json>> history_delete_body(RoutedCall c) {
    auto at = c.args().unsigned_integer("at");
    if (!at) co_return fail(at.error());
    co_return co_await c.runtime->run_blocking([at = *at] { return history_delete(at); });
}

Task<Result<Json>> history_page_body(RoutedCall c) {
    const auto args = c.args();
    auto before = args.optional_unsigned("before");
    if (!before) co_return fail(before.error());
    auto limit = args.optional_unsigned("limit");
    if (!limit) co_return fail(limit.error());
    auto query = args.optional_text("query");
    if (!query) co_return fail(query.error());
    co_return co_await c.runtime->run_blocking([before = *before, limit = *limit, query = *query] {
        return history_page(before, limit, query ? std::optional<std::string_view>(*query) : std::nullopt);
    });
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

Task<Result<Json>> stats_get_body(RoutedCall) { co_return stats_view_json(stats_view()); }

}  // namespace

std::vector<CommandRow> history_command_rows() {
    return {
        {"history_clear", &history_clear_body},
        {"settings_clear_history", &history_clear_body},
        {"history_delete", &history_delete_body},
        {"history_page", &history_page_body},
    };
}

std::vector<CommandRow> account_command_rows(OriginsPort origins) {
    return {
        {"plan_checkout", AsyncBody([origins](RoutedCall c) { return plan_checkout_body(std::move(c), origins); })},
        {"plan_portal", AsyncBody([origins](RoutedCall c) { return plan_portal_body(std::move(c), origins); })},
        {"stats_get", &stats_get_body},
    };
}

}  // namespace vexo
