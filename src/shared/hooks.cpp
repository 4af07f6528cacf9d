#include "shared/hooks.hpp"

#include "base/seams.hpp"
#include "shared/page_command.hpp"

#include <atomic>
#include <mutex>

namespace vexo::hooks {
namespace {

// Counted whichever hooks are installed: the account view asks whether the page reloaded since
// it was built.
std::atomic<std::uint64_t> g_settings_page_reloads{0};

// Copies the function out so the hook runs without the lock held (it may install hooks itself).
template <typename F>
F get(F FollowUpPorts::*member) {
    auto hooks = installed_hooks().get();
    std::lock_guard guard(hooks->mutex);
    return hooks->ports.*member;
}

}  // namespace

ProcessWide<InstalledHooks>& installed_hooks() {
    static auto* slot = new ProcessWide<InstalledHooks>;  // never destroyed: see ProcessWide
    return *slot;
}

void install(const std::function<void(FollowUpPorts&)>& edit) {
    auto hooks = installed_hooks().get();
    std::lock_guard guard(hooks->mutex);
    edit(hooks->ports);
}

std::vector<std::string> missing() {
    auto hooks = installed_hooks().get();
    std::lock_guard guard(hooks->mutex);
    const FollowUpPorts& ports = hooks->ports;
    UnjoinedNames unjoined;
    unjoined.check(ports.notify_user, "notify_user");
    unjoined.check(ports.reload_settings_page, "reload_settings_page");
    unjoined.check(ports.refresh_assist_config, "refresh_assist_config");
    unjoined.check(ports.warm_live_if_active, "warm_live_if_active");
    unjoined.check(ports.refresh_tray_and_pill, "refresh_tray_and_pill");
    unjoined.check(ports.open_settings, "open_settings");
    unjoined.check(ports.start_sign_in, "start_sign_in");
    unjoined.check(ports.sign_out, "sign_out");
    unjoined.check(ports.deep_link_args, "deep_link_args");
    return unjoined.take();
}

void notify_user(const std::string& title, const std::string& body) {
    if (auto f = get(&FollowUpPorts::notify_user)) f(title, body);
}
void reload_settings_page() {
    // The page reloads after a sign-in, a sign-out or a saved change: the account view it showed
    // is built again, whether or not a settings window is installed yet.
    ++g_settings_page_reloads;
    if (auto f = get(&FollowUpPorts::reload_settings_page)) f();
}
void refresh_assist_config() {
    if (auto f = get(&FollowUpPorts::refresh_assist_config)) f();
}
void warm_live_if_active(const std::string& api_origin) {
    if (auto f = get(&FollowUpPorts::warm_live_if_active)) f(api_origin);
}
void refresh_tray_and_pill() {
    if (auto f = get(&FollowUpPorts::refresh_tray_and_pill)) f();
}
void open_settings(const std::string& section) {
    if (auto f = get(&FollowUpPorts::open_settings)) f(section);
}
void start_sign_in() {
    if (auto f = get(&FollowUpPorts::start_sign_in)) f();
}
Result<void> sign_out() {
    if (auto f = get(&FollowUpPorts::sign_out)) return f();
    return fail(std::string(not_available_text));
}
std::uint64_t settings_page_reloads() { return g_settings_page_reloads.load(); }

bool deep_link_args(const std::vector<std::string>& args) {
    auto f = get(&FollowUpPorts::deep_link_args);
    if (!f) return false;
    return f(args);
}

}  // namespace vexo::hooks
