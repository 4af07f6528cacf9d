/*
 * Answers the account, plan-link and hand-off requests from one shared PlanRoutes, whose options a
 * test can swap while requests are being served. install makes the object and registers four
 * handlers, and each handler holds its own copy of the shared pointer, so the object lives as long
 * as the routes do. Every handler first checks for a bearer header and answers 401 without one. It
 * then takes a copy of the options under the mutex and builds its answer from that copy alone.
 */
#include "devservice/plan_routes.hpp"

#include "base/url.hpp"

namespace vexo::devservice {
namespace {

constexpr std::string_view checkout_site = "https://pay.vexo.test";

bool has_bearer(const Request& request) {
    auto value = request.header("Authorization");
    // Only the "Bearer " prefix and at least one more character are checked. A header of exactly
    // "Bearer " (seven characters) fails, and the token itself is never examined.
    return value && value->starts_with("Bearer ") && value->size() > 7;
}

Answer unauthorised() { return Answer::json(401, Json{{"error", "sign in first"}}); }

// Refused leaves the switch and becomes a 402 carrying the refusal words. With the default options
// that is 402 {"error":"Your workspace admin manages billing."}.
Answer link_answer(PlanOptions::Link kind, const std::string& url, const std::string& refusal) {
    switch (kind) {
        case PlanOptions::Link::Given: return Answer::json(200, Json{{"url", url}});
        case PlanOptions::Link::None: return Answer::json(200, Json::object());
        case PlanOptions::Link::Refused: break;
    }
    return Answer::json(402, Json{{"error", refusal}});
}

}  // namespace

// Each call builds a new Json, so a test may change the returned body before putting it in
// PlanOptions::me.
Json PlanOptions::free_plan() {
    return Json{{"planLabel", "Free"},
                {"plan", "free"},
                {"limited", true},
                {"words", Json{{"used", 120}, {"limit", 2000}, {"resetsAt", 1767225600000}}},
                {"status", "active"},
                {"canPay", true},
                {"managed", false},
                {"settings", Json{{"words", Json::array({"Vorlo"})}}}};
}

Json PlanOptions::pro_plan() {
    return Json{{"planLabel", "Pro"},      {"plan", "pro"},      {"limited", false},
                {"words", Json{{"used", 40210}}}, {"status", "active"},   {"renewsAt", 1769904000000},
                {"ending", false},         {"canPay", true},     {"managed", false}};
}

Json PlanOptions::team_plan() {
    return Json{{"planLabel", "Team"},
                {"plan", "team"},
                {"limited", true},
                {"words", Json{{"used", 9000}, {"limit", 10000}, {"resetsAt", 1767225600000}}},
                {"status", "past_due"},
                {"renewsAt", 1769904000000},
                {"ending", true},
                {"canPay", false},
                {"managed", true},
                {"announcement", "Maintenance on Sunday from 02:00 UTC."}};
}

// The caller keeps the returned pointer in order to call set_options later.
std::shared_ptr<PlanRoutes> PlanRoutes::install(DevService& service) {
    auto routes = std::make_shared<PlanRoutes>();
    service.route("GET", "/api/v1/dictation/me", [routes](const Request& r) { return routes->me(r); });
    service.route("POST", "/api/v1/dictation/checkout", [routes](const Request& r) { return routes->checkout(r); });
    service.route("POST", "/api/v1/dictation/portal", [routes](const Request& r) { return routes->portal(r); });
    service.route("POST", "/api/v1/oauth/web-handoff", [routes](const Request& r) { return routes->handoff(r); });
    return routes;
}

// The pointer is dropped here, so nothing can reach set_options and these routes keep the default
// PlanOptions.
void add_plan_routes(DevService& service) { (void)PlanRoutes::install(service); }

void PlanRoutes::set_options(PlanOptions options) {
    std::lock_guard guard(mutex_);
    options_ = std::move(options);
}

// Returns a copy, so a handler works from one consistent snapshot even if set_options runs in the
// middle of a request.
PlanOptions PlanRoutes::options() const {
    std::lock_guard guard(mutex_);
    return options_;
}

Answer PlanRoutes::me(const Request& request) const {
    if (!has_bearer(request)) return unauthorised();
    auto opts = options();
    return Answer::json(opts.me_status, opts.me);
}

Answer PlanRoutes::checkout(const Request& request) const {
    if (!has_bearer(request)) return unauthorised();
    auto body = request.json();
    // A missing body, a body that is not an object, or a missing "plan" key all leave plan empty
    // and lead to the 400 below.
    auto plan = body && body->is_object() && body->contains("plan") ? json_text((*body)["plan"]) : std::nullopt;
    if (!plan || plan->empty()) return Answer::json(400, Json{{"error", "Choose a plan."}});
    auto opts = options();
    return link_answer(opts.checkout, std::string(checkout_site) + "/c/" + percent_encode(*plan), opts.refusal);
}

Answer PlanRoutes::portal(const Request& request) const {
    if (!has_bearer(request)) return unauthorised();
    auto opts = options();
    return link_answer(opts.portal, std::string(checkout_site) + "/portal/session_1", opts.refusal);
}

Answer PlanRoutes::handoff(const Request& request) const {
    if (!has_bearer(request)) return unauthorised();
    auto body = request.json();
    auto next = body && body->is_object() && body->contains("next") ? json_text((*body)["next"]) : std::nullopt;
    // next must begin with "/", so an empty value or a full URL gets a 400. This check comes
    // before the options are read, so a bad next gets a 400 even when Handoff::Error is set.
    if (!next || !next->starts_with("/")) return Answer::json(400, Json{{"error", "next must be a site path"}});
    auto opts = options();
    if (opts.handoff == PlanOptions::Handoff::Error) return Answer::json(500, Json{{"error", "handoff unavailable"}});
    auto answer = Answer::json(200, Json{{"url", opts.site_origin + "/handoff?code=hc_1&next=" + percent_encode(*next)}});
    // Slow keeps the same 200 body as Link and only passes slow_by to after.
    if (opts.handoff == PlanOptions::Handoff::Slow) answer.after(opts.slow_by);
    return answer;
}

}  // namespace vexo::devservice
