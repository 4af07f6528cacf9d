// The page command router: argument types, every command name, the synchronous and asynchronous
// split, calls from foreign pages and sign-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "account/account.hpp"
#include "account/account_view.hpp"
#include "account/dictation_history.hpp"
#include "account/session_tokens.hpp"
#include "account/stats.hpp"
#include "app/program.hpp"
#include "app/router.hpp"
#include "context/permissions.hpp"
#include "devservice/auth_routes.hpp"
#include "devservice/plan_routes.hpp"
#include "devservice/speech_socket.hpp"
#include "dictation/dictation.hpp"
#include "dictation/live_session.hpp"
#include "shared/helpers.hpp"
#include "shared/follow_ups.hpp"
#include "support/live_ports.hpp"
#include "support/log_capture.hpp"
#include "support/session_fixture.hpp"
#include "support/tokens.hpp"
#include "support/wait.hpp"

using namespace vexo;

namespace {

// ---------------------------------------------------------------------------------------------
// Argument types

enum class Want { Ok, Error };

// One row of the table: the JSON argument object, the reader applied to key "k", and whether that
// read must succeed. The name labels a failing row in the test output.
struct ArgCase {
    const char* name;
    const char* args;  // the argument object as JSON
    std::function<bool(const CommandArgs&)> read;  // answers whether reading succeeded
    Want want;
};

// Reduces any reader's result to whether it holds a value, so one lambda type, bool(const
// CommandArgs&), fits every reader whatever it returns.
template <typename R>
bool ok(const R& r) {
    return r.has_value();
}

// The table runs each reader against present, missing, null and wrong-typed values. Required
// readers refuse both missing and null. The optional_* readers accept missing and null as absent,
// but still refuse a present value of the wrong type. `any` accepts null but refuses a missing
// key. Every rectangle needs four numbers, so one entry of three fails the whole list. `prefs`
// accepts the member "unknown" but refuses "polish" given as text.
TEST(CommandArgs, EachTypeAcceptsItsValueAndRefusesTheRest) {
    auto text = [](const CommandArgs& a) { return ok(a.text("k")); };
    auto boolean = [](const CommandArgs& a) { return ok(a.boolean("k")); };
    auto opt_bool = [](const CommandArgs& a) { return ok(a.optional_boolean("k")); };
    auto opt_text = [](const CommandArgs& a) { return ok(a.optional_text("k")); };
    auto uint = [](const CommandArgs& a) { return ok(a.unsigned_integer("k")); };
    auto opt_uint = [](const CommandArgs& a) { return ok(a.optional_unsigned("k")); };
    auto number = [](const CommandArgs& a) { return ok(a.number("k")); };
    auto rects = [](const CommandArgs& a) { return ok(a.rectangles("k")); };
    auto prefs = [](const CommandArgs& a) { return ok(a.prefs("k")); };
    auto any = [](const CommandArgs& a) { return ok(a.any("k")); };

    const std::vector<ArgCase> cases = {
        {"text", R"({"k":"x"})", text, Want::Ok},
        {"text missing", R"({})", text, Want::Error},
        {"text null", R"({"k":null})", text, Want::Error},
        {"text number", R"({"k":1})", text, Want::Error},
        {"boolean", R"({"k":false})", boolean, Want::Ok},
        {"boolean missing", R"({})", boolean, Want::Error},
        {"boolean null", R"({"k":null})", boolean, Want::Error},
        {"boolean text", R"({"k":"true"})", boolean, Want::Error},
        {"optional boolean", R"({"k":true})", opt_bool, Want::Ok},
        {"optional boolean missing", R"({})", opt_bool, Want::Ok},
        {"optional boolean null", R"({"k":null})", opt_bool, Want::Ok},
        {"optional boolean number", R"({"k":0})", opt_bool, Want::Error},
        {"optional text", R"({"k":""})", opt_text, Want::Ok},
        {"optional text missing", R"({})", opt_text, Want::Ok},
        {"optional text null", R"({"k":null})", opt_text, Want::Ok},
        {"optional text list", R"({"k":["a"]})", opt_text, Want::Error},
        {"unsigned", R"({"k":0})", uint, Want::Ok},
        {"unsigned large", R"({"k":18446744073709551615})", uint, Want::Ok},
        {"unsigned missing", R"({})", uint, Want::Error},
        {"unsigned null", R"({"k":null})", uint, Want::Error},
        {"unsigned negative", R"({"k":-1})", uint, Want::Error},
        {"unsigned fraction", R"({"k":1.5})", uint, Want::Error},
        {"unsigned text", R"({"k":"3"})", uint, Want::Error},
        {"optional unsigned", R"({"k":7})", opt_uint, Want::Ok},
        {"optional unsigned missing", R"({})", opt_uint, Want::Ok},
        {"optional unsigned null", R"({"k":null})", opt_uint, Want::Ok},
        {"optional unsigned negative", R"({"k":-7})", opt_uint, Want::Error},
        {"number", R"({"k":-2.5})", number, Want::Ok},
        {"number missing", R"({})", number, Want::Error},
        {"number null", R"({"k":null})", number, Want::Error},
        {"number text", R"({"k":"2"})", number, Want::Error},
        {"rectangles", R"({"k":[[0,0,10,10],[1.5,2,3,4]]})", rects, Want::Ok},
        {"rectangles empty", R"({"k":[]})", rects, Want::Ok},
        {"rectangles of three", R"({"k":[[0,0,10,10],[0,0,10]]})", rects, Want::Error},
        {"rectangles with text", R"({"k":[[0,0,"10",10]]})", rects, Want::Error},
        {"rectangles missing", R"({})", rects, Want::Error},
        {"rectangles null", R"({"k":null})", rects, Want::Error},
        {"prefs", R"({"k":{"volume":20,"unknown":1}})", prefs, Want::Ok},
        {"prefs empty", R"({"k":{}})", prefs, Want::Ok},
        {"prefs wrong member", R"({"k":{"polish":"yes"}})", prefs, Want::Error},
        {"prefs missing", R"({})", prefs, Want::Error},
        {"prefs null", R"({"k":null})", prefs, Want::Error},
        {"any", R"({"k":{"a":1}})", any, Want::Ok},
        {"any null", R"({"k":null})", any, Want::Ok},
        {"any missing", R"({})", any, Want::Error},
    };
    // Each case gets a fresh CommandArgs under the command name "cmd". The name only shows up in
    // error texts, and this test compares none of them.
    for (const auto& c : cases) {
        const Json args = Json::parse(c.args);
        EXPECT_EQ(c.read(CommandArgs("cmd", args)), c.want == Want::Ok) << c.name;
    }
}

// An error has two parts: a prefix naming the key and the command, then the reader's own detail.
// For a missing key the detail repeats the command and key; for a wrong type it names the JSON
// type found and the one expected. For example, "on":"yes" read as a boolean gives "invalid type:
// string, expected a boolean". Tests further down match only the prefix.
TEST(CommandArgs, ErrorsNameTheKeyAndTheCommand) {
    const Json args = Json::parse(R"({"on":"yes"})");
    CommandArgs read("settings_autostart", args);
    auto missing = read.text("what");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "invalid args `what` for command `settings_autostart`: command settings_autostart missing required key what");
    auto wrong = read.boolean("on");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid args `on` for command `settings_autostart`: invalid type: string, expected a boolean");
}

// ---------------------------------------------------------------------------------------------
// Routing

struct Answer {
    // The return value of route: false means the router left the call alone, and then nothing
    // below is filled.
    bool handled = false;
    // True only when the callback ran on the calling thread before route had returned, which is
    // how a synchronous command answers.
    bool answered_before_return = false;
    std::thread::id answered_on;
    std::optional<Result<Json>> answer;
};

// Builds an app from the simulated shell and an account wired to the dictation pipeline and the
// shared follow-ups. It joins those, the runtime, history and stats into the router, and route()
// then drives one call at a time. Every member is initialised in declaration order before the
// constructor body runs, so runtime, router and pipeline already exist here.
class RouterTest : public testsupport::SessionTest {
protected:
    RouterTest() {
        // The handle is held in a shared_ptr while the account's context only gets app.get(), so
        // the fixture keeps it alive for the account's whole life.
        app = std::shared_ptr<platform::AppHandle>(sims.shell.builder()->build({}).value());
        // The page's sign-out reaches the account side through its follow-up.
        account = Account::create({.context = {.app = app.get(),
                                               .api_origin = api_origin(),
                                               .runtime = &runtime,
                                               .system = &sims.system,
                                               .follow_ups = follow_ups},
                                   .ports = account_ports_to_dictation(pipeline)})
                      .value();
        // join supplies the router's dependencies. Later tests call join again, and each call
        // replaces what this one gave.
        router->join(with_records({.runtime = &runtime, .account = account}));
    }
    // The history (on the program's own sources) and the counts behind their commands.
    RouterPorts with_records(RouterPorts parts) {
        // Takes the parts by value and returns them, so a caller writes the rest with designated
        // initialisers and gets the records added. A join without this leaves history and stats
        // empty.
        parts.history = history;
        parts.stats = stats;
        return parts;
    }
    std::shared_ptr<DictationHistory> history = DictationHistory::create();
    std::shared_ptr<Stats> stats = Stats::create();

    // Routes one call and waits for its answer when it was handled.
    Answer route(std::string name, Json args = Json::object(), bool ours = true, std::string label = "settings") {
        auto state = std::make_shared<Shared>();
        const auto caller = std::this_thread::get_id();
        bool returned = false;
        Answer a;
        // The callback records the answer, the thread it ran on, and whether it came before route
        // returned: that needs `returned` still false and the same thread as the caller.
        a.handled = router->route(*app, {name, std::move(args), std::move(label), ours}, [&, state](Result<Json> answer) {
            std::lock_guard guard(state->mutex);
            state->answer = std::move(answer);
            state->thread = std::this_thread::get_id();
            state->before_return = !returned && state->thread == caller;
            state->done.notify_all();
        });
        {
            // `returned` is set under the mutex the callback takes. So a callback that ran earlier
            // on this thread saw false, and any later one sees true.
            std::lock_guard guard(state->mutex);
            returned = true;
        }
        // Unhandled calls come back with no answer, and nothing waits for a callback that will not
        // come.
        if (!a.handled) return a;
        std::unique_lock lock(state->mutex);
        // The predicate covers an answer delivered before the wait starts and spurious wakeups.
        // The 20-second limit bounds a hung asynchronous command, and the name is reported if it
        // runs out.
        EXPECT_TRUE(state->done.wait_for(lock, std::chrono::seconds(20), [&] { return state->answer.has_value(); })) << name;
        a.answer = state->answer;
        a.answered_on = state->thread;
        a.answered_before_return = state->before_return;
        return a;
    }

    // Held through a shared_ptr, and the callback captures it by value, so the callback's copy
    // keeps the state alive.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<Json>> answer;
        std::thread::id thread;
        bool before_return = false;
    };

    // The follow-ups the test's account is made with.
    std::shared_ptr<FollowUps> follow_ups = std::make_shared<FollowUps>();
    // Process-wide simulated platform shared by every test; its system also serves as the
    // account's system.
    testsupport::SimPlatform& sims = testsupport::sim_platform();
    std::shared_ptr<platform::AppHandle> app;
    // The pipeline the account's ports reach; its live sessions open with a fixed token.
    std::shared_ptr<Dictation> pipeline = [] {
        DictationPorts ports;
        ports.live = LiveSessions::create(testsupport::live_ports_without_language("tok-before"));
        return Dictation::create(std::move(ports));
    }();
    std::shared_ptr<Account> account;
    // Creation must succeed; the router has no ports until the constructor's join.
    std::shared_ptr<ProgramRouter> router = ProgramRouter::create().value();
    Runtime runtime{2, 1};
};

// Compares the router's names with the permission list built from its page commands. A name routed
// twice would collapse in the set, so the size check catches duplicates. Then exactly 11 rows must
// be synchronous, so changing a command's kind means updating this count.
TEST_F(RouterTest, RoutesExactlyThePagesCommandNames) {
    std::set<std::string> routed, permitted;
    for (const auto& entry : router->rows()) routed.insert(std::string(entry.name));
    for (const auto& [name, windows] : build_permission_list(router->page_commands()).page_commands)
        permitted.insert(name);
    EXPECT_EQ(routed.size(), router->rows().size()) << "no name twice";
    EXPECT_EQ(routed, permitted);

    // The projection reads each row's kind, so only rows whose kind equals Sync are counted.
    const auto sync_count = std::ranges::count(router->rows(), CommandKind::Sync, &CommandRow::kind);
    EXPECT_EQ(sync_count, 11);
}

TEST_F(RouterTest, SynchronousCommandsAnswerBeforeReturningAndTheOthersOnTheRuntime) {
    // With an empty argument object every row is routed and must be handled and answered. A
    // synchronous row answers on this thread before route returns; every other row answers on
    // another thread.
    for (const auto& entry : router->rows()) {
        // Empty arguments: each command either runs or is refused for a missing one, and in both
        // cases answers where its kind says.
        auto a = route(std::string(entry.name));
        ASSERT_TRUE(a.handled) << entry.name;
        ASSERT_TRUE(a.answer) << entry.name;
        if (entry.kind() == CommandKind::Sync) {
            EXPECT_TRUE(a.answered_before_return) << entry.name;
        } else {
            EXPECT_NE(a.answered_on, std::this_thread::get_id()) << entry.name;
        }
    }
}

// Bodies of the made-up routers below: each answers its own name.
Result<Json> answer_one(const RoutedCall&) { return Json("one"); }
// A coroutine returning a Task. Its parameter is taken by value, so the call is copied into the
// coroutine frame and lives across suspension. answer_one returns its result directly.
Task<Result<Json>> answer_two(RoutedCall) { co_return Json("two"); }

// A valid router has non-empty names, each used once, and a body on every row. The same name
// counts as a duplicate whatever its body, even for identical rows. An empty row list is accepted.
TEST(CommandRouter, ABadRowStopsTheRouterFromBeingBuilt) {
    struct Case {
        const char* what;
        std::vector<CommandRow> rows;
        std::optional<std::string> error;
    } cases[] = {
        {"two names", {{"one", &answer_one}, {"two", &answer_two}}, std::nullopt},
        {"a name twice", {{"one", &answer_one}, {"two", &answer_two}, {"one", &answer_two}},
         "the page command `one` is registered twice"},
        {"the same row twice", {{"two", &answer_two}, {"two", &answer_two}}, "the page command `two` is registered twice"},
        {"no name", {{"", &answer_one}}, "a page command has no name"},
        {"no body", {{"one", SyncBody(nullptr)}}, "the page command `one` has no body"},
        {"no rows", {}, std::nullopt},
    };
    for (auto& c : cases) {
        auto router = CommandRouter::create(c.rows);
        EXPECT_EQ(router.has_value(), !c.error) << c.what;
        // error() is read only when an error was expected and creation really failed; a wrongly
        // successful case has already failed the check above.
        if (c.error && !router) {
            EXPECT_EQ(router.error(), *c.error) << c.what;
        }
    }
    // The program's own rows pass.
    EXPECT_TRUE(CommandRouter::create(program_command_rows([] { return RouterPorts{}; }))) << "the program's page commands";
}

// The pages' commands are joined in the order of the pages' areas: the pill, dictation, history and
// keys; the settings page with the plan's two among its rows and the statistics after them; the
// tray; and the update check last.
TEST(CommandRouter, TheProgramsCommandsComeInTheOrderOfThePagesAreas) {
    // The whole sequence is compared, so adding, removing or moving a page command means updating
    // want.
    std::vector<std::string> names;
    for (const auto& row : program_command_rows([] { return RouterPorts{}; })) names.emplace_back(row.name);
    const std::vector<std::string> want = {
        "dictation_action", "pill_preview", "dictation_hit",
        "dictation_paste_last", "dictation_cancel_writing", "dictation_clear_history",
        "history_clear", "settings_clear_history", "history_delete", "history_page",
        "hotkeys_view", "hotkeys_check", "hotkeys_set", "hotkeys_reset", "hotkeys_record", "hotkeys_trying",
        "hotkeys_page_key", "hotkeys_choices", "hotkeys_clashes",
        "settings_state", "settings_account", "settings_set", "settings_page_dark", "settings_ready",
        "plan_checkout", "plan_portal",
        "settings_words", "settings_words_set", "settings_autostart", "settings_sign_in", "settings_sign_out",
        "settings_open", "settings_copy",
        "stats_get",
        "tray_state", "tray_action", "tray_size",
        "settings_check_update"};
    EXPECT_EQ(names, want);
}

// This route takes the runtime as its last argument. The promise carries the answer back from
// whichever thread gives it.
TEST(CommandRouter, EachRowRunsItsOwnBodyAndNoOther) {
    auto router = CommandRouter::create({{"one", &answer_one}, {"two", &answer_two}});
    ASSERT_TRUE(router);
    auto app = testsupport::sim_platform().shell.builder()->build({}).value();
    Runtime runtime{1, 1};
    for (const std::string name : {"one", "two"}) {
        std::promise<Result<Json>> answered;
        ASSERT_TRUE(router->route(*app, {name, Json::object(), "settings", true},
                                  [&](Result<Json> answer) { answered.set_value(std::move(answer)); }, &runtime));
        auto answer = answered.get_future().get();
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(*answer, Json(name));
    }
    // An unknown name gives false, and the callback is not awaited.
    EXPECT_FALSE(router->route(*app, {"three", Json::object(), "settings", true}, [](Result<Json>) {}, &runtime));
}

TEST_F(RouterTest, UnknownNamesAreLeftToTheShell) {
    // Names match exactly: a different case, a trailing space, a prefix of real names, the empty
    // name and a shell plugin name all fall through.
    for (const char* name : {"Settings_state", "settings_state ", "settings", "", "plugin:window|close"}) {
        EXPECT_FALSE(route(name).handled) << name;
    }
}

// With ours=false the call is answered with foreign_page_text, and the tokens stored beforehand
// remain, showing the body never ran. The same call from our page then signs out, showing the
// earlier refusal did not come from the body.
TEST_F(RouterTest, CallsFromAPageThatIsNotOursAreRefusedWithoutRunning) {
    ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600), "r1"));
    auto a = route("settings_sign_out", Json::object(), false);
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.answer && !*a.answer);
    EXPECT_EQ(a.answer->error(), foreign_page_text("settings_sign_out"));
    EXPECT_TRUE(is_signed_in()) << "the sign-out did not run";

    auto own = route("settings_sign_out");
    ASSERT_TRUE(own.answer && *own.answer);
    EXPECT_FALSE(is_signed_in());
}

TEST_F(RouterTest, ArgumentErrorsRejectTheCallBeforeItsBodyRuns) {
    // -1 is refused by the unsigned reader, so the error carries the `before` prefix.
    auto page = route("history_page", Json{{"before", -1}});
    ASSERT_TRUE(page.answer && !*page.answer);
    EXPECT_TRUE(page.answer->error().starts_with("invalid args `before` for command `history_page`"));

    // Routed with the "dictation" label; its second rectangle has three numbers, so the whole list
    // is refused.
    auto hit = route("dictation_hit", Json{{"rects", Json::parse("[[0,0,1,1],[0,0,1]]")}}, true, "dictation");
    ASSERT_TRUE(hit.answer && !*hit.answer);
    EXPECT_TRUE(hit.answer->error().starts_with("invalid args `rects` for command `dictation_hit`"));

    auto dark = route("settings_page_dark", Json{{"dark", "yes"}});
    ASSERT_TRUE(dark.answer && !*dark.answer);
    EXPECT_TRUE(dark.answer->error().starts_with("invalid args `dark`"));
}

// These commands answer not_available_text with the fixture's ports. join({}) then leaves the
// router with no runtime, so the asynchronous stats_get gives the same answer.
TEST_F(RouterTest, CommandsOfPartsNotInPlaceSayTheyAreNotAvailableYet) {
    for (const char* name : {"hotkeys_view", "hotkeys_choices", "settings_check_update"}) {
        auto a = route(name);
        ASSERT_TRUE(a.answer && !*a.answer) << name;
        EXPECT_EQ(a.answer->error(), not_available_text) << name;
    }
    router->join({});
    auto a = route("stats_get");
    ASSERT_TRUE(a.answer && !*a.answer);
    EXPECT_EQ(a.answer->error(), not_available_text) << "no runtime: nothing asynchronous can run";
}

TEST_F(RouterTest, HistoryAndCountsCommandsWaitForTheirObjects) {
    // A join without with_records: history and stats stay unset, so every command listed,
    // settings_state included, answers not_available_text.
    router->join({.runtime = &runtime, .account = account});
    for (const char* name :
         {"history_page", "history_delete", "history_clear", "settings_clear_history", "stats_get", "settings_state"}) {
        auto a = route(name);
        ASSERT_TRUE(a.answer && !*a.answer) << name;
        EXPECT_EQ(a.answer->error(), not_available_text) << name;
    }
}

TEST_F(RouterTest, HistoryPageWithoutACursorOrLimitAnswersTheFirstPage) {
    // A null cursor counts as absent, and no limit is given. On an empty history the first page is
    // an empty item list with a null next.
    auto a = route("history_page", Json{{"before", nullptr}});
    ASSERT_TRUE(a.answer && *a.answer) << a.answer->error();
    EXPECT_EQ(**a.answer, Json::parse(R"({"items":[],"next":null})"));
}

// ---------------------------------------------------------------------------------------------
// Sign-out

TEST_F(RouterTest, SignOutClearsEverythingEvenWhenNobodyWasSignedIn) {
    // Sign-out must run the tray refresh and then the page reload, clear the assist config and its
    // etag filled in below, log the sign-out, and answer JSON null, even with no tokens stored.
    testsupport::LogCapture log;
    std::vector<std::string> follow_ups;
    // The local vector shadows the member of the same name, so the member is reached through this.
    this->follow_ups->install([&](FollowUpPorts& h) {
        h.refresh_tray_and_pill = [&] { follow_ups.push_back("tray"); };
        h.reload_settings_page = [&] { follow_ups.push_back("reload"); };
    });
    {
        // The block ends the guard before the sign-out runs, and the slot it filled must be empty
        // afterwards.
        auto guard = lock_assist_config();
        guard.slot.config = Config{};
        guard.slot.etag = "\"e\"";
    }
    auto a = route("settings_sign_out");
    ASSERT_TRUE(a.answer && *a.answer);
    EXPECT_EQ(**a.answer, Json(nullptr));
    EXPECT_EQ(follow_ups, (std::vector<std::string>{"tray", "reload"}));
    EXPECT_FALSE(assist_config_snapshot());
    EXPECT_FALSE(lock_assist_config().slot.etag);
    EXPECT_TRUE(log.has("[auth] signed out\n"));
}

TEST_F(RouterTest, SignOutThatCouldNotRemoveTheTokensSaysSo) {
    ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600), "r1"));
    // Deleting secrets fails during this one call, so the tokens remain and the answer is an
    // error. The failure is cleared at once so later code deletes normally.
    secrets.fail_deletes("the store is locked");
    auto a = route("settings_sign_out");
    secrets.fail_deletes(std::nullopt);
    ASSERT_TRUE(a.answer);
    ASSERT_FALSE(*a.answer) << "the person is still signed in";
    EXPECT_TRUE(is_signed_in());
}

// A parked live session opened against a local speech socket server, with a deferred warm pending.
// Sign-out must drop it from the slot, mark it failed and clear the deferred warm. The server must
// see its one connection closed by the client.
TEST_F(RouterTest, SignOutClosesAndForgetsTheParkedLiveSocket) {
    devservice::SpeechSocketServer speech;
    ASSERT_TRUE(speech.start());
    auto& live = *pipeline->live;
    live.park_live_session(speech.origin());
    // A copy of the pointer, taken while locked, so the session can still be inspected after
    // sign-out empties the slot.
    auto parked = live.lock_parked_session()->session;
    ASSERT_TRUE(parked);
    ASSERT_TRUE(testsupport::eventually([&] { return parked->ready.load(); }));
    live.deferred_warm = true;

    auto a = route("settings_sign_out");
    ASSERT_TRUE(a.answer && *a.answer);
    EXPECT_FALSE(live.lock_parked_session()->session) << "nothing is warmed for the person who left";
    EXPECT_TRUE(parked->failed.load());
    EXPECT_FALSE(live.deferred_warm.load());
    // Polled, since the close reaches the server asynchronously.
    EXPECT_TRUE(testsupport::eventually([&] {
        auto conns = speech.connections();
        return conns.size() == 1 && conns[0].closed_by_client;
    }));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The account and plan commands against the stand-in service

namespace {

// Starts the development service with auth and plan routes. It joins the router again, replacing
// the base fixture's ports, with plan origins that point at this service, the test site and the
// simulated browser.
class RouterAccountTest : public RouterTest {
protected:
    RouterAccountTest() {
        auto port = service.start();
        EXPECT_TRUE(port.has_value());
        auth = devservice::AuthRoutes::install(service);
        plans = devservice::PlanRoutes::install(service);
        browser.set_shell_open_result(33);
        // Origins come from a lambda, so the service's base URL is read each time a command asks
        // for it.
        router->join(with_records({.runtime = &runtime,
                                   .origins = [this] { return PlanOrigins{service.base_url(), site, timeouts::web_handoff, &browser}; },
                                   .account = account}));
    }
    ~RouterAccountTest() override {
        service.stop();
    }
    // Stores a token expiring in 3600 and a refresh token issued by the auth routes, so calls that
    // reach the service are signed in.
    void sign_in() { ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600), auth->issue_refresh_token())); }
    // Empty when nothing has opened, so the starts_with checks fail plainly instead of reading
    // past an empty list.
    std::string last_opened() const { return browser.opened().empty() ? "" : browser.opened().back(); }
    std::size_t requests(const char* method, const char* path) const { return service.requests_to(method, path).size(); }

    static constexpr const char* site = "https://www.vexo.test";
    devservice::DevService service;
    std::shared_ptr<devservice::AuthRoutes> auth;
    std::shared_ptr<devservice::PlanRoutes> plans;
    platform::sim::SimSystem& browser = testsupport::sim_platform().system;
};

// Signed out, the view says so without a request to /me. After sign-in a null fresh counts as
// absent, yet the first view is still fetched because none exists. An empty call reuses it, fresh
// true fetches again, and text for fresh is refused.
TEST_F(RouterAccountTest, SettingsAccountAnswersTheViewAndReusesItUnlessFresh) {
    auto signed_out = route("settings_account");
    ASSERT_TRUE(signed_out.answer && *signed_out.answer) << signed_out.answer->error();
    EXPECT_EQ((**signed_out.answer)["signedIn"], false);
    EXPECT_EQ(requests("GET", "/api/v1/dictation/me"), 0u);

    sign_in();
    auto first = route("settings_account", Json{{"fresh", nullptr}});
    ASSERT_TRUE(first.answer && *first.answer) << first.answer->error();
    EXPECT_EQ((**first.answer)["signedIn"], true);
    EXPECT_EQ((**first.answer)["plan"], "Free");
    EXPECT_EQ(requests("GET", "/api/v1/dictation/me"), 1u);

    auto cached = route("settings_account", Json::object());
    EXPECT_EQ(**cached.answer, **first.answer);
    EXPECT_EQ(requests("GET", "/api/v1/dictation/me"), 1u) << "a view made a moment ago serves";
    route("settings_account", Json{{"fresh", true}});
    EXPECT_EQ(requests("GET", "/api/v1/dictation/me"), 2u);

    auto wrong = route("settings_account", Json{{"fresh", "yes"}});
    ASSERT_TRUE(wrong.answer && !*wrong.answer);
    EXPECT_TRUE(wrong.answer->error().starts_with("invalid args `fresh`"));
}

// Checkout posts to the service and opens the payment page it links. A refused portal returns the
// refusal text and opens nothing. The account page opens through a hand-off code. Checkout without
// a plan is refused for its arguments.
TEST_F(RouterAccountTest, PlanCommandsAndOutsidePagesOpenTheRightPage) {
    sign_in();
    auto checkout = route("plan_checkout", Json{{"plan", "pro"}});
    ASSERT_TRUE(checkout.answer && *checkout.answer) << checkout.answer->error();
    EXPECT_EQ(**checkout.answer, Json(nullptr));
    EXPECT_TRUE(last_opened().starts_with("https://pay.vexo.test")) << last_opened();
    EXPECT_EQ(requests("POST", "/api/v1/dictation/checkout"), 1u);

    // A refusal with words goes back to the page; nothing opens.
    auto options = plans->options();
    options.portal = devservice::PlanOptions::Link::Refused;
    plans->set_options(options);
    // The count before the call shows that the refused portal opened nothing new.
    const auto opened_before = browser.opened().size();
    auto portal = route("plan_portal");
    ASSERT_TRUE(portal.answer && !*portal.answer);
    EXPECT_EQ(portal.answer->error(), options.refusal);
    EXPECT_EQ(browser.opened().size(), opened_before);

    // The site's account page, signed in through the hand-off.
    auto account = route("settings_open", Json{{"what", "account"}});
    ASSERT_TRUE(account.answer && *account.answer) << account.answer->error();
    EXPECT_TRUE(last_opened().starts_with(std::string(site) + "/handoff?code=")) << last_opened();

    auto missing = route("plan_checkout");
    ASSERT_TRUE(missing.answer && !*missing.answer);
    EXPECT_TRUE(missing.answer->error().starts_with("invalid args `plan`"));
}

// Signed out, pricing opens the plain site page exactly, and no hand-off is requested.
TEST_F(RouterAccountTest, PricingWhileSignedOutOpensThePlainPage) {
    auto pricing = route("settings_open", Json{{"what", "pricing"}});
    ASSERT_TRUE(pricing.answer && *pricing.answer) << pricing.answer->error();
    EXPECT_EQ(last_opened(), std::string(site) + "/pricing");
    EXPECT_EQ(requests("POST", "/api/v1/oauth/web-handoff"), 0u) << "no token, no hand-off";
}

}  // namespace
