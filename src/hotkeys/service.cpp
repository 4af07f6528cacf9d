// The key engine's running side: the raw record path, the shortcut handler, the channels and the
// plain threads that carry the engine's decisions out.
#include "hotkeys/service.hpp"

#include <pthread.h>

#include <bit>
#include <chrono>

#include "base/log.hpp"

namespace vexo::hotkeys {
namespace {

using namespace std::chrono_literals;

// The key sent as the mask. Its own records are dropped in on_raw_record, whether injected or not,
// so a mask never reaches the engine as a key.
constexpr std::uint16_t kMaskKey = 0xE8;
// recent_ keeps at most this many raw records, dropping the oldest first, for the text quoted in
// the release guard's log line.
constexpr std::size_t kRecentKeys = 24;
// try_lock_engine tries the engine lock this many times, with a pause between tries, and then
// gives up; the raw keyboard thread never blocks on the lock.
constexpr int kLockAttempts = 256;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Gives the (action, gesture) pair that dispatch_one sends to the settings page. Ready and Retract
// give none, so nothing is sent for them. An Ask fired with trigger Hold gives ("ask", "hold"),
// Tap gives "tap", and any other trigger gives "release".
std::optional<std::pair<std::string_view, std::string_view>> gesture_of(const FiredAction& a) {
    using K = FiredAction::Kind;
    switch (a.kind) {
        case K::DictateStart: return std::pair{"dictate", "hold"};
        case K::DictateStop: return std::pair{"dictate", "stop"};
        case K::DictateCancel: return std::pair{"dictate", "cancel"};
        case K::DictateLock: return std::pair{"dictate", "lock"};
        case K::Ask:
            return std::pair{std::string_view("ask"), a.trigger == HotkeyTrigger::Hold  ? std::string_view("hold")
                                                      : a.trigger == HotkeyTrigger::Tap ? std::string_view("tap")
                                                                                        : std::string_view("release")};
        case K::Draw: return std::pair{"draw", "tap"};
        case K::Ready:
        case K::Retract: break;
    }
    return std::nullopt;
}

}  // namespace

class Hotkeys::InputKeys final : public KeyStateReader {
public:
    explicit InputKeys(platform::Input* input) : input_(input) {}
    // With no input port every key reads as up.
    bool key_down(std::uint16_t vk) override { return input_ && input_->key_down(vk); }

private:
    platform::Input* input_;
};

// keys_reader_ reads deps_.input, so deps_ must already be set, which the members' order in the
// header ensures. clock_start_ is the zero of engine_ms when no clock port is given.
Hotkeys::Hotkeys(HotkeysPorts deps)
    : deps_(std::move(deps)),
      keys_reader_(std::make_unique<InputKeys>(deps_.input)),
      clock_start_(std::chrono::steady_clock::now()) {}

Hotkeys::~Hotkeys() {
    // Only the keys window thread runs run_raw_keyboard, so raw input is stopped only when that
    // thread exists. This comes first, so no new records arrive while the rest shuts down.
    if (keys_window_.joinable() && deps_.input) deps_.input->stop_raw_keyboard();
    // Closing both channels ends the recv loops of the dispatcher and the key thread, which have
    // no stop token.
    if (fired_channel_) fired_channel_->close();
    if (keys_channel_) keys_channel_->close();
    for (std::jthread* t : {&dispatcher_, &release_guard_, &key_thread_, &hold_timer_, &keys_window_})
        t->request_stop();
    timer_cv_.notify_all();
    // The jobs are moved out under jobs_mutex_ and joined by jobs.clear() after the lock is
    // released, so a job is never joined while the lock is held.
    std::vector<Job> jobs;
    {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
    }
    for (Job& job : jobs) job.thread.request_stop();
    jobs.clear();
    // The shortcuts this service registered go with it.
    if (deps_.shell) {
        std::lock_guard lock(shortcuts_mutex_);
        for (const RegisteredShortcut& r : registered_) deps_.shell->unregister_shortcut(r.text);
        registered_.clear();
        // press_mutex_ is taken while shortcuts_mutex_ is held; any other code taking both must
        // keep this order.
        std::lock_guard press_lock(press_mutex_);
        for (auto& text : press_shortcut_)
            if (text) deps_.shell->unregister_shortcut(*text);
    }
}

std::uint64_t Hotkeys::engine_ms() const {
    // With no clock port, 1.5 s after construction gives 1500.
    if (deps_.clock) return deps_.clock();
    auto since = std::chrono::steady_clock::now() - clock_start_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint8_t Hotkeys::held_modifiers_now() { return held_modifiers(*keys_reader_); }

// FiredActions go to the dispatcher's channel; masks and recorder keys go to the key thread's.
// Both use try_send, so a full channel drops the message instead of blocking the raw keyboard
// thread. Before start both channels are null and nothing is sent.
void Hotkeys::send_key_msg(KeyMsg message) {
    bool fired = std::holds_alternative<FiredAction>(message.body);
    BoundedChannel<KeyMsg>* channel = fired ? fired_channel_.get() : keys_channel_.get();
    if (!channel) return;
    if (fired) {
        std::lock_guard lock(dispatch_mutex_);
        if (!channel->try_send(std::move(message))) return;
        // Only sends that succeed are counted, under the same lock as dispatch_done_, so
        // wait_dispatcher_idle never waits for a dropped action.
        ++dispatch_sent_;
        return;
    }
    channel->try_send(std::move(message));
}

void Hotkeys::send_fired(const StepOutput& out) {
    for (const FiredAction& a : out.fired) send_key_msg(KeyMsg{a});
}

void Hotkeys::log_engine_lines(const StepOutput& out) {
    for (const std::string& line : out.logs) log_line("hotkeys", line);
}

void Hotkeys::wake_hold_timer() {
    if (!timer_started_) return;
    {
        std::lock_guard lock(timer_mutex_);
        // The flag is set before the notify, so a wake-up that arrives while the timer is sleeping
        // between ticks is kept and handled once it parks again.
        timer_wake_ = true;
    }
    timer_cv_.notify_all();
}

// Answers with engine_mutex_ held on success; the caller must unlock it.
bool Hotkeys::try_lock_engine() {
    for (int i = 0; i < kLockAttempts; ++i) {
        if (engine_mutex_.try_lock()) return true;
        cpu_pause();
    }
    return false;
}

void Hotkeys::on_raw_record(const platform::RawKeyRecord& record) {
    // Every record is counted and kept in the recent list before any filtering, so ignored records
    // still show in the diagnostic text.
    raw_key_count_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(recent_mutex_);
        if (recent_.size() >= kRecentKeys) recent_.pop_front();
        recent_.push_back(RecentKey{engine_ms(), record.vk, record.flags, record.make_code, record.injected});
    }
    if (record.vk == 255) return;
    // A 0x11 record carrying the E0 flag is passed on as 0xA3, so the engine sees it as a key of
    // its own.
    const std::uint16_t vk = (record.vk == 0x11 && (record.flags & platform::kRawKeyE0)) ? 0xA3 : record.vk;
    const bool down = !(record.flags & platform::kRawKeyBreak);
    if (record.injected) {
        // The program's own typing and the mask key come back this way; they are not the person.
        if (vk == kMaskKey) return;
        if (deps_.dictation && deps_.dictation->recording()) {
            auto event = key_event_for_vk(vk);
            if (event && event->is_modifier())
                log_line("hotkeys", "an injected " + std::string(key_name(vk).value_or("key")) + " " +
                                        (down ? "down" : "up") + " while listening: not from a keyboard, ignored");
        }
        return;
    }
    if (vk == kMaskKey) return;
    // Esc still goes on to the engine after dismissing the notice; the pill is hidden only after
    // start.
    if (vk == 0x1B && down && deps_.dictation && deps_.dictation->take_notice_shown()) {
        log_line("dictation", "Esc: notice dismissed");
        if (started_) deps_.dictation->hide_pill();
    }
    auto event = key_event_for_vk(vk);
    if (!event) return;
    bool mask = on_raw_key(*event, down);
    // During chord recording on_raw_key never asks for the mask, so a modifier press whose bits
    // meet 0x0A is masked here instead.
    if (mask || (event->is_modifier() && (event->bits & 0x0A) && down && chord_recording_)) send_key_msg(KeyMsg{KeyMsg::Mask{}});
}

bool Hotkeys::on_raw_key(const KeyEvent& event, bool down) {
    // While a chord is being recorded, keys go to the recorder on the key thread and the engine
    // never sees them.
    if (chord_recording_) {
        send_key_msg(KeyMsg{KeyMsg::Key{event, down}});
        return false;
    }
    engine_event_count_.fetch_add(1, std::memory_order_relaxed);
    StepInput in;
    in.now = engine_ms();
    in.sys = held_modifiers_now();
    in.recording = deps_.dictation && deps_.dictation->recording();
    in.keys = keys_reader_.get();
    // The input is filled in before this check, and the event count above grows even before start.
    if (!started_) return false;
    if (!try_lock_engine()) {
        engine_busy_drops_.fetch_add(1, std::memory_order_relaxed);
        // The key is lost to the engine and counted in engine_busy_drops_. A missed release can
        // later be found by reconcile_with_system or watch_look.
        return false;
    }
    in.ctrl_alone = ctrl_alone_;
    in.single_modifier = single_modifier_;
    StepOutput out;
    engine_.raw_step(event, down, in, out);
    // Read under the lock so that waking the guard matches the state this step left.
    const bool pair_held = engine_.state().pair_slot.has_value();
    // The lock is released before logging and sending, so it is held only for the step itself.
    engine_mutex_.unlock();
    log_engine_lines(out);
    send_fired(out);
    // A pending step awaits the hold timer's ticks.
    if (out.pending) wake_hold_timer();
    // This ends the release guard's rest between holds.
    if (pair_held) {
        {
            std::lock_guard lock(guard_mutex_);
            guard_wake_ = true;
        }
        guard_cv_.notify_all();
    }
    return out.mask;
}

// Events from registered shortcuts take the engine lock blocking, unlike the raw path. A press
// wakes the hold timer even before start, though the wake is a no-op until the timer thread
// exists.
void Hotkeys::on_shortcut_event(HotkeyFeature feature, bool pressed) {
    if (chord_recording_) return;
    const std::uint64_t now = engine_ms();
    if (started_) {
        StepOutput out;
        bool recording = deps_.dictation && deps_.dictation->recording();
        {
            std::lock_guard lock(engine_mutex_);
            engine_.shortcut_event(feature, pressed, now, recording, out);
        }
        log_engine_lines(out);
        send_fired(out);
    }
    if (pressed) wake_hold_timer();
}

// Called twice per hold timer wake, to advance the engine's time-based decisions to now.
void Hotkeys::run_hold_tick() {
    if (!started_) return;
    StepOutput out;
    {
        std::lock_guard lock(engine_mutex_);
        engine_.tick(engine_ms(), out);
    }
    send_fired(out);
}

void Hotkeys::recording_ended() {
    std::lock_guard lock(engine_mutex_);
    engine_.recording_ended();
}

// Returns nothing when not started or when the lock is busy. Otherwise it returns the engine's
// queued actions first, then the missed releases; the queue is cleared under the lock, so each
// queued action is returned once.
std::vector<FiredAction> Hotkeys::reconcile_with_system() {
    if (!started_) return {};
    const std::uint8_t sys = held_modifiers_now();
    if (!engine_mutex_.try_lock()) return {};
    StepOutput out;
    FiredList fired = engine_.find_missed_releases(sys, 0, engine_ms(), out);
    FiredList queued = engine_.state().queued;
    engine_.state().queued.clear();
    engine_mutex_.unlock();
    std::vector<FiredAction> all = queued.to_vector();
    for (const FiredAction& a : fired) all.push_back(a);
    return all;
}

// The system modifiers and the time are sampled before the single lock attempt. The counters are
// atomics, so they are read after unlocking.
std::optional<EngineLook> Hotkeys::watch_look(bool find_releases) {
    if (!started_) return std::nullopt;
    EngineLook look;
    look.system = held_modifiers_now();
    look.engine_ms = engine_ms();
    if (!engine_mutex_.try_lock()) return std::nullopt;
    if (find_releases) {
        StepOutput out;
        FiredList fired = engine_.find_missed_releases(look.system, 0, look.engine_ms, out);
        look.missed = fired.to_vector();
    }
    look.machine = engine_.state().held;
    look.pair_held = engine_.state().pair_slot.has_value();
    engine_mutex_.unlock();
    look.raw_events = engine_event_count_.load();
    look.busy_skips = engine_busy_drops_.load();
    return look;
}

void Hotkeys::dispatch_actions(const std::vector<FiredAction>& actions) {
    for (const FiredAction& a : actions) send_key_msg(KeyMsg{a});
}

std::string Hotkeys::recent_keys_text() {
    // Each entry is formatted against this one instant and joined with single spaces.
    const std::uint64_t now = engine_ms();
    std::lock_guard lock(recent_mutex_);
    std::string out;
    for (const RecentKey& k : recent_) {
        if (!out.empty()) out += ' ';
        out += format_recent_key(k, now);
    }
    return out;
}

PairState Hotkeys::pair_state_copy() {
    std::lock_guard lock(engine_mutex_);
    return engine_.state();
}

void Hotkeys::run_keys_window(std::promise<bool> report) {
    pthread_setname_np(pthread_self(), "vexo-keys");
    // Every key of the system passes through this thread: it must never wait on the log's disk.
    log_hand_off_this_thread();
    // The promise is set once: by the first report of run_raw_keyboard, or as false if it returns
    // without reporting. start waits for it at most raw_report_wait.
    bool reported = false;
    deps_.input->run_raw_keyboard([this](const platform::RawKeyRecord& r) { on_raw_record(r); },
                                  [&](bool ok) {
                                      if (!reported) report.set_value(ok);
                                      reported = true;
                                  });
    if (!reported) report.set_value(false);
}

void Hotkeys::key_thread_loop() {
    // Runs until the channel is closed and recv gives nothing.
    while (auto message = keys_channel_->recv()) {
        if (std::holds_alternative<KeyMsg::Mask>(message->body)) {
            // An unassigned key between the press and release of Win or Alt keeps the system from
            // opening Start or the menu bar when the dictation keys are let go.
            const platform::KeyInput inputs[] = {{kMaskKey, 0, 0}, {kMaskKey, 0, platform::kKeyEventKeyUp}};
            if (deps_.input) deps_.input->send_input(inputs);
        } else if (auto* key = std::get_if<KeyMsg::Key>(&message->body)) {
            std::optional<RecStep> step;
            {
                std::lock_guard lock(hotkeys_mutex_);
                // With no recorder, for instance once recording has stopped, the key is dropped.
                if (!state_ || !state_->recorder) continue;
                step = recorder_step(*state_->recorder, key->event, key->down);
            }
            // The step is computed under the hotkeys lock but emitted after it is released.
            if (step) emit_rec_step(*step);
        }
    }
}

// Parks until timer_wake_ is set, then ticks 255 ms after the wake and again about 305 ms after
// it, and parks again. The sleeps' predicate is always false, so a notify never cuts them short;
// only a stop request does, and it ends the loop.
void Hotkeys::hold_timer_loop(std::stop_token stop) {
    auto sleep = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(timer_mutex_);
        timer_cv_.wait_for(lock, stop, d, [] { return false; });
        return !stop.stop_requested();
    };
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(timer_mutex_);
            if (!timer_cv_.wait(lock, stop, [&] { return timer_wake_; })) return;
            timer_wake_ = false;
        }
        if (!sleep(255ms)) return;
        run_hold_tick();
        if (!sleep(50ms)) return;
        run_hold_tick();
    }
}

// remembered and count live in release_guard_loop and carry over between passes. Chord recording,
// or no dictation in progress, clears both.
void Hotkeys::release_guard_pass(std::uint8_t& remembered, int& count) {
    bool recording = deps_.dictation && deps_.dictation->recording();
    if (chord_recording_ || !recording) {
        remembered = 0;
        count = 0;
        return;
    }
    std::string_view lock_label = "held";
    // When the lock is busy the last remembered bits are kept, and the log labels the lock "held".
    if (started_ && engine_mutex_.try_lock()) {
        const PairState& s = engine_.state();
        remembered = s.pair_slot ? s.held : 0;
        engine_mutex_.unlock();
        lock_label = "free";
    }
    if (remembered == 0) {
        count = 0;
        return;
    }
    const std::uint8_t sys = held_modifiers_now();
    // A mismatch is a remembered bit the system no longer shows as down. For example, remembered
    // 0b0101 with system 0b0001 leaves 0b0100, so it is a mismatch.
    if (!(remembered & ~sys)) {
        count = 0;
        return;
    }
    // It takes three consecutive mismatching passes, about 300 ms at the default 100 ms period.
    if (count < 2) {
        // The hold the keys disagree about: only that one is ended on the third mismatch.
        if (count == 0) guard_hold_ = deps_.dictation->hold_number();
        ++count;
        return;
    }
    std::uint64_t busy_since = dispatch_busy_since_.load();
    // Shows how long the dispatch now running has taken; the min keeps the subtraction from going
    // below zero.
    std::string dispatcher =
        busy_since ? "busy " + std::to_string(engine_ms() - std::min(engine_ms(), busy_since)) + " ms" : "idle";
    log_line("hotkeys", "the keys are up but the hold went on: let go by the release guard (machine " +
                            bits_text(remembered) + ", system " + bits_text(sys) + ", lock " + std::string(lock_label) +
                            ", dispatcher " + dispatcher + "); recent: " + recent_keys_text());
    deps_.dictation->stop_hold(guard_hold_);
    remembered = 0;
    count = 0;
}

bool Hotkeys::release_guard_watching(std::uint8_t remembered) {
    // While bits are remembered the guard keeps polling; a busy lock also counts as something to
    // watch.
    if (remembered) return true;
    if (!started_) return false;
    if (!engine_mutex_.try_lock()) return true;
    const bool held = engine_.state().pair_slot.has_value();
    engine_mutex_.unlock();
    return held;
}

void Hotkeys::release_guard_loop(std::stop_token stop) {
    std::uint8_t remembered = 0;
    int count = 0;
    // While watching, the loop skips the wait for guard_wake_ and only sleeps the period.
    // Otherwise it rests until on_raw_key wakes it.
    bool watching = false;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(guard_mutex_);
            // Between holds there is nothing to guard: no wake-ups at rest.
            if (!watching && !guard_cv_.wait(lock, stop, [&] { return guard_wake_; })) return;
            guard_wake_ = false;
            // This sleep ignores notifies and ends early only on a stop request.
            guard_cv_.wait_for(lock, stop, deps_.release_guard_period, [] { return false; });
        }
        if (stop.stop_requested()) return;
        release_guard_pass(remembered, count);
        watching = release_guard_watching(remembered);
    }
}

void Hotkeys::dispatch_one(const FiredAction& action) {
    using K = FiredAction::Kind;
    const auto started_at = std::chrono::steady_clock::now();
    // At least 1, so that 0 always means idle, even at engine time 0.
    dispatch_busy_since_ = std::max<std::uint64_t>(engine_ms(), 1);
    bool perform = true;
    // While keys are being tried on the focused settings page, actions are shown to the page but
    // not performed. An unknown focus still performs them.
    if (keys_trying_ && deps_.shell) {
        std::optional<bool> focused = deps_.shell->settings_focused();
        if (focused && *focused) perform = false;
    }
    if (auto gesture = gesture_of(action); gesture && deps_.shell) {
        Json payload = Json::object();
        payload["action"] = gesture->first;
        payload["gesture"] = gesture->second;
        deps_.shell->emit_to_settings("hotkeys:fired", payload);
    }
    DictationPort* d = deps_.dictation;
    if (perform && d) {
        switch (action.kind) {
            case K::DictateStart: d->start_dictation(KeyChange::Pressed); break;
            case K::DictateStop: d->start_dictation(KeyChange::Released); break;
            case K::DictateCancel:
                log_line("dictation", "another key went down with the dictation keys: cancelling");
                d->stop_dictation(StopHow::Cancel);
                break;
            // While recording, the current hold is made hands-free; otherwise hands-free is
            // requested and a new dictation is started.
            case K::DictateLock:
                if (d->recording()) {
                    d->make_hold_hands_free();
                } else {
                    d->request_hands_free();
                    d->start_dictation(KeyChange::Pressed);
                }
                break;
            case K::Ready:
                if (action.feature == HotkeyFeature::Dictate) d->show_ready_pill(true);
                break;
            case K::Retract:
                if (action.feature == HotkeyFeature::Dictate) d->show_ready_pill(false);
                break;
            // Ask and Draw have no dictation step here; they are only reported to the settings
            // page.
            case K::Ask:
            case K::Draw: break;
        }
    }
    dispatch_busy_since_ = 0;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
    // A slow action delays every action queued behind it on this single thread.
    if (took.count() >= 300)
        log_line("hotkeys", write_fired_action_name(action) + " took " + std::to_string(took.count()) +
                                " ms to run; keys after it waited");
}

void Hotkeys::dispatch_fired_loop() {
    // Every message received counts as done, under dispatch_mutex_, pairing with dispatch_sent_ in
    // send_key_msg.
    while (auto message = fired_channel_->recv()) {
        if (auto* action = std::get_if<FiredAction>(&message->body)) dispatch_one(*action);
        std::lock_guard lock(dispatch_mutex_);
        ++dispatch_done_;
        dispatch_cv_.notify_all();
    }
}

void Hotkeys::wait_dispatcher_idle() {
    std::unique_lock lock(dispatch_mutex_);
    // Gives up after 5 s and returns either way.
    dispatch_cv_.wait_for(lock, 5s, [&] { return dispatch_done_ >= dispatch_sent_; });
}

void Hotkeys::spawn_job(std::function<void(std::stop_token)> job) {
    std::lock_guard lock(jobs_mutex_);
    // Finished jobs are joined here, so a long session does not collect thread handles.
    std::erase_if(jobs_, [](Job& j) { return j.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // done is set only after the job returns, so erase_if joins only threads that have finished.
    // Each job gets its jthread's stop token, which the destructor requests.
    jobs_.push_back(Job{done, std::jthread([job = std::move(job), done](std::stop_token stop) {
                            job(stop);
                            done->store(true);
                        })});
}

}  // namespace vexo::hotkeys
