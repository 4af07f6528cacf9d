/*
 * These shell facilities are simulated by recording what the program asks for: the tray, link
 * schemes and listeners, notifications, toasts, the start-at-login flag, global shortcuts,
 * installs and restarts, all guarded by SimApp's `lock_`. Test-side methods read the records back,
 * or trigger behavior with `press_shortcut`, `open_urls` and `deliver_link_args`. Listeners and
 * shortcut handlers are copied under the lock and called outside it, so they can call back into
 * the application. Installing an update and restarting both end with `request_exit(0)`, so `run`
 * returns once the queued closures are done.
 */
#include "platform/sim/sim_shell.hpp"

#include <algorithm>
#include <cctype>

#include "base/url.hpp"
#include "platform/shortcut_text.hpp"

namespace vexo::platform::sim {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Bytes are cast to unsigned char before `tolower`, because passing it a negative char is
    // undefined. Only single-byte case mapping happens.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// The tray icon.

TraySpec SimTray::spec() const {
    std::lock_guard g(lock_);
    // The caller gets a copy, so later setter calls do not change it.
    return spec_;
}

Result<void> SimTray::set_icon(RgbaImage icon) {
    std::lock_guard g(lock_);
    spec_.icon = std::move(icon);
    return {};
}

Result<void> SimTray::set_tooltip(std::string text) {
    std::lock_guard g(lock_);
    spec_.tooltip = std::move(text);
    return {};
}

Result<void> SimTray::set_menu(std::optional<std::vector<TrayMenuItem>> menu) {
    std::lock_guard g(lock_);
    spec_.menu = std::move(menu);
    return {};
}

Result<std::shared_ptr<Tray>> SimApp::create_tray(TraySpec spec) {
    std::lock_guard g(lock_);
    // A new tray replaces the stored one; holders of the earlier pointer keep the old object,
    // which no longer shows up through `tray()`.
    tray_ = std::make_shared<SimTray>(std::move(spec));
    return std::shared_ptr<Tray>(tray_);
}

std::shared_ptr<SimTray> SimApp::tray() const {
    std::lock_guard g(lock_);
    return tray_;
}

// Links.

Result<void> SimApp::register_scheme(std::string scheme) {
    std::lock_guard g(lock_);
    // Schemes are stored as given, without checks, and duplicates are kept.
    schemes_.push_back(std::move(scheme));
    return {};
}

std::vector<std::string> SimApp::registered_schemes() const {
    std::lock_guard g(lock_);
    return schemes_;
}

void SimApp::on_open_url(std::function<void(AppHandle&, const std::string&)> listener) {
    std::lock_guard g(lock_);
    link_listeners_.push_back(std::move(listener));
}

void SimApp::open_urls(const std::string& payload) {
    std::vector<std::function<void(AppHandle&, const std::string&)>> listeners;
    {
        std::lock_guard g(lock_);
        // The listener list is copied so a listener can register another one without deadlocking
        // on `lock_`; the copy means a newly added listener first hears the next payload.
        listeners = link_listeners_;
    }
    for (auto& l : listeners) l(*this, payload);
}

bool SimApp::deliver_link_args(const std::vector<std::string>& args) {
    // Only a launch of exactly two arguments, program and URL, counts as a link; anything else is
    // left to the caller.
    if (args.size() != 2) return false;
    auto url = parse_url(args[1]);
    if (!url) return false;
    const std::string& scheme = url->scheme;
    bool registered = false;
    {
        std::lock_guard g(lock_);
        // Registered schemes are lowercased before comparing them with the parsed scheme, which is
        // compared as `parse_url` returns it. Schemes registered at run time and those in the
        // config both count.
        for (const auto& s : schemes_) registered = registered || lower(s) == scheme;
    }
    for (const auto& s : parts_.config.deep_link_schemes) registered = registered || lower(s) == scheme;
    if (!registered) return false;
    // Listeners receive a compact JSON array holding the single URL text.
    open_urls(json_compact(Json::array({args[1]})));
    return true;
}

// Notifications and toasts.

bool SimApp::notify(std::string title, std::string body) {
    std::lock_guard g(lock_);
    // Every notification is recorded, and the result is always true.
    notifications_.emplace_back(std::move(title), std::move(body));
    return true;
}

std::vector<std::pair<std::string, std::string>> SimApp::notifications() const {
    std::lock_guard g(lock_);
    return notifications_;
}

void SimApp::set_toasts_available(bool available) {
    std::lock_guard g(lock_);
    toasts_available_ = available;
}

Result<void> SimApp::show_toast(Toast toast) {
    std::lock_guard g(lock_);
    // When toasts are turned off, nothing is recorded and the caller gets an error.
    if (!toasts_available_) return fail("toasts are not available");
    toasts_.push_back(std::move(toast));
    return {};
}

std::vector<Toast> SimApp::toasts() const {
    std::lock_guard g(lock_);
    return toasts_;
}

// Start at login.

Result<void> SimApp::autostart_enable() {
    std::lock_guard g(lock_);
    autostart_ = true;
    return {};
}

Result<void> SimApp::autostart_disable() {
    std::lock_guard g(lock_);
    autostart_ = false;
    return {};
}

Result<bool> SimApp::autostart_enabled() {
    std::lock_guard g(lock_);
    return autostart_;
}

// Global shortcuts.

Result<Shortcut> SimApp::parse_shortcut(std::string_view text) { return parse_shortcut_text(text); }

Result<void> SimApp::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
    std::lock_guard g(lock_);
    for (auto& [s, h] : shortcuts_)
        if (s == shortcut) return fail("the shortcut is registered already");
    shortcuts_.emplace_back(shortcut, std::move(handler));
    return {};
}

Result<void> SimApp::unregister_shortcut(const Shortcut& shortcut) {
    std::lock_guard g(lock_);
    auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(), [&](auto& e) { return e.first == shortcut; });
    if (it == shortcuts_.end()) return fail("the shortcut is not registered");
    shortcuts_.erase(it);
    return {};
}

Result<void> SimApp::unregister_all_shortcuts() {
    std::lock_guard g(lock_);
    shortcuts_.clear();
    return {};
}

std::vector<Shortcut> SimApp::shortcuts() const {
    std::lock_guard g(lock_);
    std::vector<Shortcut> out;
    for (auto& [s, h] : shortcuts_) out.push_back(s);
    return out;
}

void SimApp::press_shortcut(const Shortcut& shortcut, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard g(lock_);
        for (auto& [s, h] : shortcuts_)
            if (s == shortcut) handler = h;
    }
    if (handler) handler(*this, shortcut, state);
}

// Updates and restarts.

Result<void> SimApp::install_update(const std::filesystem::path& installer, std::vector<std::string> args) {
    {
        std::lock_guard g(lock_);
        installs_.emplace_back(installer, std::move(args));
    }
    // The install is recorded before exit is requested; if an exit code was already set, that
    // earlier code stays.
    request_exit(0);
    return {};
}

void SimApp::restart() {
    {
        std::lock_guard g(lock_);
        // Each restart is only counted; the exit that follows ends `run` like any other exit
        // request.
        ++restarts_;
    }
    request_exit(0);
}

std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> SimApp::installs() const {
    std::lock_guard g(lock_);
    return installs_;
}

int SimApp::restarts() const {
    std::lock_guard g(lock_);
    return restarts_;
}

}  // namespace vexo::platform::sim
