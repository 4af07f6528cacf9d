/*
 * Sends the person to the website for checkout or billing. plan_link asks the service for a ready
 * link with the stored access token. open_link_or_site opens that link, returns the service's
 * refusal words, or falls back to open_site_page. That fallback shares a TokenHandover between a
 * detached token fetch and a hand-off request, races the request against handoff_limit, and opens
 * either the signed-in hand-off link or the plain pricing or account page.
 */
#include "account/plan.hpp"

#include <memory>
#include <mutex>

#include "account/token_refresh.hpp"
#include "base/log.hpp"
#include "shared/helpers.hpp"

namespace vexo {
namespace {

// Strips every trailing slash, so an origin ending "/" or "//" joins "/handoff?" or "/pricing"
// with exactly one slash.
std::string without_trailing_slash(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return std::string(origin);
}

HttpRequest authorised_post(std::string url, const std::string& token, const Json& body,
                            std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.header("Authorization", "Bearer " + token);
    request.json(body);
    request.timeout = timeout;
    return request;
}

// The token getter's outcome, handed from a task that runs to its end whatever the hand-off
// does: a refresh may already have rotated the refresh token on the server, and dropping it
// half-way would lose the new one and end the session.
struct TokenHandover {
    std::mutex mutex;
    std::optional<TokenResult> result;
    WakeUp ready;
};

// The result is stored under the mutex before the wake, so a woken waiter finds it set. The shared
// pointer keeps the handover alive after the racing side is gone.
Task<void> fetch_token(std::shared_ptr<TokenHandover> handover, std::string api_origin) {
    auto token = co_await access_token_for_request(std::move(api_origin));
    {
        std::lock_guard guard(handover->mutex);
        handover->result = std::move(token);
    }
    handover->ready.wake();
}

// Steps of the hand-off that the deadline may abandon; none when no link can be had.
Task<std::optional<std::string>> handoff_link(std::shared_ptr<TokenHandover> handover, PlanOrigins origins,
                                              std::string path) {
    // A false wait gives no link, as do the missing or failed token and failed request below; each
    // none makes open_site_page use the plain page.
    if (!co_await handover->ready.wait()) co_return std::nullopt;
    std::optional<TokenResult> token;
    {
        std::lock_guard guard(handover->mutex);
        token = handover->result;
    }
    if (!token || !*token) co_return std::nullopt;
    auto client = http_client();
    if (!client) co_return std::nullopt;
    Json body = Json::object();
    body["next"] = path;
    // The request's own timeout is also handoff_limit, so it cannot outlast the race that may
    // abandon it.
    auto request = authorised_post(api_url(origins.api, "/api/v1/oauth/web-handoff"), **token, body,
                                   origins.handoff_limit);
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::nullopt;
    auto json = answer->json();
    // The link counts only after handoff_link_ok has checked the status, the scheme and the site's
    // /handoff? prefix.
    if (!json || !handoff_link_ok(answer->status, *json, origins.site)) co_return std::nullopt;
    co_return json_text((*json)["url"]);
}

// Opens a page in the origins' system browser.
Result<void> open_page(const PlanOrigins& origins, std::string_view url) {
    if (!origins.system) return fail("there is no system browser to open it in");
    return open_in_browser(*origins.system, url);
}

// A link is opened, and refusal words become the error without opening anything. A refusal without
// words goes to the site page at fallback_path.
Task<Result<void>> open_link_or_site(PlanLink link, PlanOrigins origins, std::string fallback_path) {
    if (link) co_return open_page(origins, *link);
    if (link.error().words) co_return fail(*link.error().words);
    co_return co_await open_site_page(std::move(origins), std::move(fallback_path));
}

// On success the command answers JSON null; on failure it passes the opening's error on unchanged.
Result<Json> command_answer(const Result<void>& opened) {
    if (!opened) return fail(opened.error());
    return Json(nullptr);
}

}  // namespace

PlanOrigins current_plan_origins(platform::System& system) {
    return PlanOrigins{api_origin(), site_origin(), timeouts::web_handoff, &system};
}

PlanLink read_plan_link(unsigned status, const Json& body) {
    auto field = [&](const char* key) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        auto it = body.find(key);
        return it == body.end() ? std::nullopt : json_text(*it);
    };
    // Any 2xx gives a link only when "url" starts with https; a 2xx without one gives a wordless
    // NoPlanLink, which leads to the site page.
    if (status >= 200 && status <= 299) {
        auto url = field("url");
        if (url && url->starts_with("https://")) return *url;
        return std::unexpected(NoPlanLink{});
    }
    auto error = field("error");
    // Refusal words are kept only when they are non-empty and under 400 characters, for example a
    // 403 with a short "error" string; otherwise there are no words.
    if (error && !error->empty() && error->size() < 400) return std::unexpected(NoPlanLink{std::move(error)});
    return std::unexpected(NoPlanLink{});
}

bool handoff_link_ok(unsigned status, const Json& body, std::string_view site_origin) {
    if (status != 200 || !body.is_object()) return false;
    auto it = body.find("url");
    if (it == body.end() || !it->is_string()) return false;
    const auto& url = it->get_ref<const std::string&>();
    // The https test still applies when the site origin itself is not https, and then no link
    // passes.
    return url.starts_with("https://") && url.starts_with(without_trailing_slash(site_origin) + "/handoff?");
}

std::string checkout_path(std::string_view plan) {
    std::string path = "/checkout?plan=";
    // Only ASCII letters and digits are copied: "pro-annual&x=1" gives
    // "/checkout?plan=proannualx1".
    for (char c : plan)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) path += c;
    return path;
}

std::string plain_site_page(std::string_view site_origin, std::string_view path) {
    // Checkout and pricing paths fall back to /pricing; every other path, the portal's "/account"
    // included, falls back to /account.
    bool pricing = path.starts_with("/checkout") || path.starts_with("/pricing");
    return without_trailing_slash(site_origin) + (pricing ? "/pricing" : "/account");
}

Task<PlanLink> plan_link(PlanOrigins origins, std::string kind, Json body) {
    auto token = co_await access_token_for_request(origins.api);
    // A missing token, HTTP client or answer gives a wordless NoPlanLink, which sends the person
    // to the site page.
    if (!token) co_return std::unexpected(NoPlanLink{});
    auto client = http_client();
    if (!client) co_return std::unexpected(NoPlanLink{});
    auto request = authorised_post(api_url(origins.api, "/api/v1/dictation/" + kind), *token, body,
                                   timeouts::plan_links);
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::unexpected(NoPlanLink{});
    // A body that does not parse is read as null, which gives a wordless NoPlanLink whatever the
    // status.
    co_return read_plan_link(answer->status, answer->json().value_or(Json(nullptr)));
}

Task<Result<void>> open_site_page(PlanOrigins origins, std::string path) {
    auto handover = std::make_shared<TokenHandover>();
    auto executor = co_await boost::asio::this_coro::executor;
    // The fetch is spawned on the same executor rather than raced, so the deadline never cuts it
    // short; its exceptions are only reported.
    boost::asio::co_spawn(executor, fetch_token(handover, origins.api), [](std::exception_ptr e) {
        if (e) detail::report_task_failure(e);
    });

    // Named tasks, not temporaries, in the co_await (g++ 12 destroys some of those twice).
    auto handoff = handoff_link(handover, origins, path);
    auto deadline = sleep_for(origins.handoff_limit);
    auto raced = co_await race(std::move(handoff), std::move(deadline));
    // Index 0 means the hand-off finished first; even then it counts only when it produced a link.
    if (raced.index() == 0) {
        if (auto& link = std::get<0>(raced)) co_return open_page(origins, *link);
    }
    // Only the path before any "?" is logged, so "/checkout?plan=pro" is logged as "/checkout".
    log_line("plan", "no handoff for " + path.substr(0, path.find('?')) + ": the plain page");
    co_return open_page(origins, plain_site_page(origins.site, path));
}

Task<Result<void>> open_checkout(PlanOrigins origins, std::string plan) {
    Json body = Json::object();
    body["plan"] = plan;
    const std::string kind = "checkout";
    auto link = co_await plan_link(origins, kind, std::move(body));
    auto fallback = checkout_path(plan);
    co_return co_await open_link_or_site(std::move(link), std::move(origins), std::move(fallback));
}

Task<Result<void>> open_portal(PlanOrigins origins) {
    const std::string kind = "portal", fallback = "/account";
    auto link = co_await plan_link(origins, kind, Json::object());
    co_return co_await open_link_or_site(std::move(link), std::move(origins), fallback);
}

Task<void> upgrade_from_pill(PlanOrigins origins, std::shared_ptr<const FollowUps> follow_ups) {
    // The pill always asks for the "pro" plan. Only a failed opening, such as refusal words or no
    // browser, leads on to Settings.
    const std::string plan = "pro";
    auto opened = co_await open_checkout(std::move(origins), plan);
    if (opened) co_return;
    log_line("plan", "upgrade from the pill was not opened: " + log_peer(opened.error()));
    // The account card in "general" has its own plan button, and shows why when pressed.
    follow_ups->open_settings("general");
}

Task<Result<Json>> plan_checkout(std::string plan, PlanOrigins origins) {
    auto opened = co_await open_checkout(std::move(origins), std::move(plan));
    co_return command_answer(opened);
}

Task<Result<Json>> plan_portal(PlanOrigins origins) {
    auto opened = co_await open_portal(std::move(origins));
    co_return command_answer(opened);
}

}  // namespace vexo
