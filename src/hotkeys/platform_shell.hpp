#pragma once
// The hotkeys' view of the running application: global shortcuts, notifications, events to the
// settings window and its focus, through the window shell; the named mutex and hidden process runs
// through the system facility. The organisation's settings reach the engine as a port of its own
// (`HotkeysPorts::org`), joined by the program's assembly.
#include <functional>

#include "hotkeys/ports.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"

namespace vexo::hotkeys {

class AppHotkeysShell final : public HotkeysShell {
public:
    AppHotkeysShell(platform::AppHandle& app, platform::System& system, std::function<void()> open_keys_settings)
        : app_(app), system_(system), open_keys_settings_(std::move(open_keys_settings)) {}

    bool shortcut_parses(std::string_view text) override;
    bool register_shortcut(std::string_view text, std::function<void(bool pressed)> handler) override;
    void unregister_shortcut(std::string_view text) override;
    void on_shortcuts_thread(std::function<void()> task) override;
    bool notify(std::string_view title, std::string_view body) override;
    bool toast(std::string_view app_id, std::string_view title, std::string_view body, std::string_view button,
               std::string_view argument, std::function<void()> on_activate) override;
    void emit_to_settings(std::string_view event, const Json& payload) override;
    std::optional<bool> settings_focused() override;
    MutexOutcome create_named_mutex(std::string_view name) override;
    Result<std::string> run_hidden(std::string_view program, const std::vector<std::string>& args) override;
    void open_keys_settings() override;

private:
    platform::AppHandle& app_;
    platform::System& system_;
    std::function<void()> open_keys_settings_;
};

}  // namespace vexo::hotkeys
