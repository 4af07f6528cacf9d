/*
 * Checks how page calls are routed. build_permission_list turns the router's page-command registry
 * into a PermissionList, and decide_page_call maps each command, window label and is-our-page flag
 * to a CallDecision: go to the shell, go to the router, or refused with a message. Plugin commands
 * pass only through label grants and are otherwise refused as not allowed by ACL. The program's
 * own commands reach the router from any of our windows unless their row names windows; unknown
 * names are refused as not found. The last test checks the grant table and the permission
 * catalogue.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/router.hpp"
#include "context/permissions.hpp"

using namespace vexo;

TEST(PagePermissions, DecisionTable) {
    const PermissionList permissions = build_permission_list(ProgramRouter::create().value()->page_commands());
    // Allowed decisions carry an empty message.
    const CallDecision shell{CallRoute::Shell, {}};
    const CallDecision router{CallRoute::Router, {}};
    // For example, "Command plugin:window|minimize not allowed by ACL".
    const auto acl = [](std::string_view name) {
        return CallDecision{CallRoute::Refused, "Command " + std::string(name) + " not allowed by ACL"};
    };
    const auto not_found = [](std::string_view name) {
        return CallDecision{CallRoute::Refused, "Command " + std::string(name) + " not found"};
    };
    // Labels match exactly: "settings-x", "setting", "Settings" and "" are all refused. Window
    // commands are allowed only from settings; event listen and unlisten from settings and tray;
    // emit, notify and check from none. A page that is not ours is refused even with a matching
    // label, except for the channel fetch, which goes to the shell either way. An unknown plain
    // name is "not found", even if it differs only in case; an unknown plugin name is refused by
    // ACL instead.
    struct Case {
        std::string_view command;
        std::string_view label;
        bool local;
        CallDecision expected;
    } cases[] = {
        {"plugin:window|minimize", "settings", true, shell},
        {"plugin:window|minimize", "tray", true, acl("plugin:window|minimize")},
        {"plugin:window|minimize", "settings-x", true, acl("plugin:window|minimize")},
        {"plugin:window|minimize", "setting", true, acl("plugin:window|minimize")},
        {"plugin:window|minimize", "Settings", true, acl("plugin:window|minimize")},
        {"plugin:window|minimize", "", true, acl("plugin:window|minimize")},
        {"plugin:window|close", "settings", true, shell},
        {"plugin:window|toggle_maximize", "settings", true, shell},
        {"plugin:window|internal_toggle_maximize", "settings", true, shell},
        {"plugin:window|is_maximized", "settings", true, shell},
        {"plugin:window|start_dragging", "settings", true, shell},
        {"plugin:window|maximize", "settings", true, acl("plugin:window|maximize")},
        {"plugin:window|close", "tray", true, acl("plugin:window|close")},
        {"plugin:event|listen", "settings", true, shell},
        {"plugin:event|listen", "tray", true, shell},
        {"plugin:event|unlisten", "tray", true, shell},
        {"plugin:event|listen", "dictation", true, acl("plugin:event|listen")},
        {"plugin:event|listen", "dictation-fx", true, acl("plugin:event|listen")},
        {"plugin:event|emit", "settings", true, acl("plugin:event|emit")},
        {"plugin:notification|notify", "settings", true, acl("plugin:notification|notify")},
        {"plugin:updater|check", "settings", true, acl("plugin:updater|check")},
        {"plugin:nothing|at_all", "settings", true, acl("plugin:nothing|at_all")},
        // A matching label on a page that is not ours.
        {"plugin:window|minimize", "settings", false, acl("plugin:window|minimize")},
        {"plugin:event|listen", "tray", false, acl("plugin:event|listen")},
        // The channel fetch answers the page's own pending reply.
        {channel_fetch_command, "dictation", true, shell},
        {channel_fetch_command, "dictation-fx", false, shell},
        // The program's own commands, from any of our windows.
        {"tray_state", "dictation-fx", true, router},
        {"settings_set", "tray", true, router},
        {"dictation_action", "dictation", true, router},
        {"settings_check_update", "settings", true, router},
        {"settings_sign_out", "", true, router},
        {"no_such_command", "settings", true, not_found("no_such_command")},
        {"", "settings", true, not_found("")},
        {"plugin", "settings", true, not_found("plugin")},
        {"Tray_state", "tray", true, not_found("Tray_state")},
        // ... and from none that is not.
        {"settings_sign_out", "settings", false, acl("settings_sign_out")},
        {"settings_copy", "dictation", false, acl("settings_copy")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decide_page_call(permissions, {c.command, c.label, c.local}), c.expected)
            << c.command << " from '" << c.label << "'" << (c.local ? "" : " (not our page)");
    }
}

// A command named for some windows only (the settings page's word that it has drawn) is refused
// from the others.
TEST(PagePermissions, EveryPageCommandReachesTheRouterFromItsWindows) {
    const auto page_commands = ProgramRouter::create().value()->page_commands();
    const PermissionList permissions = build_permission_list(page_commands);
    // The program router registers 38 page commands.
    ASSERT_EQ(page_commands.size(), 38u);
    for (const std::string_view label : {"dictation", "dictation-fx", "settings", "tray"}) {
        for (const auto& [command, windows] : page_commands) {
            // A row with no window list allows every window; otherwise the label must be in the
            // list.
            const bool granted = windows.empty() || std::ranges::find(windows, label) != windows.end();
            EXPECT_EQ(decide_page_call(permissions, {command, label, true}).route,
                      granted ? CallRoute::Router : CallRoute::Refused)
                << command << " from " << label;
        }
    }
}

TEST(PagePermissions, ThePageCommandsAreTheRegistrysRows) {
    // A registry of three rows, one of them for the tray panel's page only.
    Result<Json> (*body)(const RoutedCall&) = [](const RoutedCall&) -> Result<Json> { return Json(nullptr); };
    // Each row is a name, a handler and an optional list of windows.
    auto router = CommandRouter::create({{"open_a", body}, {"open_b", body}, {"tray_only", body, {"tray"}}});
    ASSERT_TRUE(router);
    const PermissionList permissions = build_permission_list(router->page_commands());
    EXPECT_EQ(permissions.page_commands.size(), 3u);
    const CallDecision router_route{CallRoute::Router, {}};
    struct Case {
        std::string_view command, label;
        CallDecision expected;
    } cases[] = {
        {"open_a", "settings", router_route},
        {"open_b", "dictation", router_route},
        {"tray_only", "tray", router_route},
        {"tray_only", "settings", {CallRoute::Refused, "Command tray_only not allowed by ACL"}},
        // The program's own commands are not in this registry, so not in its list.
        {"settings_state", "settings", {CallRoute::Refused, "Command settings_state not found"}},
    };
    // Lookups use only this registry, so a name from the program router is "not found" here.
    for (const Case& c : cases)
        EXPECT_EQ(decide_page_call(permissions, {c.command, c.label, true}), c.expected) << c.command << " from " << c.label;
}

TEST(PagePermissions, GrantsAndCatalogue) {
    const PermissionList permissions = build_permission_list(ProgramRouter::create().value()->page_commands());
    // The pill and the overlay have no grant at all.
    for (const auto& [command, grants] : permissions.grants) {
        for (const Grant& grant : grants) {
            EXPECT_EQ(grant.context, ExecutionContext::Local) << command;
            EXPECT_TRUE(grant.webviews.empty()) << command;
            for (const std::string& label : grant.windows) {
                EXPECT_TRUE(label == "settings" || label == "tray") << command << " " << label;
            }
        }
    }
    // Eight plugin commands have grants; event listen has two, one for each window that may use
    // it.
    EXPECT_EQ(permissions.grants.size(), 8u);
    EXPECT_EQ(permissions.grants.at("plugin:event|listen").size(), 2u);

    std::vector<std::string> names;
    for (const PermissionSet& set : permissions.catalogue) names.push_back(set.name);
    // The catalogue names come in sorted order.
    EXPECT_EQ(names, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                               "core:path", "core:resources", "core:tray", "core:webview",
                                               "core:window", "deep-link", "global-shortcut", "notification",
                                               "updater"}));
    // Index 1 is core, going by the sorted order above; its default set keeps its own order, which
    // is not sorted.
    const PermissionSet& core = permissions.catalogue[1];
    EXPECT_EQ(core.default_set,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    // The updater set, last in the catalogue, holds both allow and deny forms of check.
    const PermissionSet& updater = permissions.catalogue.back();
    EXPECT_NE(std::ranges::find(updater.permissions, "allow-check"), updater.permissions.end());
    EXPECT_NE(std::ranges::find(updater.permissions, "deny-check"), updater.permissions.end());
}
