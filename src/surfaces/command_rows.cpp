/*
 * Builds the tables of named page commands for the pill, the settings page, the update check and
 * the tray panel. Each row pairs a command name with a synchronous or coroutine body. The factory
 * lambdas capture the ports by value, and each body resolves its port with `reach` only when
 * called. A body parses its arguments from `c.args()` and returns `fail` at the first error.
 * Otherwise it answers JSON null or the value the service produced.
 */
#include "base/gcc12_coroutines.hpp"

#include "surfaces/command_rows.hpp"

#include "account/account.hpp"
#include "account/account_view.hpp"
#include "account/update.hpp"
#include "account/word_settings.hpp"
#include "dictation/dictation.hpp"
#include "shared/helpers.hpp"
#include "surfaces/pill_commands.hpp"
#include "surfaces/settings_commands.hpp"
#include "surfaces/settings_window.hpp"
#include "surfaces/tray_commands.hpp"
#include "surfaces/tray_window.hpp"

namespace vexo::surfaces {
namespace {

// JSON null is the success answer of commands that return nothing.
Result<Json> done() { return Json(nullptr); }

// ---------------------------------------------------------------------------------------------
// The pill and the overlay.

Task<Result<Json>> dictation_action_body(RoutedCall c, PillPort pills) {
    // All three arguments are parsed before the pill is reached, so a malformed call reports its
    // parse error even when no pill exists.
    auto action = c.args().text("action");
    if (!action) co_return fail(action.error());
    // "painted" carries when the page drew the bar, by the page's clock.
    auto drawn_at = c.args().optional_number("at");
    if (!drawn_at) co_return fail(drawn_at.error());
    // "hidden" carries how many states the page had when it folded.
    auto seen = c.args().optional_number("seen");
    if (!seen) co_return fail(seen.error());
    auto pill = reach(pills);
    if (!pill) co_return fail(pill.error());
    (*pill)->action(*c.app, c.call.window_label, *action, *drawn_at, *seen);
    co_return Json(nullptr);
}

Task<Result<Json>> dictation_hit_body(RoutedCall c, PillPort pills) {
    auto rects = c.args().rectangles("rects");
    if (!rects) co_return fail(rects.error());
    auto pill = reach(pills);
    if (!pill) co_return fail(pill.error());
    (*pill)->hit(*c.app, c.call.window_label, std::move(*rects));
    co_return Json(nullptr);
}

Task<Result<Json>> pill_preview_body(RoutedCall c, PillPreviewPort preview) {
    auto kind = c.args().text("kind");
    if (!kind) co_return fail(kind.error());
    auto pill = reach(preview);
    if (!pill) co_return fail(pill.error());
    // Only the error of the preview is kept; a successful result is answered as null.
    auto shown = co_await (*pill)->pill_preview(*c.runtime, *c.app, *kind);
    if (!shown) co_return fail(shown.error());
    co_return Json(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The settings page.

Task<Result<Json>> settings_state_body(RoutedCall c, HistoryPort history_port,
                                       std::function<platform::Audio*()> microphones) {
    auto history = reach(history_port);
    if (!history) co_return fail(history.error());
    // An empty microphones function gives a null audio pointer, which settings_state receives as
    // it is.
    platform::Audio* audio = microphones ? microphones() : nullptr;
    // Named, not a temporary, in the co_await (g++ 12 destroys some of those twice).
    auto task = settings_state(*c.runtime, *c.app, audio, std::move(*history));
    co_return co_await std::move(task);
}

Task<Result<Json>> settings_account_body(RoutedCall c, OriginsPort origins, AccountPort account_port) {
    // An absent "fresh" counts as false.
    auto fresh = c.args().optional_boolean("fresh");
    if (!fresh) co_return fail(fresh.error());
    auto account = reach(account_port);
    if (!account) co_return fail(account.error());
    // The account view is not a Result: once the account is reached, this command always answers
    // with its JSON.
    auto task = (*account)->account_view(fresh->value_or(false), AccountViewPorts{origins().api});
    auto view = co_await std::move(task);
    co_return account_view_json(view);
}

Task<Result<Json>> settings_set_body(RoutedCall c, SettingsSavePort save) {
    auto prefs = c.args().prefs("prefs");
    if (!prefs) co_return fail(prefs.error());
    auto saving = reach(save);
    if (!saving) co_return fail(saving.error());
    // The save runs synchronously inside the task; its error text becomes the command's failure.
    auto saved = (*saving)->settings_set(*c.app, *prefs);
    if (!saved) co_return fail(saved.error());
    co_return Json(nullptr);
}

Result<Json> settings_page_dark_body(const RoutedCall& c, const SettingsWindowPort& settings) {
    auto dark = c.args().boolean("dark");
    if (!dark) return fail(dark.error());
    auto window = reach(settings);
    if (!window) return fail(window.error());
    (*window)->settings_page_dark(*dark);
    return done();
}

// The page asks for what it draws: its window, still hidden, waits for a page at work.
void tell_page_reading(const SettingsWindowPort& settings) {
    // A window that cannot be reached is ignored here, so the command itself still runs.
    if (auto window = reach(settings)) (*window)->settings_page_reading();
}

Result<Json> settings_ready_body(const SettingsWindowPort& settings) {
    auto window = reach(settings);
    if (!window) return fail(window.error());
    (*window)->settings_page_ready();
    return done();
}

// Takes no arguments and uses `api_origin()` rather than a port.
Task<Result<Json>> settings_words_body(RoutedCall) { co_return co_await settings_words(api_origin()); }

Task<Result<Json>> settings_words_set_body(RoutedCall c) {
    // Any JSON value is accepted and passed on unchecked.
    auto settings = c.args().any("settings");
    if (!settings) co_return fail(settings.error());
    co_return co_await settings_words_set(api_origin(), std::move(*settings));
}

Task<Result<Json>> settings_autostart_body(RoutedCall c) {
    auto on = c.args().boolean("on");
    if (!on) co_return fail(on.error());
    // Answers with the autostart state returned by the call, not an echo of "on".
    auto state = settings_autostart(*c.app, *on);
    if (!state) co_return fail(state.error());
    co_return Json(*state);
}

// start_sign_in returns nothing, so reaching the account is the only way this can fail.
Result<Json> settings_sign_in_body(const RoutedCall&, const AccountPort& account_port) {
    auto account = reach(account_port);
    if (!account) return fail(account.error());
    (*account)->start_sign_in();
    return done();
}

Result<Json> settings_sign_out_body(const RoutedCall&, const AccountPort& account_port) {
    auto account = reach(account_port);
    if (!account) return fail(account.error());
    if (auto out = (*account)->sign_out(); !out) return fail(out.error());
    return done();
}

Task<Result<Json>> settings_open_body(RoutedCall c, OriginsPort origins) {
    auto what = c.args().text("what");
    if (!what) co_return fail(what.error());
    // Named, not temporaries, in the co_await (g++ 12 destroys some of those twice).
    auto task = settings_open(*what, origins());
    auto opened = co_await std::move(task);
    if (!opened) co_return fail(opened.error());
    co_return Json(nullptr);
}

Result<Json> settings_copy_body(const RoutedCall& c, const PipelinePort& pipeline) {
    auto text = c.args().text("text");
    if (!text) return fail(text.error());
    auto dictation = reach(pipeline);
    if (!dictation) return fail(dictation.error());
    // A pipeline without a delivery answers "no clipboard" rather than the port's unavailable
    // text.
    auto delivery = (*dictation)->delivery;
    if (!delivery) return fail("no clipboard");
    if (auto copied = delivery->clipboard().copy_words(*text); !copied) return fail(copied.error());
    return done();
}

Task<Result<Json>> settings_check_update_body(RoutedCall, UpdatePort update) {
    auto app = reach(update);
    if (!app) co_return fail(app.error());
    co_return co_await settings_check_update(*app);
}

// ---------------------------------------------------------------------------------------------
// The tray panel.

Task<Result<Json>> tray_state_body(RoutedCall c, TrayTasksPort tasks) {
    auto tray = reach(tasks);
    if (!tray) co_return fail(tray.error());
    co_return co_await (*tray)->tray_state(*c.app);
}

Task<Result<Json>> tray_action_body(RoutedCall c, TrayTasksPort tasks) {
    auto what = c.args().text("what");
    if (!what) co_return fail(what.error());
    auto tray = reach(tasks);
    if (!tray) co_return fail(tray.error());
    co_return co_await (*tray)->tray_action(*c.app, c.call.window_label, std::move(*what));
}

// The tray panel's own page reports its height, and with `drawn` that a frame of it is on the screen.
Result<Json> tray_size_body(const RoutedCall& c, TrayPanelPort panels) {
    // "drawn" is parsed only after the panel is reached, so a missing panel is reported before a
    // bad "drawn". The size is applied before the drawn report.
    auto height = c.args().number("height");
    if (!height) return fail(height.error());
    auto panel = reach(panels);
    if (!panel) return fail(panel.error());
    auto drawn = c.args().optional_boolean("drawn");
    if (!drawn) return fail(drawn.error());
    (*panel)->size(*c.app, c.call.window_label, *height);
    // Absent or false "drawn" sends only the size.
    if (drawn->value_or(false)) (*panel)->drawn(c.call.window_label);
    return done();
}

}  // namespace

std::vector<CommandRow> pill_command_rows(PillPort pill, PillPreviewPort preview) {
    return {
        {"dictation_action", AsyncBody([pill](RoutedCall c) { return dictation_action_body(std::move(c), pill); })},
        {"pill_preview", AsyncBody([preview](RoutedCall c) { return pill_preview_body(std::move(c), preview); })},
        {"dictation_hit", AsyncBody([pill](RoutedCall c) { return dictation_hit_body(std::move(c), pill); })},
    };
}

std::vector<CommandRow> settings_state_rows(SettingsCommandPorts ports) {
    // The binding is by position, so `settings` is `ports.window`. Reordering the fields of
    // SettingsCommandPorts changes which port each name holds.
    const auto& [origins, settings, save, account, history, microphones] = ports;
    return {
        {"settings_state", AsyncBody([settings, history, microphones](RoutedCall c) {
             // The page is told it is reading when the command arrives, before the state task
             // starts.
             tell_page_reading(settings);
             return settings_state_body(std::move(c), history, microphones);
         })},
        {"settings_account", AsyncBody([settings, origins, account](RoutedCall c) {
             // Sent for the account view as well, so either first request marks the page at work.
             tell_page_reading(settings);
             return settings_account_body(std::move(c), origins, account);
         })},
        {"settings_set", AsyncBody([save](RoutedCall c) { return settings_set_body(std::move(c), save); })},
        {"settings_page_dark", SyncBody([settings](const RoutedCall& c) { return settings_page_dark_body(c, settings); })},
        {"settings_ready", SyncBody([settings](const RoutedCall&) { return settings_ready_body(settings); }), {"settings"}},
    };
}

std::vector<CommandRow> settings_account_rows(OriginsPort origins, AccountPort account, PipelinePort pipeline) {
    // The first three rows need no port and use the bodies directly as function pointers.
    return {
        {"settings_words", &settings_words_body},
        {"settings_words_set", &settings_words_set_body},
        {"settings_autostart", &settings_autostart_body},
        {"settings_sign_in", SyncBody([account](const RoutedCall& c) { return settings_sign_in_body(c, account); })},
        {"settings_sign_out", SyncBody([account](const RoutedCall& c) { return settings_sign_out_body(c, account); })},
        {"settings_open", AsyncBody([origins](RoutedCall c) { return settings_open_body(std::move(c), origins); })},
        {"settings_copy", SyncBody([pipeline](const RoutedCall& c) { return settings_copy_body(c, pipeline); })},
    };
}

// Kept apart from the settings rows, so the updater port can be supplied on its own.
std::vector<CommandRow> update_command_rows(UpdatePort update) {
    return {
        {"settings_check_update", AsyncBody([update](RoutedCall c) { return settings_check_update_body(std::move(c), update); })},
    };
}

// tray_state and tray_action share one tasks port; tray_size uses the panel port.
std::vector<CommandRow> tray_command_rows(TrayTasksPort tasks, TrayPanelPort panel) {
    return {
        {"tray_state", AsyncBody([tasks](RoutedCall c) { return tray_state_body(std::move(c), tasks); })},
        {"tray_action", AsyncBody([tasks](RoutedCall c) { return tray_action_body(std::move(c), tasks); })},
        {"tray_size", SyncBody([panel](const RoutedCall& c) { return tray_size_body(c, panel); })},
    };
}

}  // namespace vexo::surfaces
