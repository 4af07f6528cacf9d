/*
 * Queues usage events and sends them to the service in batches. `make_analytics_event` keeps only
 * the allowed properties of an event. `track_event` queues it under the mutex, and once 20 or more
 * wait it calls the installed flush outside the lock, or drops a batch when none is installed.
 * `flush_analytics` takes up to 20 of the oldest events and posts them once with an access token.
 * The queue and the full-queue callback share one mutex.
 */
#include "account/analytics.hpp"

#include "base/gcc12_coroutines.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>

#include "account/assist_config.hpp"
#include "account/token_refresh.hpp"
#include "shared/http_client.hpp"

namespace vexo::analytics {
namespace {

// Accepts only texts of 1 to 40 characters, each a lowercase letter or underscore: "no_audio"
// passes, while "" and "NoAudio" do not.
bool is_reason(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > 40) return false;
    for (char c : text)
        if (c != '_' && (c < 'a' || c > 'z')) return false;
    return true;
}

// Integers from 0 to the largest unsigned 64-bit value; fractions, negatives and texts are not.
std::optional<std::uint64_t> count_value(const Json& value) {
    // Unsigned is checked first because a value above the signed 64-bit maximum fits only there; a
    // signed -3 falls through to none.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

}  // namespace

std::vector<AnalyticsEvent> Analytics::take_analytics_batch() {
    std::lock_guard guard(mutex_);
    // With 7 queued, all 7 move out; with 25 queued, the 20 oldest go and 5 stay.
    std::size_t n = std::min(queue_.size(), analytics_batch_size);
    std::vector<AnalyticsEvent> batch(std::make_move_iterator(queue_.begin()),
                                      std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    return batch;
}

void Analytics::flush_when_full(std::function<void()> spawn_flush) {
    std::lock_guard guard(mutex_);
    on_full_ = std::move(spawn_flush);
}

AnalyticsEvent make_analytics_event(std::string_view name, const Json& properties) {
    // Slots follow `count_keys`: 0 durationMs, 1 chars, 2 latencyMs, 3 shapes. A key of the wrong
    // type leaves its slot empty, so that key is left out of the event.
    std::optional<std::uint64_t> counts[4];
    const char* count_keys[4] = {"durationMs", "chars", "latencyMs", "shapes"};
    std::optional<std::string> reason;
    if (properties.is_object()) {
        for (int i = 0; i < 4; ++i)
            if (auto it = properties.find(count_keys[i]); it != properties.end()) counts[i] = count_value(*it);
        if (auto it = properties.find("reason"); it != properties.end() && is_reason(*it))
            reason = it->get<std::string>();
    }
    // Written key by key in ascending order.
    AnalyticsEvent event = Json::object();
    if (counts[1]) event["chars"] = *counts[1];
    if (counts[0]) event["durationMs"] = *counts[0];
    event["event"] = std::string(name);
    if (counts[2]) event["latencyMs"] = *counts[2];
    if (reason) event["reason"] = *reason;
    if (counts[3]) event["shapes"] = *counts[3];
    return event;
}

void Analytics::track_event(std::string_view name, const Json& properties) {
    auto event = make_analytics_event(name, properties);
    std::function<void()> on_full;
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(event));
        // The callback is copied under the lock. While the queue stays at 20 or more, each further
        // event calls it again.
        if (queue_.size() >= analytics_batch_size) on_full = on_full_;
        else return;
    }
    // Called without the lock: the flush takes its batch under it.
    if (on_full) on_full();
    else (void)take_analytics_batch();
}

Json analytics_batch_body(const std::vector<AnalyticsEvent>& events) {
    Json body = Json::object();
    body["events"] = Json::array();
    for (const auto& e : events) body["events"].push_back(e);
    return body;
}

Task<void> flush_analytics(std::shared_ptr<Analytics> queue, TaskContext context) {
    // The batch leaves the queue before the token is asked for, so a missing token or client loses
    // it.
    auto batch = queue->take_analytics_batch();
    if (batch.empty()) co_return;
    auto token = co_await access_token_for_request(context.api_origin);
    if (!token) co_return;
    auto client = http_client();
    if (!client) co_return;
    HttpRequest request;
    request.method = "POST";
    request.url = api_url(context.api_origin, "/api/v1/me/devices/assist-events");
    request.header("Authorization", "Bearer " + *token);
    request.json(analytics_batch_body(batch));
    request.timeout = timeouts::analytics;
    // Sent once or lost: the answer does not matter.
    (void)co_await client->send(std::move(request));
}

std::vector<AnalyticsEvent> Analytics::queued_analytics() const {
    std::lock_guard guard(mutex_);
    // A copy taken under the lock, so the caller reads it without holding the mutex.
    return {queue_.begin(), queue_.end()};
}

}  // namespace vexo::analytics
