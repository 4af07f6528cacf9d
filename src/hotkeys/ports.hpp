#pragma once
// What the hotkey engine needs from its neighbours, as small interfaces: the window shell and the
// system (global shortcuts, notifications, events to the settings window, the named mutex, a hidden
// process run), the dictation pipeline's entry points, and the organisation's configuration.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vexo::hotkeys {

enum class MutexOutcome { Created, AlreadyExisted, Failed };

class HotkeysShell {
public:
    virtual ~HotkeysShell() = default;

    // Global shortcuts in the facility's own text syntax ("Ctrl+Alt+Space"); the handler is told
    // press (true) and release (false).
    virtual bool shortcut_parses(std::string_view text) = 0;
    virtual bool register_shortcut(std::string_view text, std::function<void(bool pressed)> handler) = 0;
    virtual void unregister_shortcut(std::string_view text) = 0;
    // Runs `task` on the thread the shortcuts belong to (the window shell's main thread) and waits
    // for it; at once when called there. That thread also starts the engine and so takes its
    // locks: shortcuts are changed inside such a task, never by a thread that holds a lock of the
    // engine and waits for that thread.
    virtual void on_shortcuts_thread(std::function<void()> task) = 0;

    // A desktop notification; false when it could not be shown.
    virtual bool notify(std::string_view title, std::string_view body) = 0;
    // A toast with one button; activating it (body or button) runs `on_activate`. False when it
    // could not be shown.
    virtual bool toast(std::string_view app_id, std::string_view title, std::string_view body,
                       std::string_view button, std::string_view argument, std::function<void()> on_activate) = 0;

    // Emits an event to the window labelled "settings"; nothing when it is not open.
    virtual void emit_to_settings(std::string_view event, const Json& payload) = 0;
    // Whether the settings window has the focus; none when it does not exist. A failed query is false.
    virtual std::optional<bool> settings_focused() = 0;

    virtual MutexOutcome create_named_mutex(std::string_view name) = 0;
    // Runs a system program without a console window and answers its standard output.
    virtual Result<std::string> run_hidden(std::string_view program, const std::vector<std::string>& args) = 0;

    // The "Change" action of the ready notice: fetch the organisation's configuration again when
    // signed in, then open Settings at its keys section.
    virtual void open_keys_settings() = 0;
};

// How a stop ends the recording: its words kept (finished as let go), or thrown away.
enum class StopHow { Keep, Cancel };
// What a press chord's keys just did.
enum class KeyChange { Pressed, Released };

// The dictation pipeline's side of the fired actions and the press chords. The pipeline calls
// `Hotkeys::recording_ended` when it ends a recording on its own.
class DictationPort {
public:
    virtual ~DictationPort() = default;
    virtual bool recording() = 0;
    // Clears the pill's "notice shown" flag; answers whether it was set (only one caller wins).
    virtual bool take_notice_shown() = 0;
    virtual void hide_pill() = 0;
    // Pressed: a hold starts; Released: the hold ends as let go. The start returns without waiting
    // for the microphone, so that the dispatcher acts on the keys after it as they come.
    virtual void start_dictation(KeyChange keys) = 0;
    virtual void stop_dictation(StopHow how) = 0;
    // The open hold's number; the release guard remembers it when it first sees the keys disagree.
    virtual std::uint64_t hold_number() = 0;
    // Ends hold `number` as let go, but only while it is still the open one: a stop decided for an
    // earlier hold never ends a newer one.
    virtual void stop_hold(std::uint64_t number) = 0;
    virtual void show_ready_pill(bool on) = 0;
    // DictateLock while recording: mark the hold hands-free and tell the pill "locked".
    virtual void make_hold_hands_free() = 0;
    // DictateLock with nothing recording: the next start is hands-free.
    virtual void request_hands_free() = 0;
    virtual void on_backup_key(KeyChange change) = 0;
    virtual void on_paste_last_key(KeyChange change) = 0;
};

// What the chooser reads of the organisation's configuration and the dictation switch.
struct OrgHotkeySettings {
    bool hotkeys_locked = false;
    std::optional<std::string> dictate;               // the organisation's Dictate chord text
    std::optional<std::string> dictation_off_reason;  // "self_off", the organisation's reason, or none
};
using OrgSettingsSource = std::function<OrgHotkeySettings()>;

}  // namespace vexo::hotkeys
