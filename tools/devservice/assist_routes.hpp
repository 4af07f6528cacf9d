#pragma once
// The organisation side of the stand-in service: the device's assist configuration (GET
// /api/v1/me/devices/assist-config, with an entity tag and 304 for an unchanged one) and the
// analytics batches (POST /api/v1/me/devices/assist-events, each batch recorded). Both want a
// bearer token. Tests set the configuration body, or script whole answers with DevService::script.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devservice/devservice.hpp"

namespace vexo::devservice {

class AssistRoutes {
public:
    static std::shared_ptr<AssistRoutes> install(DevService& service);

    // The configuration answered from now on, as raw body text (so tests can send malformed
    // ones) and its entity tag; without a tag the answer carries no ETag header and never 304.
    void set_config(std::string body, std::optional<std::string> etag);
    // The same for a JSON body, tagged from its content.
    void set_config(const Json& body);

    // Each events batch received, as its "events" array (null when the body was not a batch).
    std::vector<Json> batches() const;
    bool wait_for_batches(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the batches hold at least `count` events in all.
    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;

    Answer config(const Request& request);
    Answer events(const Request& request);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string body_ = "{}";
    std::optional<std::string> etag_ = "\"empty\"";
    std::vector<Json> batches_;
};

}  // namespace vexo::devservice
