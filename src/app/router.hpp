#pragma once
// The page command router: the one handler the window shell is given for the pages' commands.
// It is built from rows, one per command: its name, its body (synchronous or asynchronous) and
// the windows whose pages may call it. The permission list of the pages is derived from the same
// rows. Adding a command is one row and its body (src/app/command_rows.cpp, in its area's group).
//
// A call is matched by its exact name; a synchronous command reads its arguments, runs and answers
// before `route_command` returns (on the thread that delivered the call, the main thread); any
// other is started as a task on the async runtime, which reads the arguments first, then runs the
// body and settles the page's promise with its answer.
//
// The window shell calls `route_command` with the command name, the argument object, the calling
// window's label and whether the calling page is one of the program's own embedded pages. A page
// from anywhere else is refused here whatever the shell's permission list let through.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/plan.hpp"
#include "app/prefs.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "context/permissions.hpp"
#include "platform/shell.hpp"

namespace vexo {

struct UpdateApp;
namespace hotkeys {
class Hotkeys;
}

enum class CommandKind { Sync, Async };

class CommandArgs;

// What the bodies run on, joined at the program's assembly: the runtime the asynchronous commands
// are tasks of, the hotkey engine (started later by set-up, so it is looked up at each call) and
// the updater. A command whose part is missing answers `not_available_text`.
struct RouterParts {
    Runtime* runtime = nullptr;
    std::function<hotkeys::Hotkeys*()> hotkeys;
    std::shared_ptr<UpdateApp> update;
    // Where the account and plan commands reach the service and the site; the built ones when empty.
    std::function<PlanOrigins()> origins;
};
void install_router_parts(RouterParts parts);
RouterParts router_parts();

// The answer of a command whose body is not part of this build yet.
inline constexpr std::string_view not_available_text = "not available yet";

// A call as its body sees it. The application outlives every task.
struct RoutedCall {
    platform::AppHandle* app;
    platform::CommandCall call;
    RouterParts parts;

    CommandArgs args() const;
    PlanOrigins origins() const;
};

using SyncBody = Result<Json> (*)(const RoutedCall&);
using AsyncBody = Task<Result<Json>> (*)(RoutedCall);

struct CommandRow {
    std::string_view name;
    std::variant<SyncBody, AsyncBody> body;
    // The windows whose pages may call it; none named: every window showing one of our pages.
    std::vector<std::string> windows = {};

    CommandKind kind() const { return std::holds_alternative<SyncBody>(body) ? CommandKind::Sync : CommandKind::Async; }
};

class CommandRouter {
public:
    // Refuses a row without a name or a body, and a name given twice.
    static Result<CommandRouter> create(std::vector<CommandRow> rows);

    std::span<const CommandRow> rows() const { return rows_; }
    const CommandRow* find(std::string_view name) const;
    // What the permission list lets through to this router.
    std::vector<PageCommand> page_commands() const;
    // Answers whether the name was one of its commands; an unknown name is left unanswered for
    // the shell to decide. `reply` is called exactly once for every handled call.
    bool route(platform::AppHandle& app, platform::CommandCall call, platform::CommandReply reply) const;

private:
    explicit CommandRouter(std::vector<CommandRow> rows) : rows_(std::move(rows)) {}
    std::vector<CommandRow> rows_;
};

// The program's rows, area by area (src/app/command_rows.cpp).
std::vector<CommandRow> program_command_rows();
// The program's router, built from those rows on first use, at start: a bad row stops the start.
const CommandRouter& program_router();

// Every command of the program's router, in the order of the pages' areas.
std::span<const CommandRow> routed_commands();
std::optional<CommandKind> command_kind(std::string_view name);

// The program's router, as the shell calls it (see `CommandRouter::route`).
bool route_command(platform::AppHandle& app, platform::CommandCall call, platform::CommandReply reply);

// The handler the window shell is built with.
platform::CommandHandler command_router();

// Reading a call's arguments as the router's argument types. Errors are the shell's standard
// argument texts, naming the key and the command.
class CommandArgs {
public:
    CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

    Result<std::string> text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::uint64_t> unsigned_integer(std::string_view key) const;
    Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    Result<std::optional<double>> optional_number(std::string_view key) const;
    Result<std::vector<std::array<double, 4>>> rectangles(std::string_view key) const;
    Result<Prefs> prefs(std::string_view key) const;
    // Anything, null included; only a missing key fails.
    Result<Json> any(std::string_view key) const;

private:
    // The value, or none when the key is missing (or the arguments are not an object).
    const Json* find(std::string_view key) const;
    std::string missing(std::string_view key) const;
    std::string wrong(std::string_view key, std::string_view reason) const;
    template <typename T, typename Read>
    Result<std::optional<T>> optional(std::string_view key, std::string_view expected, Read read) const;
    template <typename T, typename Read>
    Result<T> required(std::string_view key, std::string_view expected, Read read) const;

    std::string_view command_;
    const Json& args_;
};

// The refusal of a call from a page that is not one of the program's own.
std::string foreign_page_text(std::string_view command);

// Sign-out: the tokens go, the organisation's configuration is forgotten, the tray, the pill and
// the settings page follow. Every step runs; an error when the tokens are still there afterwards.
Result<void> sign_out();

}  // namespace vexo
