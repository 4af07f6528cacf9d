/*
 * Serves the assist configuration and collects posted assist event batches for a development
 * service, while the test side reads what arrived. install registers both routes with handlers
 * that share one AssistRoutes through captured shared pointers, and returns that object. A mutex
 * guards the configuration, its ETag and the batches, and the condition variable wakes waiters
 * after each posted batch. Both routes answer unauthorized when no bearer is given.
 */
#include "devservice/assist_routes.hpp"

#include "base/crypto.hpp"
#include "devservice/routes.hpp"

namespace vexo::devservice {
std::shared_ptr<AssistRoutes> AssistRoutes::install(DevService& service) {
    auto routes = std::make_shared<AssistRoutes>();
    service.route("GET", "/api/v1/me/devices/assist-config", [routes](const Request& r) { return routes->config(r); });
    service.route("POST", "/api/v1/me/devices/assist-events", [routes](const Request& r) { return routes->events(r); });
    return routes;
}

void add_assist_routes(DevService& service) { (void)AssistRoutes::install(service); }

void AssistRoutes::set_config(std::string body, std::optional<std::string> etag) {
    std::lock_guard guard(mutex_);
    body_ = std::move(body);
    etag_ = std::move(etag);
}

void AssistRoutes::set_config(const Json& body) {
    auto text = json_compact(body);
    auto digest = sha256(text);
    // The ETag is the quoted lower-case hex of the first 8 bytes of the SHA-256 of the compact
    // JSON, 16 hex digits.
    set_config(text, "\"" + hex_lower(std::span<const std::uint8_t>(digest.data(), 8)) + "\"");
}

std::vector<Json> AssistRoutes::batches() const {
    std::lock_guard guard(mutex_);
    return batches_;
}

bool AssistRoutes::wait_for_batches(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
}

bool AssistRoutes::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t events = 0;
        // Only array batches count toward events, and a null batch counts as zero.
        for (const auto& batch : batches_) events += batch.is_array() ? batch.size() : 0;
        return events >= count;
    });
}

Answer AssistRoutes::config(const Request& request) {
    if (!bearer_given(request)) return unauthorized_answer();
    std::lock_guard guard(mutex_);
    // Only an exact match of If-None-Match gets a 304 with an empty body.
    if (etag_ && request.header("If-None-Match") == *etag_) return Answer::text(304, "").header("ETag", *etag_);
    auto answer = Answer::text(200, body_, "application/json");
    if (etag_) answer.header("ETag", *etag_);
    return answer;
}

Answer AssistRoutes::events(const Request& request) {
    if (!bearer_given(request)) return unauthorized_answer();
    auto body = request.json();
    Json batch = body && body->is_object() && body->contains("events") ? (*body)["events"] : Json(nullptr);
    {
        std::lock_guard guard(mutex_);
        // Even a rejected body is recorded, as null, and wakes waiters, so wait_for_batches counts
        // bad requests too.
        batches_.push_back(batch);
    }
    changed_.notify_all();
    if (batch.is_null()) return Answer::json(400, Json{{"error", "expected {\"events\": [...]}"}});
    return Answer::json(202, Json{{"accepted", batch.size()}});
}

}  // namespace vexo::devservice
