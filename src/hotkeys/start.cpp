// The hotkey engine's start at set-up: state and channels, the plain threads, hotkeys.json, the
// named mutex that decides whether this copy hooks the keyboard, raw input, the bindings, the
// press chords and the first-run welcome.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "hotkeys/service.hpp"

namespace vexo::hotkeys {
namespace {

// Failing to create the start-up threads cannot be recovered from: the failure is written to
// stderr and the process aborts.
[[noreturn]] void spawn_failed() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

// Puts spaces around each plus sign, turning "A+B" into "A + B".
std::string spaced(std::string caps) {
    std::string out;
    for (char c : caps) {
        if (c == '+') out += " + ";
        else out += c;
    }
    return out;
}

}  // namespace

void Hotkeys::start(std::optional<std::filesystem::path> hotkeys_json) {
    // Each channel is created before the thread that receives from it. timer_started_ is set only
    // after the hold timer exists, so wake_hold_timer stays a no-op until then.
    started_ = true;
    try {
        fired_channel_ = std::make_unique<BoundedChannel<KeyMsg>>(kKeyChannelCapacity);
        dispatcher_ = std::jthread([this] { dispatch_fired_loop(); });
        release_guard_ = std::jthread([this](std::stop_token stop) { release_guard_loop(stop); });
        keys_channel_ = std::make_unique<BoundedChannel<KeyMsg>>(kKeyChannelCapacity);
        key_thread_ = std::jthread([this] { key_thread_loop(); });
        hold_timer_ = std::jthread([this](std::stop_token stop) { hold_timer_loop(stop); });
        timer_started_ = true;
    } catch (const std::system_error&) {
        spawn_failed();
    }

    Saved saved = load_saved(hotkeys_json);
    const bool welcomed = saved.welcomed;
    {
        std::lock_guard lock(hotkeys_mutex_);
        state_ = HotkeyState{};
        state_->saved = std::move(saved);
        state_->path = hotkeys_json;
    }

    // Only the copy that creates the mutex hooks the keyboard. Any other outcome, including having
    // no shell, binds only the press chords, with no raw input, no hold bindings and no welcome.
    MutexOutcome mutex = deps_.shell ? deps_.shell->create_named_mutex("Local\\VexoDesktopHotkeys") : MutexOutcome::Failed;
    if (mutex != MutexOutcome::Created) {
        log_line("hotkeys", "another app on this computer has the keys: not hooking them here");
        {
            std::lock_guard lock(hotkeys_mutex_);
            state_->keys_elsewhere = true;
        }
        notify_once("second-copy", "Another app is using the dictation keys",
                    "Another app is using the dictation keys. Quit it, or choose other keys in Settings.");
        bind_press_chord(PressAction::toggle);
        bind_press_chord(PressAction::pasteLast);
        emit_hotkeys_view();
        return;
    }

    (void)key_name(0);  // builds the key-name table before the first key arrives
    bool raw_on = false;
    // If the thread cannot be created, or no report comes within raw_report_wait, raw_on stays
    // false and pairs is off. A failed thread creation is not logged.
    std::promise<bool> report;
    std::future<bool> reported = report.get_future();
    bool thread_started = false;
    try {
        keys_window_ = std::jthread([this, report = std::move(report)]() mutable { run_keys_window(std::move(report)); });
        thread_started = true;
    } catch (const std::system_error&) {
    }
    if (thread_started) {
        if (reported.wait_for(deps_.raw_report_wait) == std::future_status::ready) raw_on = reported.get();
        log_line("hotkeys", std::string("raw keyboard input ") + (raw_on ? "on" : "refused"));
    }
    {
        std::lock_guard lock(hotkeys_mutex_);
        state_->pairs = raw_on;
    }
    apply_hotkeys(true);
    bind_press_chord(PressAction::toggle);
    bind_press_chord(PressAction::pasteLast);

    // The welcome is shown only once and only when a Dictate binding exists. welcomed is saved
    // only after the notice is actually shown, so a failed showing is tried again at the next
    // start.
    if (welcomed) return;
    std::optional<Binding> dictate;
    {
        std::lock_guard lock(hotkeys_mutex_);
        for (const Binding& b : state_->bindings)
            if (b.feature == HotkeyFeature::Dictate) {
                dictate = b;
                break;
            }
    }
    if (!dictate) return;
    if (!show_ready_notice("Hold " + spaced(caps_text(dictate->chord, HostOs::windows)) + " to dictate")) return;
    std::lock_guard lock(hotkeys_mutex_);
    // Checked again under the lock before saving, so a concurrent change does not save it twice.
    if (!state_->saved.welcomed) {
        state_->saved.welcomed = true;
        save_locked(*state_);
    }
}

}  // namespace vexo::hotkeys
