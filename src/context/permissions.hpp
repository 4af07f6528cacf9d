#pragma once
// Which commands a page may call through the window shell's IPC bridge. The shell's own commands
// ("plugin:" + facility + "|" + command) are granted per window label to pages served from the
// embedded assets; the program's page commands go to its router, from our own pages only, and
// the list takes them from the router's rows (src/app/router.hpp), so the two cannot differ.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// One facility's permissions: its default set, and an "allow-" and a "deny-" permission for each
// of its commands.
struct PermissionSet {
    std::string name;
    std::vector<std::string> default_set;
    std::vector<std::string> permissions;
};

// Where a page came from: our embedded assets, or anywhere else.
enum class ExecutionContext { Local, Remote };

struct Grant {
    std::vector<std::string> windows;   // exact window labels
    std::vector<std::string> webviews;  // exact webview labels
    ExecutionContext context = ExecutionContext::Local;
};

// One of the program's page commands as the list sees it: its name and the windows whose pages may
// call it.
struct PageCommand {
    std::string name;
    std::vector<std::string> windows;  // exact window labels; none: every window showing our pages
};

struct PermissionList {
    std::vector<PermissionSet> catalogue;
    // Full command name -> its grants. Nothing is denied and no grant carries a scope.
    std::map<std::string, std::vector<Grant>, std::less<>> grants;
    // The program's page commands: name -> the windows that may call it (none named: all of ours).
    std::map<std::string, std::vector<std::string>, std::less<>> page_commands;
};

// The shell's grants and the given page commands (the router's, see `CommandRouter::page_commands`).
PermissionList build_permission_list(std::span<const PageCommand> page_commands);

// The shell's channel-data fetch, which answers a page's own pending reply and is never checked.
inline constexpr std::string_view channel_fetch_command = "plugin:channel|fetch";

// A call from a page, as the shell reports it. The label and where the page came from are the
// shell's knowledge, never the page's word.
struct PageCall {
    std::string_view command;
    std::string_view window_label;
    bool local_page = false;  // served from the embedded assets
};

enum class CallRoute { Shell, Router, Refused };

struct CallDecision {
    CallRoute route = CallRoute::Refused;
    std::string refusal;  // the page's rejection text when refused

    bool operator==(const CallDecision&) const = default;
};

CallDecision decide_page_call(const PermissionList& permissions, const PageCall& call);

}  // namespace vexo
