#pragma once
// The session slot and its open hold as one object, with the entry points the keys, the pill and
// the tray reach it by: the start (the stuck-key guard, the microphone, the live session, the hold
// watcher), the stop, which tells a quiet hold from a voiced one and hands the voiced one to the
// finish, the hands-free toggle and the pill's ready dot, and the open hold's live words. It is
// the last part of the pipeline made: it is given the finish it hands holds to.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.hpp"
#include "dictation/finish.hpp"
#include "dictation/flags.hpp"
#include "dictation/hold.hpp"
#include "dictation/live_session.hpp"
#include "dictation/live_text.hpp"
#include "dictation/notice_board.hpp"
#include "hotkeys/ports.hpp"
#include "platform/platform.hpp"

namespace vexo {

namespace analytics {
class Analytics;
}
namespace hotkeys {
class HotkeysSlot;
}

// What the hold session is made with: the hold's own ports (each missing member filled from the
// rest when the session is made), the desktop, and the parts made before it.
struct HoldSessionPorts {
    HoldPorts hold;
    platform::Platform facilities;
    std::shared_ptr<DictationFlags> flags;
    // The live sessions its holds take and park.
    std::shared_ptr<LiveSessions> live;
    // Where a hold that failed, went silent or lost its microphone says so.
    std::shared_ptr<NoticeBoard> notices;
    // The delivery, whose window in front is the hold's target when `hold.foreground` is empty.
    std::shared_ptr<TextDelivery> delivery;
    // Where a voiced hold goes when `hold.finish` is empty.
    std::shared_ptr<FinishPipeline> finish;
    // The stuck-key guard's recent starts (the finish clears them).
    std::shared_ptr<StartTimes> start_times;
    // Queues "dictation.started" and "dictation.failed".
    std::shared_ptr<analytics::Analytics> analytics;
    // The hotkey engine once set-up started it: whether Settings records a chord, and the keys the
    // hold watcher reads.
    std::shared_ptr<hotkeys::HotkeysSlot> hotkeys;
    PillForHold show_pill_for_hold;
};

// Made by `create` only, always shared: the hands-free toggle's thread keeps a share, and a hold's
// words sink and watcher look it up at each turn (a live session or watcher still running never
// keeps a session alive).
class HoldSession final : public std::enable_shared_from_this<HoldSession> {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<HoldSession> create(HoldSessionPorts ports);
    HoldSession(Made, HoldSessionPorts ports) : ports_(std::move(ports)) {}
    HoldSession(const HoldSession&) = delete;
    HoldSession& operator=(const HoldSession&) = delete;

    DictationFlags& flags() { return *ports_.flags; }
    bool dictation_busy() const { return vexo::dictation_busy(*ports_.flags); }
    // Where live sessions open: the hold ports' origin, else the program's, read at the call (the
    // session may be made before the origins are known).
    std::string live_origin() const;

    // --- entry points (any thread: the key dispatcher, the release guard, the toggle thread, the
    // hold watcher, the quit thread and the pages)

    // The dictation keys: pressed opens a hold unless one is open, the last words are still being
    // typed, or the stuck-key guard refuses, and returns once recording began or the start failed;
    // let go is exactly `stop_dictation(StopHow::Keep)`.
    void start_dictation(hotkeys::KeyChange keys);
    // The same start for the key dispatcher: the pill, the capture thread and the live session are
    // set going here, and the wait for the microphone (up to seconds) goes on on a thread of its own,
    // so the keys after it (the release, Esc, a second tap) are acted on as they come.
    void start_dictation_without_waiting();
    // A stop while the microphone still opens ends that hold at once: it never began recording.
    void stop_dictation(hotkeys::StopHow how);
    // Ends the open hold only when it is still hold `number`: a stop decided for an older hold (by
    // the hold watcher or the release guard) never ends a newer one.
    void stop_dictation_for(std::uint64_t number, hotkeys::StopHow how);
    void toggle_hands_free();
    // The pill's "dictate" button: a hands-free hold, started on a thread of its own (a start waits
    // for the microphone, up to seconds).
    void start_hands_free();
    // DictateLock with nothing recording: the next start is hands-free.
    void request_hands_free();
    // DictateLock while recording: the hold becomes hands-free and the pill says "locked".
    void make_hold_hands_free();
    // The toggle chord's shortcut handler: acts on the press only, and not while a chord is recorded.
    void on_backup_key(hotkeys::KeyChange change);
    // The pill's ready dot for the dictation keys (on at key-down, off when the keys part).
    void show_ready_pill(bool show);
    // The pill's sounds: off when VEXO_DICTATION_SOUNDS is "0", else the `sounds` preference.
    bool sounds_on();

    // When the open hold `number` began recording; none when the session is idle or holds another.
    std::optional<std::chrono::steady_clock::time_point> open_hold_started(std::uint64_t number);

    // --- the open hold's live words

    // The hold's words sink: shows the partial words, bound to the hold `hold` so that words of a
    // session from an earlier hold never reach a later one.
    TextSink hold_text_sink(std::uint64_t hold);
    void show_partial_words(const std::string& text, bool polished);

private:
    // A start that passed its guards, waiting for its microphone's report.
    struct Opening {
        std::uint64_t number = 0;
        std::shared_ptr<CaptureBuffer> buffer;
        CaptureReportReceiver report;
        std::stop_token given_up;  // a stop took the hold meanwhile
    };
    // The start up to the wait for the microphone; none when a guard refused it.
    std::optional<Opening> begin();
    // The rest of the start: the microphone's report, its first sound, the hold open for recording.
    void open(Opening opening);
    void stop(std::optional<std::uint64_t> number, hotkeys::StopHow how);
    // A hold taken out of the slot by a stop; one whose microphone still opened never recorded.
    struct Taken {
        Hold hold;
        bool recorded = true;
    };
    void end(Taken taken, hotkeys::StopHow how);
    std::optional<Taken> take(std::optional<std::uint64_t> number, hotkeys::StopHow how);
    void refuse_start(const std::string& line);
    void fail_at_microphone(std::unique_lock<std::mutex>& session, const NoticeKind& kind);

    // The hold's ports with every missing member filled from the desktop and the program's own, the
    // origin excepted (`live_origin`); `create` sets them before any share leaves it.
    HoldPorts with_defaults();

    const HoldSessionPorts ports_;
    HoldPorts filled_;

    // The session lock and its slot: idle, one hold whose microphone is still opening (with the
    // source of its give-up signal), or one open hold.
    std::mutex session_;
    std::optional<Hold> hold_;
    std::optional<Hold> opening_;
    std::stop_source opening_stop_;
};

}  // namespace vexo
