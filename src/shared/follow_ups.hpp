#pragma once
// The follow-ups one part of the program asks of another it does not own (the settings window,
// the tray, the live session, the organisation's configuration, sign-in, deep links,
// notifications). The assembly makes one `FollowUps` and hands it to each object it makes; each
// owner installs the answers it gives as it is made, and `missing` names the ones nobody installed,
// which the program's check reports. Calls may come from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vexo {

struct FollowUpPorts {
    std::function<void(const std::string& title, const std::string& body)> notify_user;
    std::function<void()> reload_settings_page;
    std::function<void()> refresh_assist_config;
    std::function<void()> refresh_tray_and_pill;
    std::function<void(const std::string& section)> open_settings;
    // Opens the browser sign-in (it asks the person to wait instead while offline).
    std::function<void()> start_sign_in;
    // Hands a second launch's arguments to the deep-link facility, which raises its link event
    // when they are a single link of the program's scheme; answers whether it did.
    std::function<bool(const std::vector<std::string>& args)> deep_link_args;
};

class FollowUps {
public:
    // Changes the installed answers (set only the members you own).
    void install(const std::function<void(FollowUpPorts&)>& edit);
    // The names of the answers nobody has installed yet.
    std::vector<std::string> missing() const;

    void notify_user(const std::string& title, const std::string& body) const;
    void reload_settings_page() const;
    // How many times the settings page was asked to reload; what was built for the page before a
    // reload (the account view's cache) is stale after it.
    std::uint64_t settings_page_reloads() const { return settings_page_reloads_.load(); }
    void refresh_assist_config() const;
    void refresh_tray_and_pill() const;
    void open_settings(const std::string& section) const;
    void start_sign_in() const;
    // Whether the deep-link facility took the arguments as a link; false when none is installed.
    bool deep_link_args(const std::vector<std::string>& args) const;

private:
    // Copies the function out so the answer runs without the lock held (it may install answers
    // itself).
    template <typename F>
    F get(F FollowUpPorts::*member) const {
        std::lock_guard guard(mutex_);
        return ports_.*member;
    }

    mutable std::mutex mutex_;
    FollowUpPorts ports_;
    // Counted whichever answers are installed: the account view asks whether the page reloaded
    // since it was built.
    mutable std::atomic<std::uint64_t> settings_page_reloads_{0};
};

}  // namespace vexo
