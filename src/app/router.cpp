#include "base/gcc12_coroutines.hpp"

#include "app/router.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <set>

#include "app/hooks.hpp"
#include "app/org_config.hpp"
#include "app/session_tokens.hpp"
#include "app/startup.hpp"
#include "base/log.hpp"
#include "dictation/live_session.hpp"

namespace vexo {
namespace {

using platform::AppHandle;
using platform::CommandCall;
using platform::CommandReply;

std::mutex g_parts_mutex;
RouterParts g_parts;

Result<Json> not_available() { return fail(std::string(not_available_text)); }

// A named coroutine rather than a capturing lambda: g++ 12 mishandles lambda captures in co_await.
Task<void> answer_async(AsyncBody body, RoutedCall c, CommandReply reply) {
    Result<Json> answer = fail("the command failed");
    try {
        answer = co_await body(std::move(c));
    } catch (const std::exception& e) {
        log_line("app", std::string("a page command failed: ") + e.what());
    }
    reply(std::move(answer));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CommandArgs RoutedCall::args() const { return CommandArgs(call.name, call.args); }

PlanOrigins RoutedCall::origins() const { return parts.origins ? parts.origins() : current_plan_origins(); }

Result<CommandRouter> CommandRouter::create(std::vector<CommandRow> rows) {
    std::set<std::string_view> names;
    for (const CommandRow& row : rows) {
        if (row.name.empty()) return fail("a page command has no name");
        const bool bodied = std::visit([](auto body) { return body != nullptr; }, row.body);
        if (!bodied) return fail("the page command `" + std::string(row.name) + "` has no body");
        if (!names.insert(row.name).second)
            return fail("the page command `" + std::string(row.name) + "` is registered twice");
    }
    return CommandRouter(std::move(rows));
}

const CommandRow* CommandRouter::find(std::string_view name) const {
    for (const CommandRow& row : rows_)
        if (row.name == name) return &row;
    return nullptr;
}

std::vector<PageCommand> CommandRouter::page_commands() const {
    std::vector<PageCommand> commands;
    for (const CommandRow& row : rows_) commands.push_back({std::string(row.name), row.windows});
    return commands;
}

bool CommandRouter::route(AppHandle& app, CommandCall call, CommandReply reply) const {
    const CommandRow* row = find(call.name);
    if (!row) return false;
    // The commands act on the person's account, files and keys: a page from anywhere else (a link
    // followed inside a window) gets none of them, whatever the permission list says.
    if (!call.ours) {
        reply(fail(foreign_page_text(call.name)));
        return true;
    }
    RoutedCall c{&app, std::move(call), router_parts()};
    if (const auto* sync = std::get_if<SyncBody>(&row->body)) {
        reply((*sync)(c));
        return true;
    }
    if (!c.parts.runtime) {
        reply(not_available());
        return true;
    }
    Runtime& runtime = *c.parts.runtime;
    runtime.spawn(answer_async(std::get<AsyncBody>(row->body), std::move(c), std::move(reply)));
    return true;
}

const CommandRouter& program_router() {
    static const CommandRouter* router = [] {
        auto built = CommandRouter::create(program_command_rows());
        if (!built) fatal_stop("the page commands: " + built.error());
        return new CommandRouter(std::move(*built));
    }();
    return *router;
}

std::span<const CommandRow> routed_commands() { return program_router().rows(); }

std::optional<CommandKind> command_kind(std::string_view name) {
    if (const CommandRow* row = program_router().find(name)) return row->kind();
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
    return program_router().route(app, std::move(call), std::move(reply));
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
Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
    return optional<double>(key, "a number", json_number);
}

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
