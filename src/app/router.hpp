#pragma once
// The page command router: the one handler the window shell is given for the pages' 37 commands.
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
#include <vector>

#include "account/plan.hpp"
#include "app/prefs.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"

namespace vexo {

struct UpdateApp;
namespace hotkeys {
class Hotkeys;
}

enum class CommandKind { Sync, Async };

struct CommandEntry {
    std::string_view name;
    CommandKind kind;
};

// Every command the router knows, in the order of the pages' areas.
std::span<const CommandEntry> routed_commands();
std::optional<CommandKind> command_kind(std::string_view name);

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

// Answers whether the name was one of the page commands; an unknown name is left unanswered for
// the shell to decide. `reply` is called exactly once for every handled call.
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
