/*
 * Checks the tray's command bodies in TrayTasks against the simulated application that TrayTest
 * builds. Each command runs to completion on the test's Runtime through block_on, but the jobs it
 * spawns finish later, so the tests poll the recorded call log with eventually. The ports made in
 * SetUp record their own names, and the account refresh also fills cached_words so the state path
 * can be seen redrawing the panel. Only calls labelled with the "tray" window act. The last test
 * sends the same commands through ProgramRouter, where arguments are checked and some answers come
 * back synchronously.
 */
#include "surfaces/tray_commands.hpp"

#include <future>

#include "account/account.hpp"
#include "app/program.hpp"
#include "dictation/dictation.hpp"
#include "app/router.hpp"
#include "shared/helpers.hpp"
#include "surfaces/tray.hpp"
#include "surfaces/tray_fixture.hpp"

namespace vexo::surfaces {
namespace {

// The tray's "send saved" as the program joins it: a run of every kept clip.
Task<void> send_all(std::shared_ptr<OfflineQueue> queue) { (void)co_await queue->deliver_saved_clips(true); }

// Adds a TrayTasks on top of the fixture's panel and pill, with its ports recording into the same
// call log as the panel's own ports.
class TrayCommandsTest : public TrayTest {
protected:
    // TrayTest::SetUp has to run first, because the ports below take the_panel and the_pill, which
    // it creates. send_saved is left empty here, and the send-saved test builds its own TrayTasks.
    void SetUp() override {
        TrayTest::SetUp();
        tasks = std::make_unique<TrayTasks>(TrayTaskPorts{
            .executor = runtime.executor(),
            .refresh_account = [this]() -> Task<void> {
                // The refresh also caches words, so a later tray_state finds them and spawns no
                // second refresh.
                record("account");
                cached_words = Json{{"used", 10}, {"limit", 100}};
                co_return;
            },
            .upgrade = [this]() -> Task<void> {
                record("upgrade");
                co_return;
            },
            .send_saved = {},
            .open_settings = [this](std::string section) { record("settings " + section); },
            .start_sign_in = [this] { signing_in(); },
            .panel = the_panel,
            .pill = the_pill,
        });
    }
    // Blocks the test thread until the action's coroutine returns. The label is the calling
    // window's label, and only "tray" is acted on.
    Json action(std::string label, std::string what) { return runtime.block_on(tasks->tray_action(*app, label, what)); }
    Json state() { return runtime.block_on(tasks->tray_state(*app)); }

    // What the commands' sign-in reaches (none: nothing).
    std::function<void()> signing_in = [] {};
    // The runtime goes first: no job of it outlives the commands it reaches.
    std::unique_ptr<TrayTasks> tasks;
    Runtime runtime{1, 1};
};

// The focus_back column is true for close, dictate and paste_last. For these, the window that was
// in front before opening comes back to the front. Every other action leaves the foreground at 0.
// An unknown action still hides the panel and is logged, but asks for nothing.
TEST_F(TrayCommandsTest, EveryActionHidesThePanelThenDoesItsJob) {
    const auto front = sims.desktop.add_window({.process = 77});
    ASSERT_TRUE(app->create_window([] {
        platform::WindowSpec spec;
        spec.label = "settings";
        return spec;
    }()));
    struct Case {
        std::string what;
        std::vector<std::string> calls;  // what the rest of the program was asked, in order
        bool focus_back;
    };
    const std::vector<Case> cases = {
        {"close", {}, true},
        {"home", {"settings home"}, false},
        {"settings", {"settings general"}, false},
        {"dictate", {"toggle hands-free"}, true},
        {"paste_last", {"paste last"}, true},
        {"upgrade", {"upgrade"}, false},
        {"rest_hide", {"refresh rest"}, false},
        {"something new", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = calls().size();
        // The front window is raised before opening so the panel remembers it. The foreground is
        // then cleared, so only a give-back can raise it again.
        sims.desktop.bring_to_front(front);
        // Each case moves the fake clock on 1000 ms, which is past the 300 ms guard against
        // reopening right after the previous case's hide.
        clock_ms += 1000;
        open_panel();
        sims.desktop.bring_to_front(0);
        EXPECT_EQ(action("tray", c.what), Json(nullptr));
        EXPECT_TRUE(log.has("[tray] " + c.what + "\n"));
        EXPECT_FALSE(the_panel->shown.load());
        EXPECT_FALSE(panel()->visible());
        EXPECT_EQ(sims.desktop.foreground_window(), c.focus_back ? front : 0u);
        // Spawned jobs run on the runtime: wait for them.
        ASSERT_TRUE(testsupport::eventually([&] { return calls().size() >= before + c.calls.size(); }));
        const auto all = calls();
        // Compares only the calls made since this case began, because the log keeps entries from
        // the earlier cases.
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.calls);
    }
    // The resting-pill preference was turned off by the "rest_hide" case, which also recorded
    // "refresh rest".
    EXPECT_FALSE(prefs_snapshot().restingPill);
}

TEST_F(TrayCommandsTest, SignInOpensTheBrowserFromThePanel) {
    // The panel reaches the account side through the sign-in it was given.
    auto account = Account::create({.context = {.app = app.get(),
                                                .api_origin = api_origin(),
                                                .runtime = &runtime,
                                                .system = &sims.system},
                                    .ports = account_ports_to_dictation(Dictation::create(HoldPorts{}))})
                       .value();
    // The sign-in port reads signing_in when it is called, not when it is built, so replacing the
    // member after SetUp still takes effect.
    signing_in = [account] { account->start_sign_in(); };
    open_panel();
    action("tray", "signin");
    EXPECT_TRUE(log.mentions("[auth] opening the sign-in page at "));
}

// The store port returns nullopt, so the run finds no kept clips to deliver. The test expects the
// run to reach the store exactly once and the queue's sending flag to clear afterwards.
TEST_F(TrayCommandsTest, SendSavedStartsASendingRunOfTheKeptClips) {
    QueuePorts ports;
    ports.store = [this]() -> std::optional<PendingStore> {
        record("the run looks for kept clips");
        return std::nullopt;
    };
    const auto queue = OfflineQueue::create(std::move(ports));
    // This replaces SetUp's TrayTasks with one whose send_saved starts a run over every kept clip.
    tasks = std::make_unique<TrayTasks>(TrayTaskPorts{.executor = runtime.executor(),
                                                      .refresh_account = {},
                                                      .upgrade = {},
                                                      .send_saved = [queue] { return send_all(queue); },
                                                      .panel = the_panel,
                                                      .pill = the_pill});
    open_panel();
    action("tray", "send_saved");
    EXPECT_TRUE(testsupport::eventually([&] { return calls() == std::vector<std::string>{"the run looks for kept clips"}; }));
    EXPECT_TRUE(testsupport::eventually([&] { return !queue->sending(); }));
}

TEST_F(TrayCommandsTest, QuitFromThePanelExitsWithZero) {
    open_panel();
    action("tray", "quit");
    // The exit code is set off the test thread, so it is polled.
    ASSERT_TRUE(testsupport::eventually([&] { return app->exit_code().has_value(); }));
    EXPECT_EQ(app->exit_code(), 0);
}

// Labels other than "tray" get a null answer. The panel stays shown, nothing is logged or asked of
// the program, and the program does not exit.
TEST_F(TrayCommandsTest, ActionsFromAnotherWindowDoNothing) {
    open_panel();
    EXPECT_EQ(action("settings", "quit"), Json(nullptr));
    EXPECT_EQ(action("dictation", "settings"), Json(nullptr));
    EXPECT_TRUE(the_panel->shown.load());
    EXPECT_FALSE(log.mentions("[tray] quit"));
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(app->exit_code());
}

TEST_F(TrayCommandsTest, ALogLineCannotBeForgedThroughWhat) {
    action("tray", "close\n[app] ready: signed in");
    // The newline inside `what` is written as a backslash and an n, so the whole action stays on
    // one log line.
    EXPECT_TRUE(log.has("[tray] close\\n[app] ready: signed in\n"));
}

// When signed in with no cached words, tray_state answers at once with null words and spawns the
// account refresh. The refresh records "account", caches used 10 and limit 100, and then emits
// "tray:state" to the shown panel.
TEST_F(TrayCommandsTest, StateSignedInWithoutWordsAnswersAtOnceAndRedrawsWhenTheAccountArrives) {
    sign_in();
    open_panel();
    const Json first = state();
    EXPECT_TRUE(first["words"].is_null());
    ASSERT_TRUE(testsupport::eventually([&] { return !panel()->events().empty(); }));
    EXPECT_EQ(calls(), std::vector<std::string>{"account"});
    EXPECT_EQ(panel()->events().back().first, "tray:state");
    EXPECT_EQ(panel()->events().back().second["words"], (Json{{"limit", 100}, {"used", 10}}));
    // With the words cached, no second request.
    state();
    EXPECT_EQ(calls(), std::vector<std::string>{"account"});
}

TEST_F(TrayCommandsTest, StateSignedOutAsksForNoAccount) {
    const Json s = state();
    EXPECT_EQ(s["signedIn"], false);
    // Runs an empty task on the runtime before checking, which gives a refresh wrongly spawned by
    // state() its chance to record.
    runtime.block_on([]() -> Task<void> { co_return; }());
    EXPECT_TRUE(calls().empty());
}

// The refresh still runs, but because the panel was never opened it emits no event to the page.
TEST_F(TrayCommandsTest, TheRefreshLeavesAHiddenPanelAlone) {
    sign_in();
    state();
    ASSERT_TRUE(testsupport::eventually([&] { return !calls().empty(); }));
    EXPECT_TRUE(panel()->events().empty());
}

TEST_F(TrayCommandsTest, ThePillsPortsReachThePanelTheUpgradeAndTheRestingPill) {
    const auto ports = the_pill->ports();
    // The pill's upgrade port reaches the same upgrade port that TrayTasks holds.
    ports.start_upgrade(*app);
    ASSERT_TRUE(testsupport::eventually([&] { return calls() == std::vector<std::string>{"upgrade"}; }));
    ports.turn_off_resting_pill(*app);
    EXPECT_FALSE(prefs_snapshot().restingPill);
    // Opening from the pill only takes effect once the posted work is drained.
    ports.show_tray_panel(*app, {900, 1000, 72, 22}, true);
    drain();
    EXPECT_TRUE(the_panel->opened_from_pill.load());
    // The shared refresh reaches the tray through its hook.
    auto follow_ups = std::make_shared<FollowUps>();
    TrayIcon icon(*app, {the_panel, the_pill, follow_ups});
    follow_ups->refresh_tray_and_pill();
    // The refresh emits exactly one event to the panel, which is shown at this point because the
    // pill port opened it above.
    EXPECT_EQ(panel()->events().size(), 1u);
    drain();  // the icon's rebuild, posted by the refresh, runs while the icon is still there
}

// The panel's page reaches these bodies through the command router, with the calling window.
TEST_F(TrayCommandsTest, ThePanelsCommandsComeThroughTheRouter) {
    // The router is joined with the runtime, these TrayTasks and the panel. Nothing else is needed
    // for the tray commands.
    RouterPorts joined;
    joined.runtime = &runtime;
    joined.tray_tasks = tasks.get();
    joined.tray_panel = the_panel;
    auto router = ProgramRouter::create().value();
    router->join(joined);
    struct Routed {
        Result<Json> answer;
        bool before_return;  // answered on the calling thread before `route` returned
    };
    auto route = [&](std::string name, Json args, std::string label) {
        std::promise<Result<Json>> answer;
        auto answered = answer.get_future();
        EXPECT_TRUE(router->route(*app, {name, std::move(args), std::move(label), true},
                                  [&](Result<Json> a) { answer.set_value(std::move(a)); }));
        // A zero wait_for reads readiness without blocking, which tells whether route answered on
        // this thread before returning.
        const bool before = answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return Routed{answered.get(), before};
    };

    auto state = route("tray_state", Json::object(), "tray");
    ASSERT_TRUE(state.answer) << state.answer.error();
    // The router's tray_state answer matches the JSON built directly from the panel's state.
    EXPECT_EQ(*state.answer, tray_state_json(the_panel->build_state()));

    open_panel();
    auto foreign = route("tray_action", Json{{"what", "settings"}}, "settings");
    ASSERT_TRUE(foreign.answer);
    EXPECT_EQ(*foreign.answer, Json(nullptr));
    EXPECT_TRUE(calls().empty()) << "only the panel's own page acts";
    auto own = route("tray_action", Json{{"what", "settings"}}, "tray");
    ASSERT_TRUE(own.answer);
    EXPECT_EQ(*own.answer, Json(nullptr));
    EXPECT_EQ(calls(), std::vector<std::string>{"settings general"});
    auto unnamed = route("tray_action", Json::object(), "tray");
    ASSERT_FALSE(unnamed.answer);
    // A tray_action without `what` is rejected by argument checking before any body runs.
    EXPECT_TRUE(unnamed.answer.error().starts_with("invalid args `what` for command `tray_action`"));

    clock_ms += 1000;  // past the guard against reopening right after a hide
    open_panel();
    auto sized = route("tray_size", Json{{"height", 300.2}}, "tray");
    ASSERT_TRUE(sized.answer);
    EXPECT_EQ(*sized.answer, Json(nullptr));
    EXPECT_TRUE(sized.before_return) << "a synchronous command";
    drain();
    // A report of 300.2 is rounded up to 301, and the width stays at 308.
    EXPECT_EQ(panel()->size(), (platform::Size{308, 301}));
    // A size report from the "settings" label is answered but ignored, so the height stays at 301.
    EXPECT_TRUE(route("tray_size", Json{{"height", 200}}, "settings").answer);
    drain();
    EXPECT_EQ(panel()->size().height, 301u);
    auto wrong = route("tray_size", Json{{"height", "200"}}, "tray");
    ASSERT_FALSE(wrong.answer);
    // A string height is rejected rather than converted.
    EXPECT_TRUE(wrong.answer.error().starts_with("invalid args `height` for command `tray_size`"));
}

}  // namespace
}  // namespace vexo::surfaces
