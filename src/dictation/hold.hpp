#pragma once
// One open dictation: what a key press starts and what its release hands to the finish. The
// session slot holds at most one `Hold` under the session lock; the start guards, opens the
// microphone and the live session, and starts the hold watcher; the stop tells a quiet hold from a
// voiced one and hands the voiced one on.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "dictation/capture.hpp"
#include "dictation/delivery.hpp"
#include "dictation/live_session.hpp"
#include "dictation/notices.hpp"
#include "dictation/ports.hpp"

namespace vexo::platform {
class Audio;
class Input;
class System;
}  // namespace vexo::platform

namespace vexo {

class WatchKeys;

// The open dictation of one key press. Moved out of the session slot by the stop and handed to
// the finish task whole.
struct Hold {
    std::optional<TargetWindow> target;  // the window in front at key-down
    CaptureStopSender stop;              // keeps the capture thread running while held
    std::chrono::steady_clock::time_point started_at;  // when recording began (microphone open)
    std::shared_ptr<CaptureBuffer> buffer;
    std::uint64_t number = 0;
    LiveSessionPtr live;
    // The hold's audio at 16 kHz as far as it was resampled (at release), extended by the finish
    // with what came after: the whole hold is resampled once.
    std::vector<std::int16_t> clip = {};
    // The microphone went away while the keys were held: the hold ended without them let go.
    bool mic_lost = false;
};

// --- decisions, kept pure for the tests

// The stuck-key guard over the recent start times (ms on a monotonic clock): drops those 10 s or
// more older than `now`; refuses with 5 left, else records `now` and admits.
bool admit_start(std::deque<std::uint64_t>& start_times, std::uint64_t now);

// The stuck-key guard's recent start times: the hold session admits each start through it, and
// the finish forgets them once words came back (the keys are not stuck).
class StartTimes {
public:
    // `admit_start` under the lock.
    bool admit(std::uint64_t now);
    void clear();

private:
    std::mutex lock_;
    std::deque<std::uint64_t> times_;
};

enum class HoldVerdict { Quiet, Silent, Voiced };
// Whether a released hold said anything (16-bit samples at 16 kHz).
HoldVerdict quiet_test(std::span<const std::int16_t> samples, std::uint64_t held_ms, bool words_came_back);
// The consecutive-silence count after a quiet or silent hold; `mic_dead` when this one made three.
struct SilenceCount {
    std::uint32_t next = 0;
    bool mic_dead = false;
};
SilenceCount count_silence(HoldVerdict verdict, std::uint32_t silent_holds);
// The largest absolute sample (-32768 counts as 32768); 0 for none.
std::uint32_t peak_of(std::span<const std::int16_t> samples);

// The microphone's error text as a notice. `consent_denied` reads the per-user microphone consent
// and is asked only when the text itself does not decide.
NoticeKind classify_mic_error(std::string_view error, const std::function<bool()>& consent_denied);
// The per-user consent store (and its "NonPackaged" key) says "Deny".
bool microphone_consent_denied(platform::System& system);

// Waits until the buffer holds a sample that is not exactly 0 (a NaN counts), checking every step,
// for at most `limit`. The sleep is injected so a fake clock can drive it; it answers false when
// the wait is given up (the hold ended meanwhile).
void wait_for_first_sound(CaptureBuffer& buffer, std::chrono::milliseconds limit, std::chrono::milliseconds step,
                          const std::function<bool(std::chrono::milliseconds)>& sleep);

// --- what a hold reaches in the system; handed to the pipeline when it is made

struct HoldPorts {
    platform::Audio* audio = nullptr;    // the microphone
    platform::System* system = nullptr;  // the consent registry read
    platform::Input* keys = nullptr;     // Esc for the hold watcher
    std::function<std::optional<TargetWindow>()> foreground;  // the target at key-down
    std::string api_origin;                                  // where live sessions open
    // The capture thread's body; replaced only by tests that script the microphone's report.
    std::function<void(std::shared_ptr<CaptureBuffer>, CaptureStopReceiver, CaptureReportSender)> run_capture;
    // Milliseconds for the stuck-key guard; none: the monotonic clock.
    std::function<std::uint64_t()> clock_ms;
    // The hold's own clock (key-down, recording began, held time); none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::chrono::milliseconds mic_wait{3000};
    std::chrono::milliseconds first_sound_wait{1500};
    std::chrono::milliseconds toggle_delay{200};
    // One step of a notice row's dismiss timer (its countdown goes by 100 ms a step).
    std::chrono::milliseconds notice_step{100};
    // Where a voiced hold goes; none: the pipeline's own finish. Tests replace it to catch the
    // hand-off.
    std::function<void(Hold, bool typing_shown, std::uint64_t held_ms)> finish;
    // Starts the hold watcher for a hold; none: `spawn_hold_watcher` reading `watch_keys`.
    std::function<void(std::uint64_t number, std::shared_ptr<CaptureBuffer>)> watch;
    // What the hold watcher reads of the keys; none: the pipeline's hotkey engine.
    std::shared_ptr<WatchKeys> watch_keys;
};

}  // namespace vexo
