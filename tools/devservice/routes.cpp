/*
 * Installs every route group on a service and holds the bearer check and 401 answer that the
 * groups share.
 */
#include "devservice/routes.hpp"

namespace vexo::devservice {

// A new group of routes adds one line here.
void install_routes(DevService& service) {
    add_health_routes(service);
    add_auth_routes(service);
    add_speech_routes(service);
    add_transcribe_routes(service);
    add_update_routes(service);
    add_assist_routes(service);
    add_plan_routes(service);
    add_words_routes(service);
}

// Any token passes; a bare "Bearer " header of seven characters fails the size test.
bool bearer_given(const Request& request) {
    auto auth = request.header("Authorization");
    return auth && auth->starts_with("Bearer ") && auth->size() > 7;
}

Answer unauthorized_answer() { return Answer::json(401, Json{{"error", "unauthorized"}}); }

}  // namespace vexo::devservice
