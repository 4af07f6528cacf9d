// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/router.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <mutex>

#include "account/account_view.hpp"
#include "account/dictation_history.hpp"
#include "account/sign_in.hpp"
#include "account/stats.hpp"
#include "account/update.hpp"
#include "app/helpers.hpp"
#include "app/hooks.hpp"
#include "app/org_config.hpp"
#include "app/session_tokens.hpp"
#include "base/log.hpp"
#include "dictation/live_session.hpp"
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

using platform::AppHandle;
using platform::CommandCall;
using platform::CommandReply;

constexpr std::array<CommandEntry, 37> command_table = {{
    {"dictation_action", CommandKind::Async},
    {"pill_preview", CommandKind::Async},
    {"dictation_hit", CommandKind::Async},
    {"dictation_paste_last", CommandKind::Sync},
    {"dictation_cancel_writing", CommandKind::Sync},
    {"dictation_clear_history", CommandKind::Sync},
    {"history_clear", CommandKind::Sync},
    {"settings_clear_history", CommandKind::Sync},
    {"history_delete", CommandKind::Async},
    {"history_page", CommandKind::Async},
    {"hotkeys_view", CommandKind::Async},
    {"hotkeys_check", CommandKind::Async},
    {"hotkeys_set", CommandKind::Async},
    {"hotkeys_reset", CommandKind::Async},
    {"hotkeys_record", CommandKind::Async},
    {"hotkeys_trying", CommandKind::Async},
    {"hotkeys_page_key", CommandKind::Async},
    {"hotkeys_choices", CommandKind::Async},
    {"hotkeys_clashes", CommandKind::Async},
    {"settings_state", CommandKind::Async},
    {"settings_account", CommandKind::Async},
    {"settings_set", CommandKind::Async},
    {"settings_page_dark", CommandKind::Sync},
    {"plan_checkout", CommandKind::Async},
    {"plan_portal", CommandKind::Async},
    {"settings_words", CommandKind::Async},
    {"settings_words_set", CommandKind::Async},
    {"settings_autostart", CommandKind::Async},
    {"settings_sign_in", CommandKind::Sync},
    {"settings_sign_out", CommandKind::Sync},
    {"settings_open", CommandKind::Async},
    {"settings_copy", CommandKind::Sync},
    {"stats_get", CommandKind::Async},
    {"tray_state", CommandKind::Async},
    {"tray_action", CommandKind::Async},
    {"tray_size", CommandKind::Sync},
    {"settings_check_update", CommandKind::Async},
}};

std::mutex g_parts_mutex;
RouterParts g_parts;

Result<Json> not_available() { return fail(std::string(not_available_text)); }

// A call as its body sees it. The application outlives every task.
struct Call {
    AppHandle* app;
    CommandCall call;
    RouterParts parts;

    CommandArgs args() const { return CommandArgs(call.name, call.args); }
    PlanOrigins origins() const { return parts.origins ? parts.origins() : current_plan_origins(); }
};

// ---------------------------------------------------------------------------------------------
// Synchronous bodies: short, on the thread that delivered the call.

Result<Json> run_sync(const Call& c) {
    const std::string& name = c.call.name;
    const auto args = c.args();
    if (name == "history_clear" || name == "settings_clear_history") {
        clear_history();
        return Json(nullptr);
    }
    if (name == "dictation_clear_history") return dictation_clear_history();
    if (name == "dictation_paste_last") return dictation_paste_last();
    if (name == "dictation_cancel_writing") return dictation_cancel_writing();
    if (name == "settings_sign_in") {
        start_sign_in(*c.app);
        return Json(nullptr);
    }
    if (name == "settings_sign_out") {
        if (auto out = sign_out(); !out) return fail(out.error());
        return Json(nullptr);
    }
    if (name == "settings_page_dark") {
        auto dark = args.boolean("dark");
        if (!dark) return fail(dark.error());
        surfaces::settings_page_dark(*c.app, *dark);
        return Json(nullptr);
    }
    if (name == "settings_copy") {
        auto text = args.text("text");
        if (!text) return fail(text.error());
        if (auto copied = copy_words(*text); !copied) return fail(copied.error());
        return Json(nullptr);
    }
    // tray_size: the tray panel's own page reports its height.
    auto height = args.number("height");
    if (!height) return fail(height.error());
    surfaces::tray_size(*c.app, c.call.window_label, *height);
    return Json(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Asynchronous bodies: tasks that read their arguments first.

Task<Result<Json>> hotkeys_body(Call c) {
    const std::string& name = c.call.name;
    const auto args = c.args();
    hotkeys::Hotkeys* keys = c.parts.hotkeys ? c.parts.hotkeys() : nullptr;
    // Arguments are read before anything else, so a mistyped call is refused even without an engine.
    std::optional<std::string> action, chord, code;
    std::optional<bool> on, down;
    std::optional<std::optional<std::string>> record_action;
    if (name == "hotkeys_check" || name == "hotkeys_set" || name == "hotkeys_reset") {
        auto a = args.text("action");
        if (!a) co_return fail(a.error());
        action = *a;
    }
    if (name == "hotkeys_check" || name == "hotkeys_set") {
        auto ch = args.text("chord");
        if (!ch) co_return fail(ch.error());
        chord = *ch;
    }
    if (name == "hotkeys_record" || name == "hotkeys_trying") {
        auto o = args.boolean("on");
        if (!o) co_return fail(o.error());
        on = *o;
    }
    if (name == "hotkeys_record") {
        auto a = args.optional_text("action");
        if (!a) co_return fail(a.error());
        record_action = *a;
    }
    if (name == "hotkeys_page_key") {
        auto k = args.text("code");
        if (!k) co_return fail(k.error());
        auto d = args.boolean("down");
        if (!d) co_return fail(d.error());
        code = *k;
        down = *d;
    }
    if (!keys) co_return not_available();

    if (name == "hotkeys_view") co_return keys->hotkeys_view();
    if (name == "hotkeys_check") co_return keys->hotkeys_check(*action, *chord);
    if (name == "hotkeys_set") co_return keys->hotkeys_set(*action, *chord);
    if (name == "hotkeys_reset") co_return keys->hotkeys_reset(*action);
    if (name == "hotkeys_choices") co_return keys->hotkeys_choices();
    if (name == "hotkeys_clashes") {
        // The process listing blocks.
        co_return co_await c.parts.runtime->run_blocking([keys] { return keys->hotkeys_clashes(); });
    }
    if (name == "hotkeys_record") {
        keys->hotkeys_record(*on, *record_action);
        co_return Json(nullptr);
    }
    if (name == "hotkeys_trying") {
        keys->hotkeys_trying(*on, c.call.window_label);
        co_return Json(nullptr);
    }
    keys->hotkeys_page_key(*code, *down);
    co_return Json(nullptr);
}

Task<Result<Json>> history_body(Call c) {
    const auto args = c.args();
    Runtime& runtime = *c.parts.runtime;
    if (c.call.name == "history_delete") {
        auto at = args.unsigned_integer("at");
        if (!at) co_return fail(at.error());
        co_return co_await runtime.run_blocking([at = *at] { return history_delete(at); });
    }
    auto before = args.optional_unsigned("before");
    if (!before) co_return fail(before.error());
    auto limit = args.optional_unsigned("limit");
    if (!limit) co_return fail(limit.error());
    auto query = args.optional_text("query");
    if (!query) co_return fail(query.error());
    co_return co_await runtime.run_blocking([before = *before, limit = *limit, query = *query] {
        return history_page(before, limit, query ? std::optional<std::string_view>(*query) : std::nullopt);
    });
}

Task<Result<Json>> pill_body(Call c) {
    const auto args = c.args();
    const std::string& name = c.call.name;
    if (name == "dictation_action") {
        auto action = args.text("action");
        if (!action) co_return fail(action.error());
        surfaces::dictation_action(*c.app, c.call.window_label, *action);
        co_return Json(nullptr);
    }
    if (name == "dictation_hit") {
        auto rects = args.rectangles("rects");
        if (!rects) co_return fail(rects.error());
        surfaces::dictation_hit(*c.app, c.call.window_label, std::move(*rects));
        co_return Json(nullptr);
    }
    auto kind = args.text("kind");
    if (!kind) co_return fail(kind.error());
    auto shown = co_await surfaces::pill_preview(*c.parts.runtime, *c.app, *kind);
    if (!shown) co_return fail(shown.error());
    co_return Json(nullptr);
}

Task<Result<Json>> settings_body(Call c) {
    const auto args = c.args();
    const std::string& name = c.call.name;
    if (name == "settings_state") co_return co_await surfaces::settings_state(*c.parts.runtime, *c.app);
    if (name == "settings_set") {
        auto prefs = args.prefs("prefs");
        if (!prefs) co_return fail(prefs.error());
        auto saved = surfaces::settings_set(*c.app, *prefs);
        if (!saved) co_return fail(saved.error());
        co_return Json(nullptr);
    }
    if (name == "settings_words") co_return co_await surfaces::settings_words(api_origin());
    if (name == "settings_words_set") {
        auto settings = args.any("settings");
        if (!settings) co_return fail(settings.error());
        co_return co_await surfaces::settings_words_set(api_origin(), std::move(*settings));
    }
    if (name == "settings_open") {
        auto what = args.text("what");
        if (!what) co_return fail(what.error());
        // Named, not temporaries, in the co_await (g++ 12 destroys some of those twice).
        auto task = surfaces::settings_open(*what, c.origins());
        auto opened = co_await std::move(task);
        if (!opened) co_return fail(opened.error());
        co_return Json(nullptr);
    }
    if (name == "settings_autostart") {
        auto on = args.boolean("on");
        if (!on) co_return fail(on.error());
        auto state = surfaces::settings_autostart(*c.app, *on);
        if (!state) co_return fail(state.error());
        co_return Json(*state);
    }
    if (name == "settings_account") {
        auto fresh = args.optional_boolean("fresh");
        if (!fresh) co_return fail(fresh.error());
        auto task = account_view(fresh->value_or(false), AccountSources{c.origins().api});
        auto view = co_await std::move(task);
        co_return account_view_json(view);
    }
    // settings_check_update
    if (!c.parts.update) co_return not_available();
    co_return co_await settings_check_update(c.parts.update);
}

Task<Result<Json>> other_body(Call c) {
    const auto args = c.args();
    const std::string& name = c.call.name;
    if (name == "stats_get") co_return stats_view_json(stats_view());
    if (name == "plan_checkout") {
        auto plan = args.text("plan");
        if (!plan) co_return fail(plan.error());
        auto task = plan_checkout(std::move(*plan), c.origins());
        co_return co_await std::move(task);
    }
    if (name == "plan_portal") {
        auto task = plan_portal(c.origins());
        co_return co_await std::move(task);
    }
    // The tray panel's commands are the tray's.
    if (name == "tray_state") co_return co_await surfaces::tray_state(*c.app);
    if (name == "tray_action") {
        auto what = args.text("what");
        if (!what) co_return fail(what.error());
        co_return co_await surfaces::tray_action(*c.app, c.call.window_label, std::move(*what));
    }
    co_return not_available();
}

Task<Result<Json>> run_async(Call c) {
    const std::string& name = c.call.name;
    if (name.starts_with("hotkeys_")) co_return co_await hotkeys_body(std::move(c));
    if (name.starts_with("history_")) co_return co_await history_body(std::move(c));
    if (name == "dictation_action" || name == "dictation_hit" || name == "pill_preview")
        co_return co_await pill_body(std::move(c));
    if (name.starts_with("settings_")) co_return co_await settings_body(std::move(c));
    co_return co_await other_body(std::move(c));
}

// A named coroutine rather than a capturing lambda: g++ 12 mishandles lambda captures in co_await.
Task<void> answer_async(Call c, CommandReply reply) {
    Result<Json> answer = fail("the command failed");
    try {
        answer = co_await run_async(std::move(c));
    } catch (const std::exception& e) {
        log_line("app", std::string("a page command failed: ") + e.what());
    }
    reply(std::move(answer));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::span<const CommandEntry> routed_commands() { return command_table; }

std::optional<CommandKind> command_kind(std::string_view name) {
    for (const auto& entry : command_table)
        if (entry.name == name) return entry.kind;
    return std::nullopt;
}

void install_router_parts(RouterParts parts) {
    std::lock_guard guard(g_parts_mutex);
    g_parts = std::move(parts);
}

RouterParts router_parts() {
    std::lock_guard guard(g_parts_mutex);
    return g_parts;
}

std::string foreign_page_text(std::string_view command) {
    return "Command " + std::string(command) + " is only for the app's own pages";
}

bool route_command(AppHandle& app, CommandCall call, CommandReply reply) {
    auto kind = command_kind(call.name);
    if (!kind) return false;
    // The commands act on the person's account, files and keys: a page from anywhere else (a link
    // followed inside a window) gets none of them, whatever the permission list says.
    if (!call.ours) {
        reply(fail(foreign_page_text(call.name)));
        return true;
    }
    Call c{&app, std::move(call), router_parts()};
    if (*kind == CommandKind::Sync) {
        reply(run_sync(c));
        return true;
    }
    if (!c.parts.runtime) {
        reply(not_available());
        return true;
    }
    Runtime& runtime = *c.parts.runtime;
    runtime.spawn(answer_async(std::move(c), std::move(reply)));
    return true;
}

platform::CommandHandler command_router() {
    return [](AppHandle& app, CommandCall call, CommandReply reply) {
        std::string name = call.name;
        // An unknown name: the shell's own text, as for any command it cannot find.
        auto shared = std::make_shared<CommandReply>(std::move(reply));
        if (!route_command(app, std::move(call), [shared](Result<Json> answer) { (*shared)(std::move(answer)); }))
            (*shared)(fail("Command " + name + " not found"));
    };
}

Result<void> sign_out() {
    delete_session_tokens();
    clear_assist_config();
    // The warm socket was opened for the person who signed out: the next hold must not run on it.
    forget_parked_session_at_sign_out();
    hooks::refresh_tray_and_pill();
    hooks::reload_settings_page();
    log_line("auth", "signed out");
    // The deletion ignores its failures: a token still readable afterwards means the person is
    // still signed in, and the page must not say otherwise.
    if (is_signed_in()) return fail("You are still signed in: the saved sign-in could not be removed. Try again.");
    return {};
}

// ---------------------------------------------------------------------------------------------
// Arguments.

const Json* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
}

std::string CommandArgs::missing(std::string_view key) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: command " +
           std::string(command_) + " missing required key " + std::string(key);
}

std::string CommandArgs::wrong(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

template <typename T, typename Read>
Result<T> CommandArgs::required(std::string_view key, std::string_view expected, Read read) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    std::optional<T> got = read(*value);
    if (!got) return fail(wrong(key, "invalid type: " + std::string(value->type_name()) + ", expected " + std::string(expected)));
    return std::move(*got);
}

template <typename T, typename Read>
Result<std::optional<T>> CommandArgs::optional(std::string_view key, std::string_view expected, Read read) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::optional<T>();
    std::optional<T> got = read(*value);
    if (!got) return fail(wrong(key, "invalid type: " + std::string(value->type_name()) + ", expected " + std::string(expected)));
    return got;
}

namespace {
constexpr std::string_view a_string = "a string";
constexpr std::string_view a_boolean = "a boolean";
constexpr std::string_view an_unsigned = "an integer from 0 up";
std::optional<double> json_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}
}  // namespace

Result<std::string> CommandArgs::text(std::string_view key) const { return required<std::string>(key, a_string, json_text); }
Result<bool> CommandArgs::boolean(std::string_view key) const { return required<bool>(key, a_boolean, json_bool); }
Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
    return optional<bool>(key, a_boolean, json_bool);
}
Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    return optional<std::string>(key, a_string, json_text);
}
Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
    return required<std::uint64_t>(key, an_unsigned, json_u64);
}
Result<std::optional<std::uint64_t>> CommandArgs::optional_unsigned(std::string_view key) const {
    return optional<std::uint64_t>(key, an_unsigned, json_u64);
}
Result<double> CommandArgs::number(std::string_view key) const { return required<double>(key, "a number", json_number); }

Result<std::vector<std::array<double, 4>>> CommandArgs::rectangles(std::string_view key) const {
    using Rects = std::vector<std::array<double, 4>>;
    return required<Rects>(key, "a list of [left, top, width, height]", [](const Json& v) -> std::optional<Rects> {
        if (!v.is_array()) return std::nullopt;
        Rects rects;
        for (const auto& item : v) {
            if (!item.is_array() || item.size() != 4) return std::nullopt;
            std::array<double, 4> rect{};
            for (std::size_t i = 0; i < 4; ++i) {
                auto n = json_number(item[i]);
                if (!n) return std::nullopt;
                rect[i] = *n;
            }
            rects.push_back(rect);
        }
        return rects;
    });
}

Result<Prefs> CommandArgs::prefs(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    auto read = read_prefs(*value);
    if (!read) return fail(wrong(key, read.error()));
    return *read;
}

Result<Json> CommandArgs::any(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    return *value;
}

}  // namespace vexo
