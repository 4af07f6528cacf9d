/*
 * Builds the permission list that page calls are checked against, and decides where each call
 * goes. build_permission_list records the windows allowed for each of the program's own commands,
 * a catalogue of permission sets with allow- and deny- entries and default sets per shell
 * facility, and fixed plugin grants for the settings and tray windows. decide_page_call sends the
 * channel-fetch command to the shell, lets a plugin: command through only when a grant matches,
 * and sends any other command to the router only for a local page in a listed window.
 */
#include "context/permissions.hpp"

#include <algorithm>

namespace vexo {

namespace {

// commands lists everything the facility offers; defaults lists those allowed without an explicit
// grant.
struct Facility {
    std::string_view name;
    std::vector<std::string_view> commands;
    std::vector<std::string_view> defaults;  // commands allowed by the default set
};

// The shell's facilities and their commands.
std::vector<Facility> facilities() {
    // The list is built anew on each call. Every defaults list names only commands of its own
    // facility, and global-shortcut has none.
    return {
        {"autostart", {"enable", "disable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
        {"core:app", {"version", "name", "identifier", "app_show", "app_hide", "default_window_icon"},
         {"version", "name", "identifier", "default_window_icon"}},
        {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {"listen", "unlisten", "emit", "emit_to"}},
        {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {"new", "from_bytes", "rgba", "size"}},
        {"core:menu", {"new", "append", "prepend", "insert", "remove", "items", "popup", "set_as_app_menu"},
         {"new", "append", "prepend", "insert", "remove", "items", "popup"}},
        {"core:path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename"},
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename"}},
        {"core:resources", {"close"}, {"close"}},
        {"core:tray", {"new", "set_icon", "set_menu", "set_tooltip", "set_visible"}, {"new"}},
        {"core:webview", {"create_webview", "webview_position", "webview_size", "set_webview_focus", "print"},
         {"webview_position", "webview_size"}},
        {"core:window",
         {"close", "minimize", "maximize", "unmaximize", "toggle_maximize", "internal_toggle_maximize",
          "is_maximized", "is_minimized", "is_visible", "start_dragging", "show", "hide", "set_focus",
          "inner_size", "outer_position", "scale_factor"},
         {"is_maximized", "is_minimized", "is_visible", "inner_size", "outer_position", "scale_factor"}},
        {"deep-link", {"get_current", "register", "unregister", "is_registered"}, {"get_current"}},
        {"global-shortcut", {"register", "unregister", "is_registered"}, {}},
        {"notification", {"notify", "request_permission", "is_permission_granted"}, {"is_permission_granted"}},
        {"updater", {"check", "download", "install", "download_and_install"}, {"check", "download", "install", "download_and_install"}},
    };
}

// Underscores become dashes, so "set_focus" turns into "set-focus".
std::string dashed(std::string_view command) {
    std::string out(command);
    std::ranges::replace(out, '_', '-');
    return out;
}

}  // namespace

PermissionList build_permission_list(std::span<const PageCommand> page_commands) {
    PermissionList list;
    // A later command with the same name replaces the earlier one's window list.
    for (const PageCommand& command : page_commands) list.page_commands[command.name] = command.windows;
    // The "core" set has no permissions of its own; its default set names the default sets of the
    // core facilities.
    list.catalogue.push_back({"core",
                              {"core:path:default", "core:event:default", "core:window:default",
                               "core:webview:default", "core:app:default", "core:image:default",
                               "core:resources:default", "core:menu:default", "core:tray:default"},
                              {}});
    for (const Facility& facility : facilities()) {
        PermissionSet set{std::string(facility.name), {}, {}};
        // Each command gives an allow and a deny entry in command order, so
        // "internal_toggle_maximize" yields "allow-internal-toggle-maximize" and
        // "deny-internal-toggle-maximize".
        for (const std::string_view command : facility.defaults) set.default_set.push_back("allow-" + dashed(command));
        for (const std::string_view command : facility.commands) {
            set.permissions.push_back("allow-" + dashed(command));
            set.permissions.push_back("deny-" + dashed(command));
        }
        list.catalogue.push_back(std::move(set));
    }
    // Sorting by name puts "autostart" first and "core" before "core:app", since a prefix sorts
    // ahead.
    std::ranges::sort(list.catalogue, {}, &PermissionSet::name);

    const auto grant = [&](std::string_view command, std::string_view label) {
        // Each grant names a single window and the Local context, so it matches only calls from
        // the program's own pages.
        list.grants[std::string(command)].push_back(Grant{{std::string(label)}, {}, ExecutionContext::Local});
    };
    // Both windows may listen and unlisten, but only the settings window gets the window-control
    // commands below.
    grant("plugin:event|listen", "settings");
    grant("plugin:event|listen", "tray");
    grant("plugin:event|unlisten", "settings");
    grant("plugin:event|unlisten", "tray");
    for (const std::string_view command : {"close", "internal_toggle_maximize", "is_maximized", "minimize",
                                           "start_dragging", "toggle_maximize"}) {
        grant("plugin:window|" + std::string(command), "settings");
    }
    return list;
}

CallDecision decide_page_call(const PermissionList& permissions, const PageCall& call) {
    const std::string command(call.command);
    // The channel-fetch command goes to the shell before any other check, whether or not the page
    // is local.
    if (call.command == channel_fetch_command) return {CallRoute::Shell, {}};
    if (call.command.starts_with("plugin:")) {
        const auto found = permissions.grants.find(call.command);
        if (found != permissions.grants.end()) {
            for (const Grant& grant : found->second) {
                // A Local grant matches only calls from local pages, and any other context only
                // calls from pages that are not. So plugin:window|close from the local settings
                // page reaches the shell, while the same call from the tray window is refused.
                const bool context_ok = (grant.context == ExecutionContext::Local) == call.local_page;
                if (context_ok && std::ranges::find(grant.windows, call.window_label) != grant.windows.end()) {
                    return {CallRoute::Shell, {}};
                }
            }
        }
        // An unknown plugin command and a known one with no matching grant get the same refusal
        // text.
        return {CallRoute::Refused, "Command " + command + " not allowed by ACL"};
    }
    // The program's own commands act on the person's account, files and keys: a page that is not
    // ours (a link followed inside a window, say) gets none of them.
    if (!call.local_page) return {CallRoute::Refused, "Command " + command + " not allowed by ACL"};
    const auto found = permissions.page_commands.find(call.command);
    if (found == permissions.page_commands.end()) return {CallRoute::Refused, "Command " + command + " not found"};
    const std::vector<std::string>& windows = found->second;
    // An empty window list admits the command from any window of a local page; otherwise the
    // calling window must be listed.
    if (!windows.empty() && std::ranges::find(windows, call.window_label) == windows.end())
        return {CallRoute::Refused, "Command " + command + " not allowed by ACL"};
    return {CallRoute::Router, {}};
}

}  // namespace vexo
