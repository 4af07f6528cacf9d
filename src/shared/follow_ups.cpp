/*
 * Keeps the installed follow-up answers behind one mutex and forwards each call to its answer when
 * one is set, otherwise doing nothing.
 */
#include "shared/follow_ups.hpp"

#include "base/seams.hpp"

namespace vexo {

void FollowUps::install(const std::function<void(FollowUpPorts&)>& edit) {
    // The edit runs with the lock held, so it must not call install, missing or any forwarding
    // method of this object: the mutex is not recursive.
    std::lock_guard guard(mutex_);
    edit(ports_);
}

std::vector<std::string> FollowUps::missing() const {
    std::lock_guard guard(mutex_);
    UnjoinedNames unjoined;
    // Each check records the name of a port still empty; a port added to FollowUpPorts needs its
    // own line here to be reported.
    unjoined.check(ports_.notify_user, "notify_user");
    unjoined.check(ports_.reload_settings_page, "reload_settings_page");
    unjoined.check(ports_.refresh_assist_config, "refresh_assist_config");
    unjoined.check(ports_.refresh_tray_and_pill, "refresh_tray_and_pill");
    unjoined.check(ports_.open_settings, "open_settings");
    unjoined.check(ports_.start_sign_in, "start_sign_in");
    unjoined.check(ports_.deep_link_args, "deep_link_args");
    return unjoined.take();
}

void FollowUps::notify_user(const std::string& title, const std::string& body) const {
    // The copied function runs after the lock is released, so a call already under way finishes
    // with the answer installed when it started.
    if (auto f = get(&FollowUpPorts::notify_user)) f(title, body);
}
void FollowUps::reload_settings_page() const {
    // The page reloads after a sign-in, a sign-out or a saved change: the account view it showed
    // is built again, whether or not a settings window is installed yet.
    ++settings_page_reloads_;
    if (auto f = get(&FollowUpPorts::reload_settings_page)) f();
}
void FollowUps::refresh_assist_config() const {
    if (auto f = get(&FollowUpPorts::refresh_assist_config)) f();
}
void FollowUps::refresh_tray_and_pill() const {
    if (auto f = get(&FollowUpPorts::refresh_tray_and_pill)) f();
}
void FollowUps::open_settings(const std::string& section) const {
    if (auto f = get(&FollowUpPorts::open_settings)) f(section);
}
void FollowUps::start_sign_in() const {
    if (auto f = get(&FollowUpPorts::start_sign_in)) f();
}
bool FollowUps::deep_link_args(const std::vector<std::string>& args) const {
    auto f = get(&FollowUpPorts::deep_link_args);
    if (!f) return false;
    return f(args);
}

}  // namespace vexo
