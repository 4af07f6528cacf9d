#include "base/gcc12_coroutines.hpp"

// The program's page commands, one row each, grouped by the area whose pages call them. A body
// reads its arguments first (a mistyped call is refused before anything runs), then runs.
#include "account/account_view.hpp"
#include "account/dictation_history.hpp"
#include "account/sign_in.hpp"
#include "account/stats.hpp"
#include "account/update.hpp"
#include "app/helpers.hpp"
#include "app/router.hpp"
#include "dictation/paste_last.hpp"
#include "dictation/private_clip.hpp"
#include "hotkeys/service.hpp"
#include "surfaces/pill_commands.hpp"
#include "surfaces/settings_commands.hpp"
#include "surfaces/settings_window.hpp"
#include "surfaces/tray_commands.hpp"
#include "surfaces/tray_window.hpp"

namespace vexo {
namespace {

Result<Json> not_available() { return fail(std::string(not_available_text)); }

Result<Json> done() { return Json(nullptr); }

// ---------------------------------------------------------------------------------------------
// The pill and the overlay.

Task<Result<Json>> dictation_action_body(RoutedCall c) {
    auto action = c.args().text("action");
    if (!action) co_return fail(action.error());
    // "painted" carries when the page drew the bar, by the page's clock.
    auto drawn_at = c.args().optional_number("at");
    if (!drawn_at) co_return fail(drawn_at.error());
    surfaces::dictation_action(*c.app, c.call.window_label, *action, *drawn_at);
    co_return Json(nullptr);
}

Task<Result<Json>> dictation_hit_body(RoutedCall c) {
    auto rects = c.args().rectangles("rects");
    if (!rects) co_return fail(rects.error());
    surfaces::dictation_hit(*c.app, c.call.window_label, std::move(*rects));
    co_return Json(nullptr);
}

Task<Result<Json>> pill_preview_body(RoutedCall c) {
    auto kind = c.args().text("kind");
    if (!kind) co_return fail(kind.error());
    auto shown = co_await surfaces::pill_preview(*c.parts.runtime, *c.app, *kind);
    if (!shown) co_return fail(shown.error());
    co_return Json(nullptr);
}

std::vector<CommandRow> pill_rows() {
    return {
        {"dictation_action", &dictation_action_body},
        {"pill_preview", &pill_preview_body},
        {"dictation_hit", &dictation_hit_body},
    };
}

// ---------------------------------------------------------------------------------------------
// Dictation and its history.

Result<Json> dictation_paste_last_body(const RoutedCall&) { return dictation_paste_last(); }
Result<Json> dictation_cancel_writing_body(const RoutedCall&) { return dictation_cancel_writing(); }
Result<Json> dictation_clear_history_body(const RoutedCall&) { return dictation_clear_history(); }

std::vector<CommandRow> dictation_rows() {
    return {
        {"dictation_paste_last", &dictation_paste_last_body},
        {"dictation_cancel_writing", &dictation_cancel_writing_body},
        {"dictation_clear_history", &dictation_clear_history_body},
    };
}

Result<Json> history_clear_body(const RoutedCall&) {
    clear_history();
    return done();
}

Task<Result<Json>> history_delete_body(RoutedCall c) {
    auto at = c.args().unsigned_integer("at");
    if (!at) co_return fail(at.error());
    co_return co_await c.parts.runtime->run_blocking([at = *at] { return history_delete(at); });
}

Task<Result<Json>> history_page_body(RoutedCall c) {
    const auto args = c.args();
    auto before = args.optional_unsigned("before");
    if (!before) co_return fail(before.error());
    auto limit = args.optional_unsigned("limit");
    if (!limit) co_return fail(limit.error());
    auto query = args.optional_text("query");
    if (!query) co_return fail(query.error());
    co_return co_await c.parts.runtime->run_blocking([before = *before, limit = *limit, query = *query] {
        return history_page(before, limit, query ? std::optional<std::string_view>(*query) : std::nullopt);
    });
}

std::vector<CommandRow> history_rows() {
    return {
        {"history_clear", &history_clear_body},
        {"settings_clear_history", &history_clear_body},
        {"history_delete", &history_delete_body},
        {"history_page", &history_page_body},
    };
}

// ---------------------------------------------------------------------------------------------
// The keys section of the settings page. The engine is looked up first and the arguments read
// before it is needed, so a mistyped call is refused even without an engine.

hotkeys::Hotkeys* engine(const RoutedCall& c) { return c.parts.hotkeys ? c.parts.hotkeys() : nullptr; }

Task<Result<Json>> hotkeys_view_body(RoutedCall c) {
    auto* keys = engine(c);
    if (!keys) co_return not_available();
    co_return keys->hotkeys_view();
}

Task<Result<Json>> hotkeys_check_body(RoutedCall c) {
    auto* keys = engine(c);
    const auto args = c.args();
    auto action = args.text("action");
    if (!action) co_return fail(action.error());
    auto chord = args.text("chord");
    if (!chord) co_return fail(chord.error());
    if (!keys) co_return not_available();
    co_return keys->hotkeys_check(*action, *chord);
}

Task<Result<Json>> hotkeys_set_body(RoutedCall c) {
    auto* keys = engine(c);
    const auto args = c.args();
    auto action = args.text("action");
    if (!action) co_return fail(action.error());
    auto chord = args.text("chord");
    if (!chord) co_return fail(chord.error());
    if (!keys) co_return not_available();
    co_return keys->hotkeys_set(*action, *chord);
}

Task<Result<Json>> hotkeys_reset_body(RoutedCall c) {
    auto* keys = engine(c);
    auto action = c.args().text("action");
    if (!action) co_return fail(action.error());
    if (!keys) co_return not_available();
    co_return keys->hotkeys_reset(*action);
}

Task<Result<Json>> hotkeys_record_body(RoutedCall c) {
    auto* keys = engine(c);
    const auto args = c.args();
    auto on = args.boolean("on");
    if (!on) co_return fail(on.error());
    auto action = args.optional_text("action");
    if (!action) co_return fail(action.error());
    if (!keys) co_return not_available();
    keys->hotkeys_record(*on, *action);
    co_return Json(nullptr);
}

Task<Result<Json>> hotkeys_trying_body(RoutedCall c) {
    auto* keys = engine(c);
    auto on = c.args().boolean("on");
    if (!on) co_return fail(on.error());
    if (!keys) co_return not_available();
    keys->hotkeys_trying(*on, c.call.window_label);
    co_return Json(nullptr);
}

Task<Result<Json>> hotkeys_page_key_body(RoutedCall c) {
    auto* keys = engine(c);
    const auto args = c.args();
    auto code = args.text("code");
    if (!code) co_return fail(code.error());
    auto down = args.boolean("down");
    if (!down) co_return fail(down.error());
    if (!keys) co_return not_available();
    keys->hotkeys_page_key(*code, *down);
    co_return Json(nullptr);
}

Task<Result<Json>> hotkeys_choices_body(RoutedCall c) {
    auto* keys = engine(c);
    if (!keys) co_return not_available();
    co_return keys->hotkeys_choices();
}

Task<Result<Json>> hotkeys_clashes_body(RoutedCall c) {
    auto* keys = engine(c);
    if (!keys) co_return not_available();
    // The process listing blocks.
    co_return co_await c.parts.runtime->run_blocking([keys] { return keys->hotkeys_clashes(); });
}

std::vector<CommandRow> hotkeys_rows() {
    return {
        {"hotkeys_view", &hotkeys_view_body},       {"hotkeys_check", &hotkeys_check_body},
        {"hotkeys_set", &hotkeys_set_body},         {"hotkeys_reset", &hotkeys_reset_body},
        {"hotkeys_record", &hotkeys_record_body},   {"hotkeys_trying", &hotkeys_trying_body},
        {"hotkeys_page_key", &hotkeys_page_key_body}, {"hotkeys_choices", &hotkeys_choices_body},
        {"hotkeys_clashes", &hotkeys_clashes_body},
    };
}

// ---------------------------------------------------------------------------------------------
// The settings page.

Task<Result<Json>> settings_state_body(RoutedCall c) {
    co_return co_await surfaces::settings_state(*c.parts.runtime, *c.app);
}

Task<Result<Json>> settings_account_body(RoutedCall c) {
    auto fresh = c.args().optional_boolean("fresh");
    if (!fresh) co_return fail(fresh.error());
    auto task = account_view(fresh->value_or(false), AccountSources{c.origins().api});
    auto view = co_await std::move(task);
    co_return account_view_json(view);
}

Task<Result<Json>> settings_set_body(RoutedCall c) {
    auto prefs = c.args().prefs("prefs");
    if (!prefs) co_return fail(prefs.error());
    auto saved = surfaces::settings_set(*c.app, *prefs);
    if (!saved) co_return fail(saved.error());
    co_return Json(nullptr);
}

Result<Json> settings_page_dark_body(const RoutedCall& c) {
    auto dark = c.args().boolean("dark");
    if (!dark) return fail(dark.error());
    surfaces::settings_page_dark(*c.app, *dark);
    return done();
}

Task<Result<Json>> settings_words_body(RoutedCall) { co_return co_await surfaces::settings_words(api_origin()); }

Task<Result<Json>> settings_words_set_body(RoutedCall c) {
    auto settings = c.args().any("settings");
    if (!settings) co_return fail(settings.error());
    co_return co_await surfaces::settings_words_set(api_origin(), std::move(*settings));
}

Task<Result<Json>> settings_autostart_body(RoutedCall c) {
    auto on = c.args().boolean("on");
    if (!on) co_return fail(on.error());
    auto state = surfaces::settings_autostart(*c.app, *on);
    if (!state) co_return fail(state.error());
    co_return Json(*state);
}

Result<Json> settings_sign_in_body(const RoutedCall& c) {
    start_sign_in(*c.app);
    return done();
}

Result<Json> settings_sign_out_body(const RoutedCall&) {
    if (auto out = sign_out(); !out) return fail(out.error());
    return done();
}

Task<Result<Json>> settings_open_body(RoutedCall c) {
    auto what = c.args().text("what");
    if (!what) co_return fail(what.error());
    // Named, not temporaries, in the co_await (g++ 12 destroys some of those twice).
    auto task = surfaces::settings_open(*what, c.origins());
    auto opened = co_await std::move(task);
    if (!opened) co_return fail(opened.error());
    co_return Json(nullptr);
}

Result<Json> settings_copy_body(const RoutedCall& c) {
    auto text = c.args().text("text");
    if (!text) return fail(text.error());
    if (auto copied = copy_words(*text); !copied) return fail(copied.error());
    return done();
}

Task<Result<Json>> settings_check_update_body(RoutedCall c) {
    if (!c.parts.update) co_return not_available();
    co_return co_await settings_check_update(c.parts.update);
}

std::vector<CommandRow> settings_rows() {
    return {
        {"settings_state", &settings_state_body},
        {"settings_account", &settings_account_body},
        {"settings_set", &settings_set_body},
        {"settings_page_dark", &settings_page_dark_body},
        {"settings_words", &settings_words_body},
        {"settings_words_set", &settings_words_set_body},
        {"settings_autostart", &settings_autostart_body},
        {"settings_sign_in", &settings_sign_in_body},
        {"settings_sign_out", &settings_sign_out_body},
        {"settings_open", &settings_open_body},
        {"settings_copy", &settings_copy_body},
        {"settings_check_update", &settings_check_update_body},
    };
}

// ---------------------------------------------------------------------------------------------
// The account: plans and statistics.

Task<Result<Json>> plan_checkout_body(RoutedCall c) {
    auto plan = c.args().text("plan");
    if (!plan) co_return fail(plan.error());
    auto task = plan_checkout(std::move(*plan), c.origins());
    co_return co_await std::move(task);
}

Task<Result<Json>> plan_portal_body(RoutedCall c) {
    auto task = plan_portal(c.origins());
    co_return co_await std::move(task);
}

Task<Result<Json>> stats_get_body(RoutedCall) { co_return stats_view_json(stats_view()); }

std::vector<CommandRow> account_rows() {
    return {
        {"plan_checkout", &plan_checkout_body},
        {"plan_portal", &plan_portal_body},
        {"stats_get", &stats_get_body},
    };
}

// ---------------------------------------------------------------------------------------------
// The tray panel.

Task<Result<Json>> tray_state_body(RoutedCall c) { co_return co_await surfaces::tray_state(*c.app); }

Task<Result<Json>> tray_action_body(RoutedCall c) {
    auto what = c.args().text("what");
    if (!what) co_return fail(what.error());
    co_return co_await surfaces::tray_action(*c.app, c.call.window_label, std::move(*what));
}

// The tray panel's own page reports its height.
Result<Json> tray_size_body(const RoutedCall& c) {
    auto height = c.args().number("height");
    if (!height) return fail(height.error());
    surfaces::tray_size(*c.app, c.call.window_label, *height);
    return done();
}

std::vector<CommandRow> tray_rows() {
    return {
        {"tray_state", &tray_state_body},
        {"tray_action", &tray_action_body},
        {"tray_size", &tray_size_body},
    };
}

}  // namespace

std::vector<CommandRow> program_command_rows() {
    std::vector<CommandRow> rows;
    for (auto group : {pill_rows, dictation_rows, history_rows, hotkeys_rows, settings_rows, account_rows, tray_rows}) {
        auto more = group();
        rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return rows;
}

}  // namespace vexo
