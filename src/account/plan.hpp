#pragma once
// Getting the person to the website to buy a plan or manage billing: a ready link from the
// service when it gives one, else the site's page, signed in through a one-time hand-off link
// when that can be had within 3 s, else the plain page. Nothing is kept between calls.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/system.hpp"
#include "shared/follow_ups.hpp"
#include "shared/http_client.hpp"

namespace vexo {

struct PlanOrigins {
    std::string api;
    std::string site;
    // The hand-off's whole budget (token, request and answer); also the request's own timeout.
    std::chrono::milliseconds handoff_limit = timeouts::web_handoff;
    // Whose browser opens the pages; without one, opening fails.
    platform::System* system = nullptr;
};
// The built origins, with `system`'s browser.
PlanOrigins current_plan_origins(platform::System& system);

// Why the service gave no link: its own words for the person when it refused with some, else
// none, which sends the person to the site page instead.
struct NoPlanLink {
    std::optional<std::string> words;
    bool operator==(const NoPlanLink&) const = default;
};
using PlanLink = std::expected<std::string, NoPlanLink>;

// What an answer of /dictation/checkout or /dictation/portal gives: status, body as JSON or null.
PlanLink read_plan_link(unsigned status, const Json& body);
// Whether a hand-off answer's link may be opened: status 200 exactly, "https://", and the site's
// own /handoff? page.
bool handoff_link_ok(unsigned status, const Json& body, std::string_view site_origin);
// The site's checkout path for a plan code: "/checkout?plan=" and its ASCII letters and digits.
std::string checkout_path(std::string_view plan);
// The page opened when no hand-off link could be had for the path.
std::string plain_site_page(std::string_view site_origin, std::string_view path);

// kind "checkout" or "portal", with its JSON body.
Task<PlanLink> plan_link(PlanOrigins origins, std::string kind, Json body);
Task<Result<void>> open_site_page(PlanOrigins origins, std::string path);
Task<Result<void>> open_checkout(PlanOrigins origins, std::string plan);
Task<Result<void>> open_portal(PlanOrigins origins);

// The pill's and tray panel's "upgrade": the "pro" checkout; when it cannot be opened, the reason
// is logged and Settings opens at the account card (through `follow_ups`).
Task<void> upgrade_from_pill(PlanOrigins origins, std::shared_ptr<const FollowUps> follow_ups);

// The command bodies: null when opened, else the text for the settings page.
Task<Result<Json>> plan_checkout(std::string plan, PlanOrigins origins);
Task<Result<Json>> plan_portal(PlanOrigins origins);

}  // namespace vexo
