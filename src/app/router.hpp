#pragma once
// The page command router: the one handler the window shell is given for the pages' commands.
// It is built from rows, one per command: its name, its body (synchronous or asynchronous) and
// the windows whose pages may call it. The permission list of the pages is derived from the same
// rows. Adding a command is one row and its body, in its area's command_rows.cpp (the row types
// are in src/shared/page_command.hpp); src/app/command_rows.cpp joins the areas' rows.
//
// A call is matched by its exact name; a synchronous command reads its arguments, runs and answers
// before the router's `route` returns (on the thread that delivered the call, the main thread);
// any other is started as a task on the async runtime, which reads the arguments first, then runs
// the body and settles the page's promise with its answer.
//
// The window shell calls the router's handler with the command name, the argument object, the
// calling window's label and whether the calling page is one of the program's own embedded pages.
// A page from anywhere else is refused here whatever the shell's permission list let through.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/plan.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "context/permissions.hpp"
#include "platform/shell.hpp"
#include "platform/audio.hpp"
#include "shared/page_command.hpp"
#include "shared/prefs.hpp"

namespace vexo {

struct UpdateApp;
class Account;
class Dictation;
class DictationHistory;
class Stats;
namespace hotkeys {
class Hotkeys;
}
namespace surfaces {
class Pill;
class PillPreview;
class SettingsSave;
class SettingsWindow;
class TrayPanel;
class TrayTasks;
}

// What the bodies run on, joined at the program's assembly: the runtime the asynchronous commands
// are tasks of, the hotkey engine (started later by set-up, so it is looked up at each call), the
// dictation pipeline and the updater, and the surfaces the commands act on (the pill's preview, the
// settings window and its saving, the tray panel's commands, the pill and the tray panel). A
// command whose part is missing answers `not_available_text`.
struct RouterPorts {
    Runtime* runtime = nullptr;
    std::function<std::shared_ptr<hotkeys::Hotkeys>()> hotkeys = {};
    std::shared_ptr<UpdateApp> update = {};
    // Where the account and plan commands reach the service and the site; the built ones when empty.
    std::function<PlanOrigins()> origins = {};
    // The account side behind the account view.
    std::shared_ptr<Account> account = {};
    surfaces::SettingsWindow* settings_window = nullptr;
    surfaces::TrayTasks* tray_tasks = nullptr;
    surfaces::PillPreview* pill_preview = nullptr;
    surfaces::SettingsSave* settings_save = nullptr;
    std::shared_ptr<Dictation> dictation{};
    // The history and the statistics behind the history and `stats_get` commands.
    std::shared_ptr<DictationHistory> history{};
    std::shared_ptr<Stats> stats{};
    std::shared_ptr<surfaces::Pill> pill{};
    std::shared_ptr<surfaces::TrayPanel> tray_panel{};
    // The microphones the settings page lists.
    platform::Audio* microphones = nullptr;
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
    // the shell to decide. `reply` is called exactly once for every handled call. The
    // asynchronous commands run on `runtime`; without one they answer `not_available_text`.
    bool route(platform::AppHandle& app, platform::CommandCall call, platform::CommandReply reply,
               Runtime* runtime) const;

private:
    explicit CommandRouter(std::vector<CommandRow> rows) : rows_(std::move(rows)) {}
    std::vector<CommandRow> rows_;
};

// The program's rows, area by area (joined in src/app/command_rows.cpp); each body reaches its
// part through `ports`, read at each call.
std::vector<CommandRow> program_command_rows(std::function<RouterPorts()> ports);

// The program's router: the program's rows over the ports the assembly joins. The window shell is
// given its handler before the assembly runs (the assembly needs the application the shell
// builds), so the router is made first, at start, and joined once the parts exist; until then
// every command whose part is missing answers `not_available_text`.
class ProgramRouter {
public:
    // A bad row is an error: the start stops on it.
    static Result<std::shared_ptr<ProgramRouter>> create();

    // The assembly's parts, replacing any joined before.
    void join(RouterPorts ports);
    RouterPorts ports() const;

    std::span<const CommandRow> rows() const { return router_.rows(); }
    std::vector<PageCommand> page_commands() const { return router_.page_commands(); }
    // As `CommandRouter::route`, on the joined runtime.
    bool route(platform::AppHandle& app, platform::CommandCall call, platform::CommandReply reply) const;

private:
    // Shared with the rows' bodies, so a task still running keeps what it reads.
    struct Joined {
        mutable std::mutex mutex;
        RouterPorts ports;
    };
    ProgramRouter(std::shared_ptr<Joined> joined, CommandRouter router)
        : joined_(std::move(joined)), router_(std::move(router)) {}

    std::shared_ptr<Joined> joined_;
    CommandRouter router_;
};

// The handler the window shell is built with; it keeps the router.
platform::CommandHandler command_router(std::shared_ptr<const ProgramRouter> router);

// The refusal of a call from a page that is not one of the program's own.
std::string foreign_page_text(std::string_view command);

}  // namespace vexo
