/*
 * Tests the plan links: first the pure readers of checkout and hand-off answers and of site paths,
 * then whole page openings against the fixture's scripted service and the simulated browser.
 * PlanTest installs the plan routes on the service, makes the simulated browser's shell open
 * answer 33, and records every settings page that follow-ups open. Each opening check goes through
 * opened(), which returns only what was opened since its last call, so cases in a loop see their
 * own pages. Tests that need a session call sign_in() first; SignedOut relies on no tokens being
 * stored.
 */
#include "account/plan.hpp"

#include <gtest/gtest.h>

#include "account/session_tokens.hpp"
#include "account/token_refresh.hpp"
#include "devservice/plan_routes.hpp"
#include "shared/follow_ups.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/tokens.hpp"

using namespace vexo;
using namespace std::chrono_literals;
using devservice::Answer;
using devservice::PlanOptions;

namespace {

// The website origin, passed as the second field of PlanOrigins; a hand-off link is only taken
// when it points here.
constexpr const char* site = "https://www.vexo.test";
constexpr const char* checkout_api = "/api/v1/dictation/checkout";
constexpr const char* portal_api = "/api/v1/dictation/portal";
constexpr const char* handoff_api = "/api/v1/oauth/web-handoff";
constexpr const char* refresh_api = "/api/v1/auth/refresh";

TEST(PlanLinkAnswer, Table) {
    // 399 characters is the longest error kept, so 400 drops the text while 399 passes it on.
    const std::string long_error(400, 'x'), longest_error(399, 'x');
    struct Case {
        unsigned status;
        Json body;
        PlanLink expected;
    } cases[] = {
        {200, Json{{"url", "https://pay.vexo.test/c/1"}}, "https://pay.vexo.test/c/1"},
        {201, Json{{"url", "https://"}}, "https://"},
        {200, Json{{"url", "http://pay.vexo.test/c/1"}}, std::unexpected(NoPlanLink{})},
        {200, Json{{"url", "https:/"}}, std::unexpected(NoPlanLink{})},
        {200, Json{{"url", 5}}, std::unexpected(NoPlanLink{})},
        {200, Json{{"error", "nope"}}, std::unexpected(NoPlanLink{})},
        {200, Json(nullptr), std::unexpected(NoPlanLink{})},
        {402, Json{{"error", "Your card was declined."}}, std::unexpected(NoPlanLink{"Your card was declined."})},
        {403, Json{{"error", longest_error}}, std::unexpected(NoPlanLink{longest_error})},
        {403, Json{{"error", long_error}}, std::unexpected(NoPlanLink{})},
        {409, Json{{"error", ""}}, std::unexpected(NoPlanLink{})},
        {500, Json{{"error", Json::array()}}, std::unexpected(NoPlanLink{})},
        {401, Json(nullptr), std::unexpected(NoPlanLink{})},
        {302, Json{{"url", "https://pay.vexo.test/c/1"}}, std::unexpected(NoPlanLink{})},
    };
    for (const auto& c : cases) EXPECT_EQ(read_plan_link(c.status, c.body), c.expected) << c.status << c.body.dump();
}

// checkout_path keeps only ASCII letters and digits of the plan, so "team-annual 2" becomes
// "teamannual2" and no query can be injected. A hand-off link passes only with status 200, an
// https url on the exact origin host (a trailing slash on the origin is fine), path /handoff and a
// query; an http origin fails too. plain_site_page sends checkout to /pricing, keeps /pricing and
// /account, and sends any other path to /account.
TEST(PlanPaths, HandoffLinksAndPlainPages) {
    EXPECT_EQ(checkout_path("pro"), "/checkout?plan=pro");
    EXPECT_EQ(checkout_path("team-annual 2"), "/checkout?plan=teamannual2");
    EXPECT_EQ(checkout_path("&next=//evil/é"), "/checkout?plan=nextevil");

    struct Case {
        unsigned status;
        Json body;
        const char* origin;
        bool ok;
    } cases[] = {
        {200, Json{{"url", "https://www.vexo.test/handoff?code=1"}}, site, true},
        {200, Json{{"url", "https://www.vexo.test/handoff?code=1"}}, "https://www.vexo.test/", true},
        {201, Json{{"url", "https://www.vexo.test/handoff?code=1"}}, site, false},
        {200, Json{{"url", "https://www.vexo.test.evil.test/handoff?code=1"}}, site, false},
        {200, Json{{"url", "https://evil.test/handoff?code=1"}}, site, false},
        {200, Json{{"url", "https://www.vexo.test/account"}}, site, false},
        {200, Json{{"url", "https://www.vexo.test/handoff"}}, site, false},
        {200, Json{{"url", "http://www.vexo.test/handoff?code=1"}}, "http://www.vexo.test", false},
        {200, Json{{"url", 1}}, site, false},
        {200, Json::array(), site, false},
    };
    for (const auto& c : cases) EXPECT_EQ(handoff_link_ok(c.status, c.body, c.origin), c.ok) << c.body.dump();

    EXPECT_EQ(plain_site_page("https://www.vexo.test/", "/checkout?plan=pro"), "https://www.vexo.test/pricing");
    EXPECT_EQ(plain_site_page(site, "/pricing"), "https://www.vexo.test/pricing");
    EXPECT_EQ(plain_site_page(site, "/account"), "https://www.vexo.test/account");
    EXPECT_EQ(plain_site_page(site, "/terms"), "https://www.vexo.test/account");
}

class PlanTest : public testsupport::AuthServiceTest {
protected:
    void SetUp() override {
        AuthServiceTest::SetUp();
        plans = devservice::PlanRoutes::install(service);
        // 33 is the result the tests use for an opening that works; CommandBodies sets 2 to make
        // one fail, then sets 33 back because the simulated system is shared by all tests.
        browser.set_shell_open_result(33);
        // Records each settings page a follow-up asks for, so UpgradeFromThePill can check which
        // one was opened.
        follow_ups->install([this](FollowUpPorts& h) { h.open_settings = [this](const std::string& s) { settings.push_back(s); }; });
    }

    // An access token good for an hour plus a refresh token the fixture's auth service knows.
    void sign_in() { ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600), auth->issue_refresh_token())); }
    // Read, edit, write back the route options; the captureless lambdas in the tests convert to
    // this function pointer.
    void set(void (*edit)(PlanOptions&)) {
        auto options = plans->options();
        edit(options);
        plans->set_options(options);
    }
    // Fields: the fixture's API origin, the website, the time allowed for the hand-off (10 s
    // unless a test shortens it) and the browser.
    PlanOrigins origins(std::chrono::milliseconds limit = 10s) const { return PlanOrigins{origin(), site, limit, &browser}; }
    // Pages the browser was asked to open since the last call.
    std::vector<std::string> opened() {
        auto all = browser.opened();
        // The browser is process-wide, so pages from earlier tests are skipped by starting at
        // seen_.
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    std::size_t times_logged(const std::string& line) const {
        auto lines = log_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    std::size_t count(const char* path) const { return service.requests_to("POST", path).size(); }

    std::shared_ptr<devservice::PlanRoutes> plans;
    platform::sim::SimSystem& browser = testsupport::sim_platform().system;
    std::vector<std::string> settings;

private:
    // Counted at construction; this works only because browser is declared before seen_ and so is
    // bound first.
    std::size_t seen_ = browser.opened().size();
};

using Strings = std::vector<std::string>;
// The hand-off link the dev service answers with; tests append the percent-encoded next path, e.g.
// "/checkout?plan=pro" as "%2Fcheckout%3Fplan%3Dpro".
const std::string handoff_link = std::string(site) + "/handoff?code=hc_1&next=";

}  // namespace

// An https link from the checkout answer opens as is with no hand-off; an http link, no link, a
// refusal without words or a dropped connection fall back to one hand-off to /checkout?plan=pro; a
// refusal with words fails with them and opens nothing.
TEST_F(PlanTest, CheckoutLinkTable) {
    sign_in();
    struct Case {
        const char* name;
        Answer answer;
        Result<void> result;
        Strings opened;
        std::size_t handoffs;
    } cases[] = {
        {"link given", Answer::json(200, Json{{"url", "https://pay.vexo.test/c/Pro?x=1"}}), {},
         {"https://pay.vexo.test/c/Pro?x=1"}, 0},
        {"a plain http link", Answer::json(200, Json{{"url", "http://pay.vexo.test/c/pro"}}), {},
         {handoff_link + "%2Fcheckout%3Fplan%3Dpro"}, 1},
        {"no link", Answer::json(200, Json::object()), {}, {handoff_link + "%2Fcheckout%3Fplan%3Dpro"}, 1},
        {"refused with words", Answer::json(402, Json{{"error", "Your card was declined"}}),
         fail("Your card was declined"), {}, 0},
        {"refused without words", Answer::text(401, ""), {}, {handoff_link + "%2Fcheckout%3Fplan%3Dpro"}, 1},
        {"no answer", Answer::dropped(), {}, {handoff_link + "%2Fcheckout%3Fplan%3Dpro"}, 1},
    };
    for (auto& c : cases) {
        // Cleared per case so count(handoff_api) counts only this case's hand-off.
        service.clear_requests();
        service.script("POST", checkout_api, c.answer);
        EXPECT_EQ(run(open_checkout(origins(), "pro")), c.result) << c.name;
        EXPECT_EQ(opened(), c.opened) << c.name;
        EXPECT_EQ(count(handoff_api), c.handoffs) << c.name;
    }
}

// Every unusable hand-off answer still succeeds, opens /pricing and logs the plain-page line once;
// the log is counted before and after because lines pile up over the cases.
TEST_F(PlanTest, HandoffTable) {
    sign_in();
    const std::string plain_line = "[plan] no handoff for /checkout: the plain page";
    struct Case {
        const char* name;
        Answer answer;
        std::string opened;
        bool logged;
    } cases[] = {
        {"signed-in link", Answer::json(200, Json{{"url", std::string(site) + "/handoff?t=1"}}),
         std::string(site) + "/handoff?t=1", false},
        {"status 201", Answer::json(201, Json{{"url", std::string(site) + "/handoff?t=1"}}),
         std::string(site) + "/pricing", true},
        {"another host", Answer::json(200, Json{{"url", "https://evil.test/handoff?t=1"}}),
         std::string(site) + "/pricing", true},
        {"another page", Answer::json(200, Json{{"url", std::string(site) + "/login?t=1"}}),
         std::string(site) + "/pricing", true},
        {"not JSON", Answer::text(200, "<html>"), std::string(site) + "/pricing", true},
        {"server error", Answer::json(500, Json{{"error", "down"}}), std::string(site) + "/pricing", true},
        {"no answer", Answer::dropped(), std::string(site) + "/pricing", true},
    };
    for (auto& c : cases) {
        const auto before = times_logged(plain_line);
        service.script("POST", handoff_api, c.answer);
        EXPECT_TRUE(run(open_site_page(origins(), checkout_path("pro")))) << c.name;
        EXPECT_EQ(opened(), Strings{c.opened}) << c.name;
        EXPECT_EQ(times_logged(plain_line) - before, c.logged ? 1u : 0u) << c.name;
    }
}

// The hand-off answers slower than the 50 ms allowed, so the plain /account page opens and one
// line is logged.
TEST_F(PlanTest, ASlowHandoffFallsBackToThePlainPage) {
    sign_in();
    set([](PlanOptions& o) { o.handoff = PlanOptions::Handoff::Slow; });
    EXPECT_TRUE(run(open_site_page(origins(50ms), "/account")));
    EXPECT_EQ(opened(), Strings{std::string(site) + "/account"});
    EXPECT_TRUE(times_logged("[plan] no handoff for /account: the plain page") == 1);
}

TEST_F(PlanTest, ATokenRefreshOutlastingTheHandoffStillLands) {
    // The access token has run out, and the service rotates the refresh token slowly: the page
    // opening gives up, the new tokens are still stored.
    ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(-10), "rt_old"));
    const auto renewed = testsupport::jwt_expiring_in(3600);
    // The refresh answer waits 1500 ms, far past the 50 ms the opening allows.
    service.script("POST", refresh_api,
                   Answer::json(200, Json{{"token", renewed}, {"refreshToken", "rt_rotated"}}).after(1500ms));
    EXPECT_TRUE(run(open_site_page(origins(50ms), "/pricing")));
    EXPECT_EQ(opened(), Strings{std::string(site) + "/pricing"});
    EXPECT_TRUE(times_logged("[plan] no handoff for /pricing: the plain page") == 1);

    // The refresh holds the token-refresh lock until it has stored what it got.
    ASSERT_TRUE(service.wait_for_requests("POST", refresh_api, 1, 10s));
    // Taking the lock blocks until the background refresh has stored its tokens, so the reads
    // below see the rotated pair.
    run(token_refresh_lock().lock());
    EXPECT_EQ(read_session_token(refresh_token_name), "rt_rotated");
    EXPECT_EQ(read_session_token(access_token_name), renewed);
    EXPECT_EQ(count(handoff_api), 0u) << "the abandoned hand-off sends nothing later";
}

// With no tokens both commands go straight to the plain pages, each logging once, and the service
// gets no request at all.
TEST_F(PlanTest, SignedOut) {
    EXPECT_TRUE(run(open_checkout(origins(), "pro")));
    EXPECT_TRUE(times_logged("[plan] no handoff for /checkout: the plain page") == 1);
    EXPECT_TRUE(run(open_portal(origins())));
    EXPECT_TRUE(times_logged("[plan] no handoff for /account: the plain page") == 1);
    EXPECT_EQ(opened(), (Strings{std::string(site) + "/pricing", std::string(site) + "/account"}));
    EXPECT_TRUE(service.requests().empty()) << "nothing is sent without a token";
}

// With no link in either answer, each command posts its own request and then a hand-off with the
// next path, in this order; all four carry the stored token as bearer and a JSON content type.
TEST_F(PlanTest, RequestsAsSent) {
    sign_in();
    const std::string bearer = "Bearer " + *read_session_token(access_token_name);
    set([](PlanOptions& o) { o.checkout = o.portal = PlanOptions::Link::None; });
    ASSERT_TRUE(run(open_checkout(origins(), "pro")));
    ASSERT_TRUE(run(open_portal(origins())));

    struct Expected {
        const char* path;
        const char* body;
    } expected[] = {
        {checkout_api, R"({"plan":"pro"})"},
        {handoff_api, R"({"next":"/checkout?plan=pro"})"},
        {portal_api, R"({})"},
        {handoff_api, R"({"next":"/account"})"},
    };
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].path, expected[i].path);
        EXPECT_EQ(seen[i].body, expected[i].body);
        EXPECT_EQ(seen[i].header("Authorization"), bearer) << expected[i].path;
        EXPECT_EQ(seen[i].header("Content-Type"), "application/json") << expected[i].path;
    }
    EXPECT_EQ(opened(), (Strings{handoff_link + "%2Fcheckout%3Fplan%3Dpro", handoff_link + "%2Faccount"}));
}

// Both commands return null JSON after opening the service's link, return the refusal text as a
// failure and open nothing when refused, and report the shell's code when the browser does not
// open the page.
TEST_F(PlanTest, CommandBodies) {
    sign_in();
    EXPECT_EQ(run(plan_checkout("pro", origins())), Json(nullptr));
    EXPECT_EQ(run(plan_portal(origins())), Json(nullptr));
    EXPECT_EQ(opened(), (Strings{"https://pay.vexo.test/c/pro", "https://pay.vexo.test/portal/session_1"}));

    set([](PlanOptions& o) { o.checkout = o.portal = PlanOptions::Link::Refused; });
    const Result<Json> refused = fail("Your workspace admin manages billing.");
    EXPECT_EQ(run(plan_checkout("pro", origins())), refused);
    EXPECT_EQ(run(plan_portal(origins())), refused);
    EXPECT_TRUE(opened().empty());

    set([](PlanOptions& o) { o.checkout = o.portal = PlanOptions::Link::Given; });
    browser.set_shell_open_result(2);
    EXPECT_EQ(run(plan_checkout("pro", origins())), Result<Json>(fail("the system browser did not open it (code 2)")));
    browser.set_shell_open_result(33);  // the shared stand-in opens links again for the tests after this one
}

// On success the checkout link opens and no settings page; on refusal nothing opens, the refusal
// is logged once with its words and the "general" settings page opens instead.
TEST_F(PlanTest, UpgradeFromThePill) {
    sign_in();
    run(upgrade_from_pill(origins(), follow_ups));
    EXPECT_EQ(opened(), Strings{"https://pay.vexo.test/c/pro"});
    EXPECT_TRUE(settings.empty());

    set([](PlanOptions& o) { o.checkout = PlanOptions::Link::Refused; });
    run(upgrade_from_pill(origins(), follow_ups));
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(times_logged("[plan] upgrade from the pill was not opened: Your workspace admin manages billing.") == 1);
    EXPECT_EQ(settings, Strings{"general"});
}
