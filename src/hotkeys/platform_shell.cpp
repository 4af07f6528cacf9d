/*
 * Adapts the application handle and the system facility to the hotkey engine's shell interface.
 * Most calls copy or parse their arguments, forward them to one platform call, and reduce the
 * platform's optional or result answer to a bool or an optional. The "settings" window is looked
 * up by its label on each call, so no window is kept between calls. The "Change" action runs a
 * callback stored at construction.
 */
#include "hotkeys/platform_shell.hpp"

namespace vexo::hotkeys {

bool AppHotkeysShell::shortcut_parses(std::string_view text) { return app_.parse_shortcut(text).has_value(); }

bool AppHotkeysShell::register_shortcut(std::string_view text, std::function<void(bool pressed)> handler) {
    // A text the platform cannot parse answers false and registers nothing.
    auto shortcut = app_.parse_shortcut(text);
    if (!shortcut) return false;
    return app_
        .register_shortcut(*shortcut,
                           [handler = std::move(handler)](platform::AppHandle&, const platform::Shortcut&,
                                                          platform::ShortcutState state) {
                               // The platform handle and shortcut are dropped, and the handler
                               // learns only whether the state is Pressed, so any other state
                               // reaches it as a release (false).
                               handler(state == platform::ShortcutState::Pressed);
                           })
        .has_value();
}

void AppHotkeysShell::unregister_shortcut(std::string_view text) {
    // A text that does not parse, and the platform's answer to unregistering, are both ignored, so
    // an unknown or malformed text does nothing.
    if (auto shortcut = app_.parse_shortcut(text)) (void)app_.unregister_shortcut(*shortcut);
}

void AppHotkeysShell::on_shortcuts_thread(std::function<void()> task) { app_.run_on_main(std::move(task)); }

bool AppHotkeysShell::notify(std::string_view title, std::string_view body) {
    return app_.notify(std::string(title), std::string(body));
}

bool AppHotkeysShell::toast(std::string_view app_id, std::string_view title, std::string_view body,
                            std::string_view button, std::string_view, std::function<void()> on_activate) {
    // The views are copied into owned strings for the toast. The unnamed argument parameter is not
    // passed on; only the app id, title, body, button and activation callback are.
    platform::Toast t{std::string(app_id), std::string(title), std::string(body), std::string(button),
                      std::move(on_activate)};
    return app_.show_toast(std::move(t)).has_value();
}

void AppHotkeysShell::emit_to_settings(std::string_view event, const Json& payload) {
    if (auto window = app_.window("settings")) (void)window->emit(std::string(event), payload);
}

std::optional<bool> AppHotkeysShell::settings_focused() {
    auto window = app_.window("settings");
    if (!window) return std::nullopt;
    auto focused = window->is_focused();
    // A failed focus query (an empty answer) becomes false rather than none, so none means only
    // that the window is missing.
    return focused && *focused;
}

MutexOutcome AppHotkeysShell::create_named_mutex(std::string_view name) {
    // Failed breaks to the shared return below, which also catches any outcome value not listed
    // here.
    switch (system_.create_named_mutex(name).outcome) {
        case platform::NamedMutexOutcome::Created: return MutexOutcome::Created;
        case platform::NamedMutexOutcome::AlreadyExisted: return MutexOutcome::AlreadyExisted;
        case platform::NamedMutexOutcome::Failed: break;
    }
    return MutexOutcome::Failed;
}

Result<std::string> AppHotkeysShell::run_hidden(std::string_view program, const std::vector<std::string>& args) {
    return system_.run_hidden(program, args);
}

void AppHotkeysShell::open_keys_settings() {
    // With an empty callback the action does nothing.
    if (open_keys_settings_) open_keys_settings_();
}

}  // namespace vexo::hotkeys
