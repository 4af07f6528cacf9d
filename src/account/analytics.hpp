#pragma once
// Usage events for the service: a dictation started, failed or finished, with a few numbers and a
// failure code, never any dictated text. Events wait in memory and go out in batches of up to 20,
// at once when 20 have piled up, else on the assist tick's minute.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "account/assist_config.hpp"  // TaskContext
#include "base/json.hpp"
#include "base/runtime.hpp"

// In a namespace of its own: the pipeline reaches the queue through its analytics seam, whose
// caller carries the same name.
namespace vexo::analytics {

// One event as sent: `event` always; `durationMs`, `chars`, `latencyMs`, `shapes` (unsigned
// integers) and `reason` (1 to 40 of "a"-"z" and "_") only when the caller gave them in that form.
// Keys in ascending order.
using AnalyticsEvent = Json;

inline constexpr std::size_t analytics_batch_size = 20;

// Builds the event from the caller's properties: anything outside the members above (texts of
// the dictation among them) is never copied.
AnalyticsEvent make_analytics_event(std::string_view name, const Json& properties);

// The program's one queue lives for the whole process: the dictation pipeline's analytics seam
// reaches it by name from any thread, detached ones included.

// Queues one event; when 20 or more are then queued, starts a flush in the background. Callable
// from any thread; never waits for the network.
void track_event(std::string_view name, const Json& properties);

// What a full queue calls: the account object's flush while it lives
// (`Account::install_follow_ups`). With nothing installed the full batch is dropped: there is
// nothing to send it with.
void flush_when_full(std::function<void()> spawn_flush);

// Takes the 20 oldest queued events out.
std::vector<AnalyticsEvent> take_analytics_batch();

// Sends at most one batch (the 20 oldest events) to the context's service. Without an access
// token the batch is dropped; whatever the answer, it is never queued again.
Task<void> flush_analytics(TaskContext context);

// The batch request's body: {"events": [...]}.
Json analytics_batch_body(const std::vector<AnalyticsEvent>& events);

// Tests: what is queued now, and emptying the queue.
std::vector<AnalyticsEvent> queued_analytics();
void clear_analytics_for_tests();

}  // namespace vexo::analytics
