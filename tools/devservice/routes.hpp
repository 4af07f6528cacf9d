#pragma once
// The route groups of the service, one file each; `install_routes` puts all of them in place.
#include "devservice/devservice.hpp"

namespace vexo::devservice {

void install_routes(DevService& service);

// Whether a request carries "Authorization: Bearer " and some token (the service takes any).
bool bearer_given(const Request& request);
// The answer to a request without one.
Answer unauthorized_answer();

// GET /api/v1/health (health.cpp)
void add_health_routes(DevService& service);

// GET /login (the site), POST /api/v1/oauth/token, POST /api/v1/auth/refresh (auth_routes.cpp)
void add_auth_routes(DevService& service);

// GET /api/v1/me/devices/assist-config, POST /api/v1/me/devices/assist-events (assist_routes.cpp)
void add_assist_routes(DevService& service);

// GET /api/v1/speech/listen, the live speech WebSocket (speech_socket.cpp)
void add_speech_routes(DevService& service);

// GET /api/v1/dictation/me, POST /api/v1/dictation/checkout and /portal, POST /api/v1/oauth/web-handoff
// (plan_routes.cpp)
void add_plan_routes(DevService& service);

// POST /api/v1/speech/transcribe, the clip upload (transcribe_route.cpp)
void add_transcribe_routes(DevService& service);

// GET /dictation/latest.json, the update feed, and the packages tests put (update_routes.cpp)
void add_update_routes(DevService& service);

// GET and PUT /api/v1/dictation/settings, the person's word settings (words_routes.cpp)
void add_words_routes(DevService& service);

}  // namespace vexo::devservice
