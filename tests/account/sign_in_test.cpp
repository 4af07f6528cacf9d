/*
 * Drives the account sign-in against a simulated platform and service. The fixture's helpers open
 * the sign-in page the way the tray does, play the browser by fetching that page and keeping its
 * redirect target, and read the state off the page URL. The tests then feed callback links back
 * through open_urls or a second launch. They check which links match the pending attempt's state,
 * what gets logged and notified, when the token exchange is posted, and how asks made while
 * offline become one sign-in once online. The pure state comparison and link parsing are tested
 * first.
 */
#include <gtest/gtest.h>

#include "account/session_tokens.hpp"
#include "account/sign_in.hpp"
#include "account_flow.hpp"
#include "base/url.hpp"
#include "dictation/notices.hpp"
#include "dictation/offline.hpp"
#include "dictation/ports.hpp"
#include "shared/helpers.hpp"
#include "shared/http_client.hpp"
#include "shared/network_watcher.hpp"

using namespace vexo;

namespace {

// The tests count POSTs to this path to tell whether a callback led to a code exchange.
constexpr const char* token_path = "/api/v1/oauth/token";
// Title of the notification shown when a callback carries a state that is present but is not the
// pending attempt's.
constexpr const char* old_page = "That sign-in page was an old one";

class SignIn : public test::AccountFlowTest {
protected:
    // Opens the sign-in page the way the tray does and answers the URL the browser was given.
    std::string start() {
        // The count is taken first so the check below sees exactly one URL opened by this call.
        auto before = testsupport::sim_platform().system.opened().size();
        account->start_sign_in(origin());
        auto opened = testsupport::sim_platform().system.opened();
        EXPECT_EQ(opened.size(), before + 1);
        // Returns an empty string when nothing was opened, so a failed check does not also crash
        // on back().
        return opened.empty() ? std::string() : opened.back();
    }
    // Plays the browser: the site's page answers with a redirect to the program's link.
    std::string follow(const std::string& page) {
        // The answer must be the 302 itself, so its Location header, the program's callback link,
        // is what gets returned. Without an answer or without that header the result is an empty
        // string.
        HttpRequest request;
        request.url = page;
        request.timeout = std::chrono::seconds(10);
        auto answer = http_client()->send_blocking(request);
        EXPECT_TRUE(answer && answer->status == 302u);
        if (!answer) return {};
        return std::string(answer->header("Location").value_or(""));
    }
    // Only titles are kept, in the order shown, so tests can compare them as a list.
    std::vector<std::string> notified() {
        std::vector<std::string> titles;
        for (auto& [title, body] : app->notifications()) titles.push_back(title);
        return titles;
    }
    // The state the sign-in put on the page URL. value() throws when the page has no state, which
    // fails the test.
    std::string state_of(const std::string& page) { return query_param(parse_url(page)->query.value_or(""), "state").value(); }
};

// Matching is exact equality. An absent link state or an empty pending state never matches,
// whatever the other side holds.
TEST(SignInState, ComparisonTable) {
    const std::string pending = "abcdefghijklmnopqrstuv";
    struct Case {
        std::string pending;
        std::optional<std::string> link;
        bool match;
    } cases[] = {
        {pending, pending, true},
        {pending, "abcdefghijklmnopqrstuw", false},  // last character differs
        {pending, "abcdefghijklmnopqrstu", false},   // a prefix
        {pending, pending + "x", false},
        {pending, std::nullopt, false},
        {pending, "", false},
        {"", "", false},  // an empty pending state never matches
    };
    for (const auto& c : cases) EXPECT_EQ(states_match(c.pending, c.link), c.match) << c.link.value_or("<none>");
}

TEST(SignInState, LinkState) {
    // The query value is percent-decoded with '+' read as a space. When state repeats, the first
    // one wins. A link without a state, or text that is no URL, gives nullopt.
    EXPECT_EQ(link_state("vexo-dictation://auth/callback?code=c&state=a%2Bb+c"), "a+b c");
    EXPECT_EQ(link_state("vexo-dictation://auth/callback?state=first&state=second"), "first");
    EXPECT_EQ(link_state("vexo-dictation://auth/callback?code=c"), std::nullopt);
    EXPECT_EQ(link_state("not a url"), std::nullopt);
}

// Each row sets the pending slot, sends its links as one JSON array through open_urls, and then
// compares only what changed during that row: log lines, notifications, settings opens, the slot
// and token POSTs.
TEST_F(SignIn, CallbackTable) {
    auto page = start();
    const std::string state = state_of(page);
    // Same length as the real state, differing only in the last character, which is swapped
    // between 'A' and 'B'.
    const std::string other = state.substr(0, state.size() - 1) + (state.back() == 'A' ? "B" : "A");
    const std::string cb = "vexo-dictation://auth/callback";
    enum Pending { Held, Empty };
    struct Case {
        std::string name;
        Pending before;
        std::vector<std::string> links;
        std::vector<std::string> log;
        bool old_page_notice = false;
        bool exchange = false;
        bool settings = false;
    } cases[] = {
        {"wrong state", Held, {cb + "?code=c1&state=" + other},
         {"[auth] a callback arrived that is not this sign-in's: ignoring, still waiting"}, true},
        {"state that is a prefix", Held, {cb + "?code=c1&state=" + state.substr(0, 10)},
         {"[auth] a callback arrived that is not this sign-in's: ignoring, still waiting"}, true},
        {"no state", Held, {cb + "?code=c1"},
         {"[auth] a callback arrived that is not this sign-in's: ignoring, still waiting"}},
        {"missing code", Held, {cb + "?state=" + state}, {}},
        {"empty code", Held, {cb + "?code=&state=" + state}, {}},
        {"error parameter", Held, {cb + "?error=access_denied&state=" + state}, {}},
        {"another scheme", Held, {"https://auth/callback?code=c1&state=" + state}, {}},
        {"a callback and a text that is no URL", Held, {cb + "?code=c1&state=" + state, "no url"}, {}},
        {"settings link", Held, {"vexo-dictation://settings"}, {}, false, false, true},
        {"settings link with a path", Held, {"vexo-dictation://settings/keys"}, {}, false, false, true},
        {"settings link missing its last letter", Held, {"vexo-dictation://setting"}, {}},
        {"no sign-in outstanding", Empty, {cb + "?code=c1&state=" + state},
         {"[auth] a callback arrived with no sign-in outstanding: ignoring"}},
        {"right state", Held, {cb + "?code=c1&state=" + state}, {}, false, true},
        {"right state, written without slashes", Held, {"vexo-dictation:auth?code=c1&state=" + state}, {}, false, true},
        {"right state, empty host", Held, {"vexo-dictation:///auth/done?code=c1&state=" + state}, {}, false, true},
    };
    // The attempt carries the page's real state, so the matching rows go on to exchange with the
    // verifier "verifier".
    PendingSignIn attempt{"verifier", "challenge", state};
    std::size_t exchanges = 0;
    for (const auto& c : cases) {
        // The slot is cleared and refilled per row, so one row's exchange, which empties it,
        // cannot affect the next.
        account->pending_sign_in().clear();
        if (c.before == Held) account->pending_sign_in().replace(attempt);
        // Cleared so waits and counts below see only this row's calls.
        calls.clear();
        auto notices = app->notifications().size();
        auto log_before = log_lines().size();
        Json payload = Json::array();
        for (const auto& l : c.links) payload.push_back(l);
        app->open_urls(json_compact(payload));
        auto want_log = c.log;
        auto want_notices = notices + (c.old_page_notice ? 1 : 0);
        // In an exchange row the service refuses "c1", so the row also expects one failure log
        // line and one more notification.
        if (c.exchange) {
            // The made-up code is refused; the exchange's failure path ends by reloading the page.
            EXPECT_TRUE(calls.wait_for("reload")) << c.name;
            want_log.push_back(
                R"([auth] sign-in failed: sign-in was refused (400 Bad Request): {"error":"invalid_grant","detail":"unknown or used code"})");
            ++want_notices;
        }

        // Lines from before the row are cut off by the count taken at its start. The rest must
        // match in order.
        auto lines = log_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(log_before), lines.end()), want_log)
            << c.name;
        EXPECT_EQ(app->notifications().size(), want_notices) << c.name;
        if (c.old_page_notice) {
            EXPECT_EQ(notified().back(), old_page) << c.name;
        }
        // A link starting with the settings prefix, with or without a path, opens general settings
        // once. "setting" does not.
        EXPECT_EQ(calls.count("settings:general"), c.settings ? 1u : 0u) << c.name;
        // A matching callback empties the slot; everything else leaves it as it was.
        EXPECT_EQ(account->pending_sign_in().holding(), c.before == Held && !c.exchange) << c.name;
        // Service requests are never cleared, so POSTs are compared to a running total. The three
        // exchange rows expect 1, 2 and then 3.
        if (c.exchange) {
            ++exchanges;
            ASSERT_EQ(service.requests_to("POST", token_path).size(), exchanges) << c.name;
            // The body sent last must carry the link's code and the attempt's verifier.
            auto sent = service.requests_to("POST", token_path).back().json();
            EXPECT_EQ((*sent)["code"], "c1");
            EXPECT_EQ((*sent)["code_verifier"], "verifier");
        }
    }
}

// The whole road: the tray starts a sign-in twice, the browser finishes on the first page (an old
// one) and then on the newest, and the link comes back through a second launch of the program.
TEST_F(SignIn, EndToEndThroughTheSecondLaunch) {
    auto first = start();
    EXPECT_TRUE(log_lines().back().starts_with("[auth] opening the sign-in page at " + origin()));
    // The second start replaces the pending attempt with a new state, which turns the first page
    // into an old one.
    auto second = start();
    ASSERT_NE(state_of(first), state_of(second));

    auto old_link = follow(first);
    ASSERT_TRUE(old_link.starts_with("vexo-dictation://auth/callback?code="));
    // The link arrives the way a second launch hands over its arguments, with "/" as the working
    // directory. The old state only raises the notice; the attempt stays and nothing is posted.
    app->second_launch({"vexo-dictation", old_link}, "/");
    EXPECT_EQ(notified(), std::vector<std::string>{old_page});
    EXPECT_TRUE(account->pending_sign_in().holding());
    EXPECT_TRUE(service.requests_to("POST", token_path).empty());

    auto link = follow(second);
    app->second_launch({"vexo-dictation", link}, "/");
    // The exchange finishes asynchronously, so the test waits for its last step before reading the
    // call order.
    ASSERT_TRUE(calls.wait_for("settings:general"));
    // The tray is refreshed by the sign-in and again when the first configuration arrives.
    ASSERT_TRUE(calls.wait_for("tray", 2));
    auto order = calls.entries();
    // Tray refreshes are removed because their count and timing vary; the other steps must come in
    // this order.
    std::erase(order, "tray");
    EXPECT_EQ(order, (std::vector<std::string>{"warm", "reload", "settings:general"}));
    // The stored access token is the last one the simulated auth server issued, and a refresh
    // token is stored beside it.
    EXPECT_EQ(read_session_token(access_token_name), auth->issued_access_tokens().back());
    EXPECT_TRUE(read_session_token(refresh_token_name));
    EXPECT_FALSE(account->pending_sign_in().holding());
    // The sign-in fetched the organisation's configuration with the new token.
    ASSERT_TRUE(service.wait_for_requests("GET", "/api/v1/me/devices/assist-config", 1, std::chrono::seconds(20)));
    EXPECT_EQ(service.requests_to("GET", "/api/v1/me/devices/assist-config")[0].header("Authorization"),
              "Bearer " + auth->issued_access_tokens().back());

    // The same link again finds nothing outstanding.
    app->second_launch({"vexo-dictation", link}, "/");
    auto lines = log_lines();
    // The ignore line comes just before the handover line. The POST count and the single old-page
    // notification stay unchanged.
    EXPECT_EQ(lines[lines.size() - 2], "[auth] a callback arrived with no sign-in outstanding: ignoring");
    EXPECT_EQ(lines.back(), "[shell] a second launch handed over to this copy");
    EXPECT_EQ(service.requests_to("POST", token_path).size(), 1u);
    EXPECT_EQ(app->notifications().size(), 1u);
}

TEST_F(SignIn, BrowserThatDoesNotOpenKeepsTheAttempt) {
    auto& system = testsupport::sim_platform().system;
    // Only this start_sign_in runs with shell-open result 2. The result is changed again right
    // after the call.
    system.set_shell_open_result(2);
    account->start_sign_in(origin());
    system.set_shell_open_result(33);
    EXPECT_EQ(log_lines().back(), "[auth] the browser could not be opened: the system browser did not open it (code 2)");
    // A failed browser open keeps the attempt, so a callback from a browser opened by hand can
    // still match it. No notification is raised.
    EXPECT_TRUE(account->pending_sign_in().holding());
    EXPECT_TRUE(app->notifications().empty());
}

// Asked three times while offline: three notes and three wake-ups of the watcher, and a single
// sign-in once the service is back.
TEST_F(SignIn, OfflineAsksBecomeOneSignInWhenBackOnline) {
    auto& system = testsupport::sim_platform().system;
    recording_pill().clear();
    (void)connection_wakeup().try_take();
    // The program's queue: its sign-in is the account's, through the follow-up.
    QueuePorts queue_ports;
    // The queue shares the fixture's follow_ups, which is how coming back online reaches the
    // account's sign-in.
    queue_ports.follow_ups = follow_ups;
    const auto queue = OfflineQueue::create(std::move(queue_ports));
    queue->set_online(false);
    auto opened = system.opened().size();
    for (int i = 0; i < 3; ++i) {
        account->start_sign_in();
        // Each ask wakes the watcher once, but no page opens and no attempt is held while offline.
        EXPECT_TRUE(connection_wakeup().try_take());
    }
    EXPECT_FALSE(account->pending_sign_in().holding());
    EXPECT_EQ(system.opened().size(), opened);
    int notes = 0;
    // Only pill states of kind "note" are counted, one per ask.
    for (const auto& state : recording_pill().states()) {
        if (state["state"] != "note") continue;
        ++notes;
        EXPECT_EQ(state["text"], "You're offline. We'll open sign-in when you're back.");
        EXPECT_EQ(state["ok"], false);
    }
    EXPECT_EQ(notes, 3);

    queue->set_online(true);
    // Three asks give exactly one opened login page and one held attempt.
    EXPECT_EQ(system.opened().size(), opened + 1);
    EXPECT_TRUE(system.opened().back().starts_with(site_origin() + "/login?"));
    EXPECT_TRUE(account->pending_sign_in().holding());
    // The flag is down once the page has opened, so the next offline and online cycle opens
    // nothing more.
    EXPECT_FALSE(sign_in_wanted.load());
    queue->set_online(false);
    queue->set_online(true);  // nothing was asked for meanwhile
    EXPECT_EQ(system.opened().size(), opened + 1);
}

}  // namespace
