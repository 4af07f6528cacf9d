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
}

}  // namespace vexo::devservice
