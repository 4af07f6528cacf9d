#pragma once
// Follow-ups of shared-state events that belong to later parts of the program (settings window,
// tray, live session, organisation configuration, deep links, notifications). Those parts install
// their functions here; until they do, each call does nothing. Calls may come from any thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/process_wide.hpp"
#include "base/result.hpp"

namespace vexo::hooks {

struct FollowUpPorts {
    std::function<void(const std::string& title, const std::string& body)> notify_user;
    std::function<void()> reload_settings_page;
    std::function<void()> refresh_assist_config;
    std::function<void(const std::string& api_origin)> warm_live_if_active;
    std::function<void()> refresh_tray_and_pill;
    std::function<void(const std::string& section)> open_settings;
    // Opens the browser sign-in (it asks the person to wait instead while offline).
    std::function<void()> start_sign_in;
    // Signs out (the account side's `sign_out`); an error when the person is still signed in.
    std::function<Result<void>()> sign_out;
    // Hands a second launch's arguments to the deep-link facility, which raises its link event
    // when they are a single link of the program's scheme; answers whether it did. Empty when there
    // is no such facility.
    std::function<bool(const std::vector<std::string>& args)> deep_link_args;
};

// The hooks the calls below reach: the process's installed set (see ProcessWide; a test runs with
// a fresh, empty one).
struct InstalledHooks {
    std::mutex mutex;
    FollowUpPorts ports;
};
ProcessWide<InstalledHooks>& installed_hooks();

// Changes the installed hooks (set only the members you own).
void install(const std::function<void(FollowUpPorts&)>& edit);
// The names of the hooks nothing has installed yet.
std::vector<std::string> missing();

void notify_user(const std::string& title, const std::string& body);
void reload_settings_page();
// How many times the settings page was asked to reload; what was built for the page before a
// reload (the account view's cache) is stale after it.
std::uint64_t settings_page_reloads();
void refresh_assist_config();
void warm_live_if_active(const std::string& api_origin);
void refresh_tray_and_pill();
void open_settings(const std::string& section);
void start_sign_in();
// `not_available_text` when nothing signs out.
Result<void> sign_out();
// Whether the deep-link facility took the arguments as a link; false when none is installed.
bool deep_link_args(const std::vector<std::string>& args);

}  // namespace vexo::hooks
