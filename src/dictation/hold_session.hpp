#pragma once
// The session slot and its open hold as one object: the start (the stuck-key guard, the
// microphone, the live session, the hold watcher) and the stop, which tells a quiet hold from a
// voiced one and hands the voiced one to the finish. The pipeline owns it and joins it through
// `HoldSessionPorts`; its entry points run only inside the pipeline's own.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "dictation/flags.hpp"
#include "dictation/hold.hpp"
#include "dictation/live_session.hpp"
#include "dictation/live_text.hpp"
#include "dictation/notice_board.hpp"
#include "hotkeys/ports.hpp"

namespace vexo {

struct HoldSessionPorts {
    std::shared_ptr<DictationFlags> flags;
    // The live sessions its holds take and park.
    std::shared_ptr<LiveSessions> live;
    // Where a hold that failed, went silent or lost its microphone says so.
    std::shared_ptr<NoticeBoard> notices;
    // The hold ports in force, every member filled (read at each start and stop).
    std::function<HoldPorts()> ports;
    // Queues one analytics event ("dictation.started", "dictation.failed").
    std::function<void(const std::string&, const Json&)> track_event;
    // Shows one pill state for a hold; whether the pill plays its sounds.
    std::function<void(const Json&, std::optional<TargetWindow>, std::uint64_t)> show_pill_for_hold;
    std::function<bool()> sounds_on;
    // The words sink of hold `number`, given to its live session.
    std::function<TextSink(std::uint64_t number)> text_sink;
};

class HoldSession {
public:
    explicit HoldSession(HoldSessionPorts ports) : ports_(std::move(ports)) {}
    HoldSession(const HoldSession&) = delete;
    HoldSession& operator=(const HoldSession&) = delete;

    // Opens a hold unless one is open, the last words are still being typed, or the stuck-key
    // guard refuses; returns once recording began or the start failed.
    void start();
    // Ends the open hold; with `number`, only when it is still that hold: a stop decided for an
    // older hold (by the hold watcher or the release guard) never ends a newer one.
    void stop(std::optional<std::uint64_t> number, hotkeys::StopHow how);
    // When the open hold `number` began recording; none when the session is idle or holds another.
    std::optional<std::chrono::steady_clock::time_point> open_hold_started(std::uint64_t number);
    // Forgets the recent starts of the stuck-key guard.
    void clear_start_times();

private:
    void end(Hold hold, hotkeys::StopHow how);
    std::optional<Hold> take(std::optional<std::uint64_t> number);
    void refuse_start(const std::string& line);
    void fail_at_microphone(std::unique_lock<std::mutex>& session, LiveSessionPtr& live, const NoticeKind& kind,
                            std::uint64_t number);

    const HoldSessionPorts ports_;

    // The session lock and its slot: idle, or one open hold.
    std::mutex session_;
    std::optional<Hold> hold_;

    std::mutex start_times_lock_;
    std::deque<std::uint64_t> start_times_;
};

}  // namespace vexo
