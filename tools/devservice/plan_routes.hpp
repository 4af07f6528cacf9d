#pragma once
// The account side of the stand-in service: the account and plan answer (GET /api/v1/dictation/me),
// the plan links (POST /api/v1/dictation/checkout and /portal) and the site's one-time hand-off
// link (POST /api/v1/oauth/web-handoff). Each needs a bearer token (any will do) and answers as
// the test last set it; DevService::script still goes first for one-off answers.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devservice/devservice.hpp"

namespace vexo::devservice {

struct PlanOptions {
    // The /dictation/me answer: its status and body.
    unsigned me_status = 200;
    Json me = free_plan();
    // How checkout and portal answer: a link, 200 without a link, or a refusal with words.
    enum class Link { Given, None, Refused };
    Link checkout = Link::Given;
    Link portal = Link::Given;
    std::string refusal = "Your workspace admin manages billing.";
    // How the hand-off answers: a signed-in link, the same link after `slow_by`, or a 500.
    enum class Handoff { Link, Slow, Error };
    Handoff handoff = Handoff::Link;
    std::chrono::milliseconds slow_by{10000};
    std::string site_origin = "https://www.vexo.test";

    // Bodies of /dictation/me for the usual plans.
    static Json free_plan();
    static Json pro_plan();
    static Json team_plan();  // billing through the portal, with an announcement
};

class PlanRoutes {
public:
    static std::shared_ptr<PlanRoutes> install(DevService& service);

    void set_options(PlanOptions options);
    PlanOptions options() const;

    Answer me(const Request& request) const;
    Answer checkout(const Request& request) const;
    Answer portal(const Request& request) const;
    Answer handoff(const Request& request) const;

private:
    mutable std::mutex mutex_;
    PlanOptions options_;
};

// For the service's route table.
void add_plan_routes(DevService& service);

}  // namespace vexo::devservice
