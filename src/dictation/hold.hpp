#pragma once
// One open dictation: what a key press starts and what its release hands to the finish.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "dictation/capture.hpp"
#include "dictation/delivery.hpp"
#include "dictation/live_session.hpp"

namespace vexo {

// The open dictation of one key press. Moved out of the session slot by the stop and handed to
// the finish task whole.
struct Hold {
    std::optional<TargetWindow> target;  // the window in front at key-down
    CaptureStopSender stop;              // keeps the capture thread running while held
    std::chrono::steady_clock::time_point started_at;  // when recording began (microphone open)
    std::shared_ptr<CaptureBuffer> buffer;
    std::uint64_t number = 0;
    LiveSessionPtr live;
};

// Starts the finish of a voiced hold on the async runtime (or a thread of its own): awaits the
// live or uploaded words, delivers them and reports the outcome. `typing_shown` tells whether the
// pill already shows "typing"; `held_ms` is how long the keys were held. Never blocks the caller.
void spawn_finish(Hold hold, bool typing_shown, std::uint64_t held_ms);

}  // namespace vexo
