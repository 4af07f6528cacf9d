/*
 * Serves the dictation settings over GET and PUT, with both routes sharing one WordsRoutes whose
 * kept JSON is read and replaced under its mutex; a request without a bearer token gets the
 * unauthorized answer.
 */
#include "devservice/words_routes.hpp"

#include "devservice/routes.hpp"

namespace vexo::devservice {
std::shared_ptr<WordsRoutes> WordsRoutes::install(DevService& service) {
    // Each route's lambda holds a copy of this pointer, so the object outlives install even when
    // the caller drops the result.
    auto routes = std::make_shared<WordsRoutes>();
    service.route("GET", "/api/v1/dictation/settings", [routes](const Request& r) { return routes->get(r); });
    service.route("PUT", "/api/v1/dictation/settings", [routes](const Request& r) { return routes->put(r); });
    return routes;
}

void add_words_routes(DevService& service) { (void)WordsRoutes::install(service); }

void WordsRoutes::set_settings(Json settings) {
    std::lock_guard guard(mutex_);
    settings_ = std::move(settings);
}

Json WordsRoutes::settings() const {
    std::lock_guard guard(mutex_);
    return settings_;
}

Answer WordsRoutes::get(const Request& request) const {
    if (!bearer_given(request)) return unauthorized_answer();
    return Answer::json(200, Json{{"settings", settings()}});
}

Answer WordsRoutes::put(const Request& request) {
    if (!bearer_given(request)) return unauthorized_answer();
    auto body = request.json();
    // A body that does not parse as JSON leaves the kept settings untouched.
    if (!body) return Answer::json(400, Json{{"error", "expected a JSON body"}});
    // The body replaces the settings whole; nothing is merged.
    set_settings(*body);
    return Answer::json(200, Json{{"settings", *body}});
}

}  // namespace vexo::devservice
