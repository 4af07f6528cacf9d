#pragma once
// Usage events for the service: a dictation started, failed or finished, with a few numbers and a
// failure code, never any dictated text. Events wait in memory and go out in batches of up to 20,
// at once when 20 have piled up, else on the assist tick's minute.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "account/assist_config.hpp"  // TaskContext
#include "base/json.hpp"
#include "base/runtime.hpp"

// In a namespace of its own: the pipeline's own `track_event` hands its events to the queue, and
// carries the same name.
namespace vexo::analytics {

// One event as sent: `event` always; `durationMs`, `chars`, `latencyMs`, `shapes` (unsigned
// integers) and `reason` (1 to 40 of "a"-"z" and "_") only when the caller gave them in that form.
// Keys in ascending order.
using AnalyticsEvent = Json;

inline constexpr std::size_t analytics_batch_size = 20;

// Builds the event from the caller's properties: anything outside the members above (texts of
// the dictation among them) is never copied.
AnalyticsEvent make_analytics_event(std::string_view name, const Json& properties);

// The queue of events waiting to be sent. The program's assembly makes one and hands it to the
// dictation pipeline (which queues its events from any thread, detached ones included) and to the
// account object (which flushes it on the assist tick and when it fills). Shared: a flush running
// on the runtime keeps its own share.
class Analytics {
public:
    static std::shared_ptr<Analytics> create() { return std::make_shared<Analytics>(); }
    Analytics() = default;
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // Queues one event; when 20 or more are then queued, starts a flush in the background.
    // Callable from any thread; never waits for the network.
    void track_event(std::string_view name, const Json& properties);

    // What a full queue calls: the account object's flush while it lives
    // (answered as the account object is made). With nothing installed the full batch is dropped: there is
    // nothing to send it with.
    void flush_when_full(std::function<void()> spawn_flush);

    // Takes the 20 oldest queued events out.
    std::vector<AnalyticsEvent> take_analytics_batch();

    // What is queued now.
    std::vector<AnalyticsEvent> queued_analytics() const;

private:
    mutable std::mutex mutex_;
    std::deque<AnalyticsEvent> queue_;  // oldest first
    std::function<void()> on_full_;     // under mutex_
};

// Sends at most one batch (the 20 oldest events of `queue`) to the context's service. Without an
// access token the batch is dropped; whatever the answer, it is never queued again.
Task<void> flush_analytics(std::shared_ptr<Analytics> queue, TaskContext context);

// The batch request's body: {"events": [...]}.
Json analytics_batch_body(const std::vector<AnalyticsEvent>& events);

}  // namespace vexo::analytics
