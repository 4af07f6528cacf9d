#pragma once
// The hotkey engine as one running service: the hotkey state behind the hotkeys lock, the key
// engine behind its own lock, the two bounded channels and the plain threads (raw keyboard
// "vexo-keys", dispatcher, key thread, hold timer, release guard, recorder timeouts), the bindings
// chooser and registration, the once-only notices and the settings page's commands.
// The program makes one at start-up; tests make their own over the simulated platform.
#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "hotkeys/channel.hpp"
#include "hotkeys/checks.hpp"
#include "hotkeys/chord.hpp"
#include "hotkeys/engine.hpp"
#include "hotkeys/ports.hpp"
#include "hotkeys/recorder.hpp"
#include "hotkeys/saved.hpp"
#include "hotkeys/types.hpp"
#include "platform/input.hpp"

namespace vexo::hotkeys {

struct HotkeyState {
    Saved saved;
    std::vector<Binding> bindings;
    std::optional<std::filesystem::path> path;
    std::array<std::optional<std::string>, 3> off;
    bool locked = false;
    bool pairs = false;
    std::optional<Recorder> recorder;
    // Another copy holds the keys: the hold bindings stay alone for the life of this process.
    bool keys_elsewhere = false;
};

struct HotkeyRow {
    std::string action;
    std::string label;
    std::string how;
    std::vector<std::string> caps;
    std::string chord;
    std::vector<std::string> default_caps;
    std::string source;
    bool locked = false;
    std::optional<std::string> off;
};

struct HotkeysView {
    std::vector<HotkeyRow> rows;
    bool pairs = false;
};
Json hotkeys_view_json(const HotkeysView& view);

struct HotkeysPorts {
    platform::Input* input = nullptr;
    HotkeysShell* shell = nullptr;
    DictationPort* dictation = nullptr;
    OrgSettingsSource org;                  // none: no organisation configuration
    std::function<std::uint64_t()> clock;   // engine milliseconds; none: the process's monotonic clock
    std::string app_id = "ai.vexo.dictation";
    std::chrono::milliseconds record_timeout{15000};  // a chord recording still running then is cancelled
    // Runs `fire` once `record_timeout` has passed; none: a job of the engine's own waits it out.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> record_timer;
    std::chrono::milliseconds raw_report_wait{2000};
    std::chrono::milliseconds release_guard_period{100};  // how long the start waits for raw input's report
};

// What the chooser answers: the engine list and the notice to show.
struct ChooserResult {
    std::vector<Binding> engine_list;
    std::optional<std::string> notice;
};

class Hotkeys {
public:
    explicit Hotkeys(HotkeysPorts deps);
    ~Hotkeys();
    Hotkeys(const Hotkeys&) = delete;
    Hotkeys& operator=(const Hotkeys&) = delete;

    // The engine's start at set-up: state, channels and threads, hotkeys.json, the named mutex,
    // raw input, the bindings, the press chords and the first-run welcome.
    void start(std::optional<std::filesystem::path> hotkeys_json);

    // --- key engine path
    void on_raw_record(const platform::RawKeyRecord& record);
    bool on_raw_key(const KeyEvent& event, bool down);  // answers the mask flag
    void on_shortcut_event(HotkeyFeature feature, bool pressed);
    void run_hold_tick();
    // The pipeline ended a recording on its own (Esc, time limit, failure).
    void recording_ended();
    // For the hold watcher: releases the pair when the system says its keys are up.
    std::vector<FiredAction> reconcile_with_system();
    // For the hold watcher: one try at the engine's lock (none when busy or not started); with
    // `find_releases` it also takes the releases the engine missed.
    std::optional<EngineLook> watch_look(bool find_releases);
    // Sends fired actions to the dispatcher, in order.
    void dispatch_actions(const std::vector<FiredAction>& actions);
    std::uint64_t engine_ms() const;
    std::uint8_t held_modifiers_now();
    std::string recent_keys_text();

    // --- bindings
    std::optional<ChooserResult> choose_hotkeys();
    void register_hotkeys(const ChooserResult& result, bool show);
    void apply_hotkeys(bool show);
    // `generation` orders the jobs of quick successive changes: only the newest one applies.
    void apply_saved_hotkeys(std::optional<ChooserResult> result, std::uint64_t generation);
    bool show_ready_notice(std::string_view text);
    HotkeysView hotkey_rows();
    void emit_hotkeys_view();
    std::string paste_last_chord_text();
    bool bind_press_chord(PressAction action);
    std::optional<std::string> set_press_chord(PressAction action, std::optional<Chord> chord);
    void notify_once(std::string_view key, std::string_view title, std::string_view body);

    // --- page commands (the router calls these)
    Json hotkeys_view();
    Json hotkeys_check(std::string_view action, std::string_view chord);
    Result<Json> hotkeys_set(std::string_view action, std::string_view chord);
    Json hotkeys_reset(std::string_view action);
    Json hotkeys_choices();
    Json hotkeys_clashes();
    void hotkeys_record(bool on, std::optional<std::string> action);
    void hotkeys_page_key(std::string_view code, bool down);
    void hotkeys_trying(bool on, std::string_view caller_label);

    // --- read-only views for other parts and tests
    bool chord_recording() const { return chord_recording_.load(); }
    bool keys_trying() const { return keys_trying_.load(); }
    bool press_bound(PressAction action) const { return bound_[static_cast<std::size_t>(action)].load(); }
    std::optional<HotkeyState> state_copy();
    PairState pair_state_copy();
    std::uint64_t raw_key_count() const { return raw_key_count_.load(); }
    std::uint64_t engine_event_count() const { return engine_event_count_.load(); }
    std::uint64_t engine_busy_drops() const { return engine_busy_drops_.load(); }
    // Waits until the dispatcher has handled everything sent so far (tests).
    void wait_dispatcher_idle();

    // The threads' bodies.
    void dispatch_fired_loop();
    void key_thread_loop();
    void hold_timer_loop(std::stop_token stop);
    void release_guard_loop(std::stop_token stop);
    void run_keys_window(std::promise<bool> report);
    void cancel_recording_after_limit(std::uint64_t generation);
    // One pass of the release guard (sleeps are the loop's).
    void release_guard_pass(std::uint8_t& remembered, int& count);
    // Whether the guard has anything to watch after a pass: a set it remembers, or the dictation
    // pair held in the engine (or an engine too busy to say). Otherwise it sleeps until the pair
    // goes down again.
    bool release_guard_watching(std::uint8_t remembered);
    void dispatch_one(const FiredAction& action);

private:
    class InputKeys;
    struct PressShortcut {
        std::optional<std::string> text;
    };
    struct RegisteredShortcut {
        HotkeyFeature feature;
        Chord chord;
        std::string text;
    };

    void send_key_msg(KeyMsg message);
    void send_fired(const StepOutput& out);
    void log_engine_lines(const StepOutput& out);
    void wake_hold_timer();
    bool try_lock_engine();
    CheckState check_state();
    std::optional<std::string> press_text(PressAction action);  // under the hotkeys lock
    void save_locked(HotkeyState& state);
    void emit_rec_step(const RecStep& step);
    void stop_recording(bool restart);
    void spawn_job(std::function<void(std::stop_token)> job);
    // `bind_press_chord` on the shortcuts' thread.
    bool bind_press_chord_here(PressAction action);

    HotkeysPorts deps_;
    std::unique_ptr<InputKeys> keys_reader_;
    std::chrono::steady_clock::time_point clock_start_;

    std::mutex hotkeys_mutex_;
    std::mutex apply_mutex_;
    std::atomic<std::uint64_t> apply_generation_{0};
    std::optional<HotkeyState> state_;

    std::mutex engine_mutex_;
    KeyEngine engine_;
    std::atomic<bool> started_{false};

    std::mutex recent_mutex_;
    std::deque<RecentKey> recent_;

    std::mutex shortcuts_mutex_;
    std::vector<RegisteredShortcut> registered_;

    std::mutex press_mutex_;
    std::array<std::optional<std::string>, 2> press_shortcut_;
    std::array<std::atomic<bool>, 2> bound_{};

    std::atomic<std::uint64_t> raw_key_count_{0};
    std::atomic<std::uint64_t> engine_event_count_{0};
    std::atomic<std::uint64_t> engine_busy_drops_{0};
    std::atomic<std::uint64_t> dispatch_busy_since_{0};
    std::atomic<bool> keys_trying_{false};
    std::atomic<bool> chord_recording_{false};
    std::uint64_t guard_hold_ = 0;  // the release guard thread's own
    std::atomic<std::uint64_t> record_generation_{0};
    std::atomic<bool> ctrl_alone_{false};
    std::atomic<bool> single_modifier_{false};

    std::unique_ptr<BoundedChannel<KeyMsg>> fired_channel_;
    std::unique_ptr<BoundedChannel<KeyMsg>> keys_channel_;

    // Hold timer wake-up: remembered when the timer is not parked.
    std::mutex timer_mutex_;
    std::condition_variable_any timer_cv_;
    bool timer_wake_ = false;
    // The release guard's sleep between holds, ended by a key step that leaves the pair held.
    std::mutex guard_mutex_;
    std::condition_variable_any guard_cv_;
    bool guard_wake_ = false;
    std::atomic<bool> timer_started_{false};

    std::mutex dispatch_mutex_;
    std::condition_variable dispatch_cv_;
    std::uint64_t dispatch_sent_ = 0;
    std::uint64_t dispatch_done_ = 0;

    std::jthread dispatcher_;
    std::jthread release_guard_;
    std::jthread key_thread_;
    std::jthread hold_timer_;
    std::jthread keys_window_;
    struct Job {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex jobs_mutex_;
    std::vector<Job> jobs_;
};

}  // namespace vexo::hotkeys
