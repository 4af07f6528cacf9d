/*
 * Adds a health route that answers any GET with 200 and status ok.
 */
#include "devservice/routes.hpp"

namespace vexo::devservice {

void add_health_routes(DevService& service) {
    service.route("GET", "/api/v1/health", [](const Request&) { return Answer::json(200, Json{{"status", "ok"}}); });
}

}  // namespace vexo::devservice
