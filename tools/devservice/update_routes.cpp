/*
 * Serves an update feed and package downloads on the dev service. install creates the host and
 * registers a GET handler on the feed path that returns whatever feed_ holds under the mutex, so
 * set_feed and set_feed_json change the answer for later requests. put_package registers a fixed
 * response at any path, with the given bytes and an octet-stream type unless the shape names one.
 */
#include "devservice/update_routes.hpp"

#include "devservice/routes.hpp"

namespace vexo::devservice {

std::shared_ptr<UpdateHost> UpdateHost::install(DevService& service) {
    std::shared_ptr<UpdateHost> host(new UpdateHost(service));
    service.route("GET", std::string(update_feed_path), [host](const Request&) {
        std::lock_guard guard(host->mutex_);
        return host->feed_;
    });
    return host;
}

void UpdateHost::set_feed(unsigned status, std::string body) {
    std::lock_guard guard(mutex_);
    feed_ = Answer::text(status, std::move(body), "application/json");
}

void UpdateHost::set_feed_json(const Json& feed) {
    std::lock_guard guard(mutex_);
    feed_ = Answer::json(200, feed);
}

void UpdateHost::put_package(const std::string& path, std::string bytes, Answer shape) {
    shape.body = std::move(bytes);
    if (!find_header(shape.headers, "Content-Type")) shape.header("Content-Type", "application/octet-stream");
    // The shape is copied into the handler, so each request returns the same answer; a later call
    // for the same path goes to service.route again.
    service_.route("GET", path, [shape = std::move(shape)](const Request&) { return shape; });
}

void add_update_routes(DevService& service) { (void)UpdateHost::install(service); }

}  // namespace vexo::devservice
