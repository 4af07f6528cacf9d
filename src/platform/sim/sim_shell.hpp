#pragma once
// A recording window shell. The builder records the order in which facilities were registered
// (sim_shell.cpp); the built application keeps its windows (sim_window.hpp), tray, notifications,
// shortcuts and links as plain state that tests read back and drive (deliver a command call, a
// link, a shortcut press, a second launch). Its event loop runs posted closures on the thread that
// called `run` (sim_app.cpp, with its windows and monitors; the other facilities are in
// sim_app_facilities.cpp).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell.hpp"
#include "platform/sim/sim_window.hpp"

namespace vexo::platform::sim {

class SimTray final : public Tray {
public:
    explicit SimTray(TraySpec spec) : spec_(std::move(spec)) {}
    TraySpec spec() const;
    Result<void> set_icon(RgbaImage icon) override;
    Result<void> set_tooltip(std::string text) override;
    Result<void> set_menu(std::optional<std::vector<TrayMenuItem>> menu) override;

private:
    mutable std::mutex lock_;
    TraySpec spec_;
};

class SimApp;

// What a builder was given, in order: "single_instance", "command_handler", "deep_links",
// "updater", "notifications", "global_shortcuts", "autostart", "setup".
struct BuildRecord {
    std::vector<std::string> steps;
    std::vector<std::string> autostart_args;
    std::optional<ShellConfig> built_with;
};

class SimShell final : public Shell {
public:
    std::unique_ptr<AppBuilder> builder() override;

    // The next builds fail with this text (none: they succeed).
    void fail_builds(std::optional<std::string> error);
    // What the latest builder recorded.
    BuildRecord last_build() const;
    // The latest application built.
    std::shared_ptr<SimApp> last_app() const;

    // Monitors every new application starts with.
    void set_monitors(std::vector<Monitor> monitors);
    // The app data folder base (%APPDATA%) of new applications.
    void set_app_data_base(std::optional<std::filesystem::path> base);

private:
    friend class SimBuilder;
    mutable std::mutex lock_;
    std::optional<std::string> build_error_;
    std::shared_ptr<BuildRecord> record_ = std::make_shared<BuildRecord>();
    std::shared_ptr<SimApp> app_;
    std::vector<Monitor> monitors_;
    std::optional<std::filesystem::path> app_data_base_;
};

class SimApp final : public AppHandle, public std::enable_shared_from_this<SimApp> {
public:
    struct Parts {
        ShellConfig config;
        std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second_launch;
        CommandHandler commands;
        std::vector<std::string> autostart_args;
        std::vector<Monitor> monitors;
        std::optional<std::filesystem::path> app_data_base;
    };
    explicit SimApp(Parts parts);

    // --- driving ---
    // Delivers a page's command call through the call check; the reply arrives at `reply`.
    void invoke(CommandCall call, CommandReply reply);
    void second_launch(std::vector<std::string> args, std::string cwd);
    void open_urls(const std::string& payload);
    void press_shortcut(const Shortcut& shortcut, ShortcutState state);
    void set_toasts_available(bool available);
    void set_monitors(std::vector<Monitor> monitors);
    // New windows are refused with this text (none: they are made).
    void refuse_windows(std::optional<std::string> error);
    // Runs everything posted so far on the calling thread (for tests without an event loop).
    void drain();

    // --- reading back ---
    std::optional<int> exit_code() const;
    std::vector<std::string> registered_schemes() const;
    std::vector<std::pair<std::string, std::string>> notifications() const;
    std::vector<Toast> toasts() const;
    std::vector<Shortcut> shortcuts() const;
    std::shared_ptr<SimTray> tray() const;
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> installs() const;
    int restarts() const;
    const std::vector<std::string>& autostart_args() const { return parts_.autostart_args; }

    // --- AppHandle ---
    int run() override;
    void request_exit(int code) override;
    bool on_main_thread() const override;
    void post(std::function<void()> task) override;
    const ShellConfig& config() const override;
    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::shared_ptr<Window>> create_window(WindowSpec spec) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    Result<void> emit_all(std::string event, Json payload) override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> monitor_at(Point physical) override;
    std::optional<Monitor> primary_monitor() override;
    Result<std::shared_ptr<Tray>> create_tray(TraySpec spec) override;
    Result<void> register_scheme(std::string scheme) override;
    void on_open_url(std::function<void(AppHandle&, const std::string&)> listener) override;
    bool deliver_link_args(const std::vector<std::string>& args) override;
    bool notify(std::string title, std::string body) override;
    Result<void> show_toast(Toast toast) override;
    Result<void> autostart_enable() override;
    Result<void> autostart_disable() override;
    Result<bool> autostart_enabled() override;
    Result<Shortcut> parse_shortcut(std::string_view text) override;
    Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
    Result<void> unregister_shortcut(const Shortcut& shortcut) override;
    Result<void> unregister_all_shortcuts() override;
    Result<void> install_update(const std::filesystem::path& installer, std::vector<std::string> args) override;
    void restart() override;

    void set_main_thread(std::thread::id id);

private:
    Parts parts_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_code_;
    std::thread::id main_thread_;
    std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
    std::shared_ptr<SimTray> tray_;
    std::vector<std::string> schemes_;
    std::vector<std::function<void(AppHandle&, const std::string&)>> link_listeners_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    bool toasts_available_ = true;
    std::optional<std::string> window_error_;
    std::vector<Toast> toasts_;
    bool autostart_ = false;
    std::vector<std::pair<Shortcut, ShortcutHandler>> shortcuts_;
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> installs_;
    int restarts_ = 0;
};

}  // namespace vexo::platform::sim
