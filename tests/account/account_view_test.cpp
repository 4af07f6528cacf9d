/*
 * Checks how Account::account_view turns the service's /me answer into an AccountView and its JSON
 * form. It also checks when a cached view is reused: for under 60 s on a clock the test controls,
 * with fresh always asking again. Further cases cover how failed answers are held for their
 * minute, how the offline copy on disk is written and read back when the service cannot be
 * reached, the settings copy, and adding dictated words to the cached view. The fixture signs in
 * by storing tokens, sets the /me answer either through the plan route's options or with a one-off
 * service.script, and moves time through clock_ms, which the view reads through its ports.
 */
#include "account/account_view.hpp"

#include <gtest/gtest.h>

#include "account/account.hpp"
#include "account/session_tokens.hpp"
#include "account/token_exchange.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "devservice/plan_routes.hpp"
#include "platform/sim/sim_shell.hpp"
#include "shared/follow_ups.hpp"
#include "shared/org_config.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/tokens.hpp"

using namespace vexo;
using devservice::Answer;
using devservice::PlanOptions;

namespace {

// me_requests counts GETs to this path, which is how the tests tell a cached view from one that
// asked the service.
constexpr const char* me_path = "/api/v1/dictation/me";

class AccountViewTest : public testsupport::AuthServiceTest {
protected:
    void SetUp() override {
        AuthServiceTest::SetUp();
        // The plan routes serve /me on the test service, and answer_me later changes what they
        // return.
        plans = devservice::PlanRoutes::install(service);
        // The view needs none of the account side's ports onto the pipeline.
        AccountPorts ports;
        ports.show_note = [](const std::string&, bool) {};
        ports.replace_parked_session = [](std::string) {};
        ports.forget_parked_session = [] {};
        ports.apply_hotkeys = [] {};
        ports.warm_live_session = [](const std::string&) {};
        // The view reads the service origin and the runtime from the auth fixture. It shares
        // follow_ups with the fixture so a test can call reload_settings_page on it. app and
        // system stay null.
        account = Account::create({.context = {.app = nullptr, .api_origin = origin(), .runtime = &runtime, .system = nullptr, .follow_ups = follow_ups},
                                   .ports = std::move(ports)})
                      .value();
    }

    // The access token expires in an hour and carries the email. The refresh token is issued by
    // the auth service itself, so a refresh the view makes later succeeds.
    void sign_in_as(std::string_view email) {
        ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600, email), auth->issue_refresh_token()));
    }
    // Only the status and body of the /me answer change; the plan route's other options are read
    // back and kept.
    void answer_me(unsigned status, Json body) {
        auto options = plans->options();
        options.me_status = status;
        options.me = std::move(body);
        plans->set_options(options);
    }
    // Runs the view's task to completion. The clock lambda captures this, so moving clock_ms
    // between calls moves the time the cache compares against. The default fresh=true asks the
    // service whatever the cache holds.
    AccountView view(bool fresh = true) { return run(account->account_view(fresh, AccountViewPorts{origin(), [this] { return clock_ms; }})); }
    std::size_t me_requests() const { return service.requests_to("GET", me_path).size(); }
    // An absent path and a missing file become distinct markers, so a failed comparison shows
    // which case happened.
    std::string file_text(const std::optional<std::filesystem::path>& path) {
        return path ? read_whole(*path).value_or("<missing>") : "<no path>";
    }

    std::shared_ptr<devservice::PlanRoutes> plans;
    std::shared_ptr<Account> account;
    // The fake clock's starting point in milliseconds; only the differences between readings
    // matter.
    std::uint64_t clock_ms = 1'000'000;
};

// The JSON form with the keys in order; only the named fields differ from the signed-in default.
std::string signed_in_json(std::string_view middle) {
    return std::string(R"({"signedIn":true,"email":"ada@example.test",)") + std::string(middle);
}

}  // namespace

// All cases share one signed-in session and each view is fresh, so no case is answered from
// another's cache. A whitespace-only label or announcement becomes null, a label with spaces
// around it is kept as is, and renewsAt 0 is kept. Negative or fractional renewsAt and wrong types
// become null, and a 401 still shows the person signed in with every plan field null.
TEST_F(AccountViewTest, ViewTable) {
    struct Case {
        const char* name;
        unsigned status;
        Json answer;
        std::string expected;
    } cases[] = {
        {"free plan with its limit", 200, PlanOptions::free_plan(),
         signed_in_json(R"("plan":"Free","words":{"used":120,"limit":2000,"resetsAt":1767225600000},"off":null,)"
                        R"("limited":true,"planId":"free","status":"active","renewsAt":null,"ending":null,)"
                        R"("plansOpen":true,"managed":false,"announcement":null,"offline":false})")},
        {"unlimited plan carries no label", 200, PlanOptions::pro_plan(),
         signed_in_json(R"("plan":null,"words":{"used":40210},"off":null,"limited":false,"planId":"pro",)"
                        R"("status":"active","renewsAt":1769904000000,"ending":false,"plansOpen":true,)"
                        R"("managed":false,"announcement":null,"offline":false})")},
        {"managed team plan with an announcement", 200, PlanOptions::team_plan(),
         signed_in_json(R"("plan":"Team","words":{"used":9000,"limit":10000,"resetsAt":1767225600000},"off":null,)"
                        R"("limited":true,"planId":"team","status":"past_due","renewsAt":1769904000000,)"
                        R"("ending":true,"plansOpen":false,"managed":true,)"
                        R"("announcement":"Maintenance on Sunday from 02:00 UTC.","offline":false})")},
        {"blank label and announcement", 200, Json{{"planLabel", "   "}, {"announcement", " \t"}, {"limited", true}},
         signed_in_json(R"("plan":null,"words":null,"off":null,"limited":true,"planId":null,"status":null,)"
                        R"("renewsAt":null,"ending":null,"plansOpen":null,"managed":null,"announcement":null,)"
                        R"("offline":false})")},
        {"label kept untrimmed, renewsAt 0", 200, Json{{"planLabel", " Pro "}, {"renewsAt", 0}},
         signed_in_json(R"("plan":" Pro ","words":null,"off":null,"limited":null,"planId":null,"status":null,)"
                        R"("renewsAt":0,"ending":null,"plansOpen":null,"managed":null,"announcement":null,)"
                        R"("offline":false})")},
        {"wrong types count as absent", 200,
         Json{{"planLabel", 5}, {"limited", "yes"}, {"plan", true}, {"renewsAt", -5}, {"canPay", 1}, {"words", nullptr}},
         signed_in_json(R"("plan":null,"words":null,"off":null,"limited":null,"planId":null,"status":null,)"
                        R"("renewsAt":null,"ending":null,"plansOpen":null,"managed":null,"announcement":null,)"
                        R"("offline":false})")},
        {"fractional renewsAt", 200, Json{{"renewsAt", 1.5}},
         signed_in_json(R"("plan":null,"words":null,"off":null,"limited":null,"planId":null,"status":null,)"
                        R"("renewsAt":null,"ending":null,"plansOpen":null,"managed":null,"announcement":null,)"
                        R"("offline":false})")},
        {"refused by the service", 401, Json{{"error", "no"}},
         signed_in_json(R"("plan":null,"words":null,"off":null,"limited":null,"planId":null,"status":null,)"
                        R"("renewsAt":null,"ending":null,"plansOpen":null,"managed":null,"announcement":null,)"
                        R"("offline":false})")},
    };
    sign_in_as("ada@example.test");
    for (const auto& c : cases) {
        answer_me(c.status, c.answer);
        EXPECT_EQ(write_account_view(view()), c.expected) << c.name;
    }
}

// The off reason comes from the stored organisation configuration. It is shown both signed out and
// signed in, and the signed-in view still gets its plan.
TEST_F(AccountViewTest, SignedOutAndSwitchedOff) {
    Config config;
    config.dictation = {false, "Dictation is paused by your admin."};
    // Puts the configuration straight into the shared slot, where a fetch would have stored it.
    lock_assist_config().slot.config = config;
    EXPECT_EQ(write_account_view(view()),
              R"({"signedIn":false,"email":null,"plan":null,"words":null,"off":"Dictation is paused by your admin.",)"
              R"("limited":null,"planId":null,"status":null,"renewsAt":null,"ending":null,"plansOpen":null,)"
              R"("managed":null,"announcement":null,"offline":false})");
    EXPECT_EQ(me_requests(), 0u) << "nobody signed in: the service is not asked";

    sign_in_as("ada@example.test");
    auto got = view();
    EXPECT_EQ(got.off, "Dictation is paused by your admin.");
    EXPECT_EQ(got.plan, "Free");
}

// The single /me request carries the stored access token as a bearer token and an empty body.
TEST_F(AccountViewTest, AsksWithTheBearerToken) {
    sign_in_as("ada@example.test");
    view();
    auto seen = service.requests_to("GET", me_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + *read_session_token(access_token_name));
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(AccountViewTest, AnExpiredTokenIsRefreshedAndTheNewEmailShown) {
    ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(-10, "old@example.test"), auth->issue_refresh_token()));
    auto got = view();
    EXPECT_EQ(got.email, "ada@example.test");
    EXPECT_EQ(got.plan, "Free");
}

// The cache holds a view while its age is under 60 000 ms and asks again at exactly 60 000. A
// fresh view always asks and replaces the cached one. A change of signed-in state, or the settings
// page's reload, makes the next view ask again.
TEST_F(AccountViewTest, TheSixtySecondRule) {
    sign_in_as("ada@example.test");
    view(false);
    ASSERT_EQ(me_requests(), 1u);

    answer_me(200, PlanOptions::team_plan());
    // 59 999 ms is one millisecond short of the limit, so the cached Free view is still used even
    // though the service now answers Team.
    clock_ms += 59'999;
    EXPECT_EQ(view(false).plan, "Free") << "59.9 s old: answered from the cache";
    EXPECT_EQ(me_requests(), 1u);
    clock_ms += 1;
    EXPECT_EQ(view(false).plan, "Team") << "60.0 s old: asked again";
    EXPECT_EQ(me_requests(), 2u);

    clock_ms += 1'000;
    answer_me(200, PlanOptions::free_plan());
    EXPECT_EQ(view(true).plan, "Free") << "fresh asks a second later";
    EXPECT_EQ(me_requests(), 3u);
    EXPECT_EQ(view(false).plan, "Free") << "and replaced the cached view";
    EXPECT_EQ(me_requests(), 3u);

    // The signed-out view makes no request, as SignedOutAndSwitchedOff shows, so the count reaches
    // 4 only through the view after the new sign-in.
    delete_session_tokens();
    EXPECT_FALSE(view(false).signedIn) << "a signed-in view is not reused after sign-out";
    sign_in_as("ada@example.test");
    EXPECT_TRUE(view(false).signedIn) << "nor a signed-out view after sign-in";
    EXPECT_EQ(me_requests(), 4u);

    follow_ups->reload_settings_page();
    view(false);
    EXPECT_EQ(me_requests(), 5u) << "the settings page's reload empties the cache";
}

// Four kinds of failure are tried: a 401, an empty 503, a 200 that is not JSON and a 200 holding
// an array. Each yields a signed-in, online view with no plan, which is cached for a minute like a
// good one, and none of them touches the offline copy written by the first good answer.
TEST_F(AccountViewTest, FailedAnswersAreKeptForTheirMinute) {
    sign_in_as("ada@example.test");
    view();
    const auto kept = file_text(account_cache_path());
    for (auto answer : {Answer::json(401, Json{{"error", "expired"}}), Answer::text(503, ""),
                        Answer::text(200, "not json"), Answer::json(200, Json::array({1}))}) {
        const auto label = std::to_string(answer.status) + " " + answer.body;
        // Clearing the cache makes the next view ask, so it meets the scripted failure. The script
        // answers that one request, and the plan route's Free answer returns, which is why the
        // view after the minute shows Free.
        account->view_cache().clear();
        service.script("GET", me_path, answer);
        auto got = view(false);
        EXPECT_TRUE(got.signedIn) << label;
        EXPECT_FALSE(got.offline) << label;
        EXPECT_FALSE(got.plan) << label;
        EXPECT_EQ(file_text(account_cache_path()), kept) << "the offline copy is untouched by " << label;
        const auto asked = me_requests();
        clock_ms += 59'999;
        EXPECT_EQ(view(false), got) << "a failing service is spared for a minute after " << label;
        EXPECT_EQ(me_requests(), asked) << label;
        clock_ms += 1;
        EXPECT_EQ(view(false).plan, "Free") << "then asked again after " << label;
    }
}

// A 503 view is cached. Signing in again through a code exchange must still make the next
// non-fresh view ask, so the new session gets its plan at once.
TEST_F(AccountViewTest, ASignInEmptiesTheCache) {
    sign_in_as("ada@example.test");
    service.script("GET", me_path, Answer::text(503, ""));
    EXPECT_FALSE(view(false).plan);
    ASSERT_FALSE(view(false).plan) << "the refused view is kept";

    // The verifier is 32 random bytes in unpadded URL-safe base64, and the code is issued against
    // the SHA-256 of that verifier, the PKCE S256 pairing that exchange_code presents.
    const auto verifier = base64_encode(*random_bytes(32), Base64::UrlSafeNoPad);
    const auto code = auth->issue_code(base64_encode(sha256(verifier), Base64::UrlSafeNoPad));
    ASSERT_TRUE(run(exchange_code(origin(), code, verifier, follow_ups, {})));
    EXPECT_EQ(view(false).plan, "Free") << "the new session's view is asked for at once";
}

// A good answer writes account, limited, plan and words to the offline copy. A dropped connection
// then gives a view built from that copy, with offline true and every field the copy lacks set to
// null.
TEST_F(AccountViewTest, OfflineCopy) {
    sign_in_as("ada@example.test");
    answer_me(200, PlanOptions::team_plan());
    view();
    EXPECT_EQ(file_text(account_cache_path()),
              R"({"account":"ada@example.test","limited":true,"plan":"Team",)"
              R"("words":{"used":9000,"limit":10000,"resetsAt":1767225600000}})");

    service.script("GET", me_path, Answer::dropped());
    EXPECT_EQ(write_account_view(view()),
              signed_in_json(R"("plan":"Team","words":{"used":9000,"limit":10000,"resetsAt":1767225600000},)"
                             R"("off":null,"limited":true,"planId":null,"status":null,"renewsAt":null,"ending":null,)"
                             R"("plansOpen":null,"managed":null,"announcement":null,"offline":true})"));
    account->view_cache().clear();
    service.script("GET", me_path, Answer::dropped());
    EXPECT_TRUE(view(false).offline);
    // Offline views are not cached: the second call asks again, gets the plan route's Team answer
    // and is online.
    EXPECT_FALSE(view(false).offline) << "an offline view is not cached: the next call asks again";

    answer_me(200, PlanOptions::pro_plan());
    view();
    EXPECT_EQ(file_text(account_cache_path()),
              R"({"account":"ada@example.test","limited":false,"plan":null,"words":{"used":40210}})");

    // The copy is written by hand with odd values: the blank label is shown exactly as stored,
    // while a string limited and null words read as absent.
    write_json_file(*account_cache_path(),
                    Json{{"account", "ada@example.test"}, {"limited", "x"}, {"plan", " "}, {"words", nullptr}});
    service.script("GET", me_path, Answer::dropped());
    auto odd = view();
    EXPECT_EQ(odd.plan, " ") << "the file's label is shown as kept";
    EXPECT_FALSE(odd.words);
    EXPECT_FALSE(odd.limited);

    // An empty file, cut-off JSON, an array and an object with no account key each still give an
    // offline view with no plan.
    for (const char* bad : {"", "{", "[1]", R"({"plan":"Team"})"}) {
        ASSERT_TRUE(write_whole(*account_cache_path(), bad));
        service.script("GET", me_path, Answer::dropped());
        auto got = view();
        EXPECT_TRUE(got.offline) << bad;
        EXPECT_FALSE(got.plan) << bad;
    }
}

// The refresh token is one the auth service never issued, so no usable token can be had. The view
// falls back to the copy the first view wrote and still shows the person signed in.
TEST_F(AccountViewTest, NoTokenGivesTheOfflineCopy) {
    sign_in_as("ada@example.test");
    view();
    ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(-10), "rt_unknown"));
    auto got = view();
    EXPECT_TRUE(got.offline);
    EXPECT_TRUE(got.signedIn);
    EXPECT_EQ(got.plan, "Free");
}

// The offline copy is matched to the account's email. Bob offline sees none of ada's Team plan,
// bob online overwrites the copy, and ada offline then gets nothing from bob's copy.
TEST_F(AccountViewTest, AnotherAccountNeverSeesThePreviousPlan) {
    sign_in_as("ada@example.test");
    answer_me(200, PlanOptions::team_plan());
    EXPECT_EQ(view(false).plan, "Team");

    // Sign-out and a sign-in as someone else, with the service out of reach.
    delete_session_tokens();
    sign_in_as("bob@example.test");
    service.script("GET", me_path, Answer::dropped());
    auto bob = view(false);
    EXPECT_EQ(bob.email, "bob@example.test");
    EXPECT_TRUE(bob.offline);
    EXPECT_FALSE(bob.plan);
    EXPECT_FALSE(bob.words);
    EXPECT_FALSE(bob.limited);

    // Online, bob's own plan replaces the copy; ada back offline does not get bob's.
    answer_me(200, PlanOptions::free_plan());
    EXPECT_EQ(view(false).plan, "Free");
    sign_in_as("ada@example.test");
    service.script("GET", me_path, Answer::dropped());
    EXPECT_FALSE(view(false).plan);
}

// The settings object is written with its keys sorted at every level. An answer without the key
// leaves the file alone, while settings null writes null.
TEST_F(AccountViewTest, SettingsCopy) {
    sign_in_as("ada@example.test");
    answer_me(200, Json{{"planLabel", "Free"}, {"settings", Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}}}});
    view();
    EXPECT_EQ(file_text(settings_cache_path()), R"({"a":{"b":3,"y":2},"z":1})");
    answer_me(200, Json{{"planLabel", "Free"}});
    view();
    EXPECT_EQ(file_text(settings_cache_path()), R"({"a":{"b":3,"y":2},"z":1})") << "no key: the file stays";
    answer_me(200, Json{{"settings", nullptr}});
    view();
    EXPECT_EQ(file_text(settings_cache_path()), "null");
}

// While no_folder lives, account_cache_path gives no path. The online view still shows its plan,
// and an offline view has no copy to read, so it has no plan.
TEST_F(AccountViewTest, NoLocalFolderNoFiles) {
    testsupport::ProcessScope<AppFolders> no_folder{app_folders()};
    EXPECT_FALSE(account_cache_path());
    sign_in_as("ada@example.test");
    EXPECT_EQ(view().plan, "Free");
    service.script("GET", me_path, Answer::dropped());
    auto offline = view();
    EXPECT_TRUE(offline.offline);
    EXPECT_FALSE(offline.plan);
}

// Words added with nothing cached send no event. With a cached Free view (120 used), adding 7
// sends one settings:account event to the window labelled settings with the sum, 127. It leaves
// made_ms alone, so the cache's age is not reset.
TEST_F(AccountViewTest, DictatedWordsAreAddedToTheCachedView) {
    auto app = std::make_shared<platform::sim::SimApp>(platform::sim::SimApp::Parts{});
    platform::WindowSpec spec;
    spec.label = "settings";
    auto settings = std::static_pointer_cast<platform::sim::SimWindow>(app->create_window(spec).value());

    account->add_words_to_account_view(*app, 5);
    EXPECT_TRUE(settings->events().empty()) << "nothing cached: nothing to add to";

    sign_in_as("ada@example.test");
    view(false);
    // made_ms is kept so the check below can show that adding words does not restart the cached
    // view's minute.
    std::uint64_t made = account->view_cache().lock().slot->made_ms;
    account->add_words_to_account_view(*app, 7);
    ASSERT_EQ(settings->events().size(), 1u);
    EXPECT_EQ(settings->events()[0].first, "settings:account");
    EXPECT_EQ(settings->events()[0].second["words"]["used"], 127);
    EXPECT_EQ(settings->events()[0].second["plan"], "Free");
    EXPECT_EQ(account->view_cache().lock().slot->made_ms, made) << "the made-at instant stays";
    EXPECT_EQ((*view(false).words)["used"], 127) << "the cached view holds the sum";

    // A used count that is negative or fractional, a words object with no used, a bare number or
    // null all make add_words return false and leave words as they were.
    for (Json words : {Json{{"used", -1}}, Json{{"used", 2.5}}, Json{{"limit", 5}}, Json(7), Json(nullptr)}) {
        account->view_cache().lock().slot->view.words = words;
        EXPECT_FALSE(account->view_cache().add_words(3)) << words.dump();
        EXPECT_EQ(account->view_cache().lock().slot->view.words, words) << words.dump();
    }
}

// thisRunOnly is written only when true, which takes the object to 15 keys: the 14 shown in
// ViewTable plus this one.
TEST(AccountViewJson, ASignInKeptForThisRunOnlySaysSo) {
    AccountView view;
    view.signedIn = true;
    EXPECT_FALSE(account_view_json(view).contains("thisRunOnly")) << "written only when true";
    view.thisRunOnly = true;
    auto json = account_view_json(view);
    EXPECT_EQ(json["thisRunOnly"], true);
    EXPECT_EQ(json.size(), 15u);
}
