/*
 * Routes page commands by exact name to synchronous or asynchronous bodies and makes sure each
 * handled call gets one reply. `CommandRouter` checks its rows once when it is created.
 * `ProgramRouter` wraps it over a mutex-guarded `Joined` record shared with the rows' bodies. The
 * shell's handler from `command_router` goes through `ProgramRouter::route`, which reads the
 * joined runtime at each call. Before `join` has run, that runtime is null, so every asynchronous
 * command answers `not_available`.
 */
#include "base/gcc12_coroutines.hpp"

#include "app/router.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <set>

#include "account/session_tokens.hpp"
#include "base/log.hpp"
#include "shared/org_config.hpp"

namespace vexo {
namespace {

using platform::AppHandle;
using platform::CommandCall;
using platform::CommandReply;

// A named coroutine rather than a capturing lambda: g++ 12 mishandles lambda captures in co_await.
Task<void> answer_async(AsyncBody body, RoutedCall c, CommandReply reply) {
    // Starts as a failure so that a body that throws still settles the page's promise with an
    // answer.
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

Result<CommandRouter> CommandRouter::create(std::vector<CommandRow> rows) {
    // The views point into `rows`' names, which outlive this loop.
    std::set<std::string_view> names;
    for (const CommandRow& row : rows) {
        if (row.name.empty()) return fail("a page command has no name");
        // Checks whichever alternative the variant holds, synchronous or asynchronous, for a null
        // body.
        const bool bodied = std::visit([](auto body) { return body != nullptr; }, row.body);
        if (!bodied) return fail("the page command `" + std::string(row.name) + "` has no body");
        if (!names.insert(row.name).second)
            return fail("the page command `" + std::string(row.name) + "` is registered twice");
    }
    return CommandRouter(std::move(rows));
}

// A linear scan. Names are unique, so the first match is the only one.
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

bool CommandRouter::route(AppHandle& app, CommandCall call, CommandReply reply, Runtime* runtime) const {
    const CommandRow* row = find(call.name);
    if (!row) return false;
    // The commands act on the person's account, files and keys: a page from anywhere else (a link
    // followed inside a window) gets none of them, whatever the permission list says.
    if (!call.ours) {
        reply(fail(foreign_page_text(call.name)));
        return true;
    }
    RoutedCall c{&app, std::move(call), runtime};
    // A synchronous body answers before `route` returns, on the calling thread.
    if (const auto* sync = std::get_if<SyncBody>(&row->body)) {
        reply((*sync)(c));
        return true;
    }
    if (!runtime) {
        reply(not_available());
        return true;
    }
    // The task owns copies of the body, the call and the reply, so it can finish after `route`
    // returns.
    runtime->spawn(answer_async(std::get<AsyncBody>(row->body), std::move(c), std::move(reply)));
    return true;
}

Result<std::shared_ptr<ProgramRouter>> ProgramRouter::create() {
    auto joined = std::make_shared<Joined>();
    // Each body reads the ports through this lambda, which copies them under the lock, so a later
    // `join` is seen by the next call.
    auto built = CommandRouter::create(program_command_rows([joined] {
        std::lock_guard guard(joined->mutex);
        return joined->ports;
    }));
    if (!built) return fail(built.error());
    return std::shared_ptr<ProgramRouter>(new ProgramRouter(std::move(joined), std::move(*built)));
}

void ProgramRouter::join(RouterPorts ports) {
    std::lock_guard guard(joined_->mutex);
    joined_->ports = std::move(ports);
}

RouterPorts ProgramRouter::ports() const {
    std::lock_guard guard(joined_->mutex);
    return joined_->ports;
}

bool ProgramRouter::route(AppHandle& app, CommandCall call, CommandReply reply) const {
    // Read at each call: the runtime is null until `join` has run.
    return router_.route(app, std::move(call), std::move(reply), ports().runtime);
}

std::string foreign_page_text(std::string_view command) {
    return "Command " + std::string(command) + " is only for the app's own pages";
}

platform::CommandHandler command_router(std::shared_ptr<const ProgramRouter> router) {
    return [router = std::move(router)](AppHandle& app, CommandCall call, CommandReply reply) {
        // Copied because `call` is moved into `route` but the name is needed for the not-found
        // text.
        std::string name = call.name;
        // An unknown name: the shell's own text, as for any command it cannot find.
        auto shared = std::make_shared<CommandReply>(std::move(reply));
        if (!router->route(app, std::move(call), [shared](Result<Json> answer) { (*shared)(std::move(answer)); }))
            (*shared)(fail("Command " + name + " not found"));
    };
}

}  // namespace vexo
