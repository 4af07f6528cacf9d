/*
 * Tests the resting pill: the rules that decide whether it may show, how it is shown, hidden and
 * reshaped on the app's main thread, the pointer watch that folds it, the geometry of its region
 * and anchor, the full-screen check of the window in front, and the watcher that runs that check.
 * RestTest builds a RestingPill over the PillTest fixture with callbacks that read the fixture's
 * atomics, so a test can flip a condition at any moment. It can also inject the sleep and clock
 * its threads use. FrontWatchTest replaces the sleep with a gate, so the test decides when the
 * re-check's wait ends. Tests change state, drain the app to run posted work, then check the
 * window, the scripts sent and the log.
 */
#include "surfaces/rest.hpp"

#include <condition_variable>

#include "surfaces/fx.hpp"
#include "surfaces/pill_fixture.hpp"

namespace vexo::surfaces {
namespace {

using platform::Point;
using platform::Rect;
using platform::sim::SimDesktopWindow;
using Clock = RestPointerWatch::Clock;

class RestTest : public PillTest {
protected:
    // Hooks are accepted and handle 0 is put in front, so each test starts from the same simulated
    // desktop before adding its own windows.
    void SetUp() override {
        PillTest::SetUp();
        make_rest({}, {});
        sims.desktop.refuse_hooks(false);
        sims.desktop.bring_to_front(0);
    }
    // The order matters. The watcher thread is joined and the pointer watcher told to stop, and
    // every rest thread must have ended, before the base fixture destroys the app those threads
    // use.
    void TearDown() override {
        watcher = {};  // stops "vorlo-front" before the app goes
        rest->flags().rest_opened = false;  // ends a pointer watcher
        // A watcher or re-check still running would reach the app after it is gone.
        EXPECT_TRUE(testsupport::eventually([&] { return rest->flags().rest_threads.load() == 0; }));
        PillTest::TearDown();
    }

    // A resting pill answering from this fixture, its threads waiting and reading the time as given
    // (none: the real clock). Made before anything of the old one runs.
    void make_rest(std::function<void(std::chrono::milliseconds)> sleep, std::function<Clock::time_point()> now) {
        // Each callback reads a fixture field when it is called, not when the pill is made. When
        // `off` is set, it reports the reason "self_off". The first key group, {"Ctrl", "Win"}, is
        // what the rest state script later carries as "keys".
        rest = RestingPill::create({
            .app = *app,
            .pill = the_pill,
            .signed_in = [this] { return signed_in.load(); },
            .dictation_off_reason = [this] { return off ? std::optional<std::string>("self_off") : std::nullopt; },
            .dictation_busy = [this] { return busy.load(); },
            .key_caps = [] { return TrayKeys{{"Ctrl", "Win"}, {"Alt", "Shift", "D"}, {}, false}; },
            .sleep = std::move(sleep),
            .now = std::move(now),
        });
    }
    // Everything the resting pill needs to show.
    void may_rest() {
        // With the fixture's defaults (signed in, not off, not busy), marking the page ready is
        // the last condition needed for resting_pill_wanted to turn true.
        the_pill->rest_page_ready = true;
        the_pill->page_became_ready(*app);
    }
    // The match is a prefix, so it collects both "rest" and "rest_fold" state scripts in the order
    // they were sent.
    std::vector<std::string> rest_states() {
        std::vector<std::string> out;
        for (const auto& script : scripts())
            if (script.find("\"state\":\"rest") != std::string::npos) out.push_back(script);
        return out;
    }
    // Only process, class and rectangle are set. The other window facts keep their defaults.
    static SimDesktopWindow facts(platform::ProcessId process, std::string class_name, Rect rect) {
        SimDesktopWindow f;
        f.process = process;
        f.class_name = std::move(class_name);
        f.rect = rect;
        return f;
    }
    WindowHandle window_in_front(SimDesktopWindow facts) {
        const auto w = sims.desktop.add_window(facts);
        sims.desktop.bring_to_front(w);
        return w;
    }

    // These are atomics because the RestingPill callbacks may read them from its own threads while
    // the test writes them.
    std::atomic<bool> signed_in{true};
    std::atomic<bool> off{false};
    std::atomic<bool> busy{false};
    std::shared_ptr<RestingPill> rest;
    // Holds the front-window watcher. Assigning an empty jthread requests a stop and joins it.
    std::jthread watcher;
};

TEST_F(RestTest, TheRestingPillMayShowOnlyWhenNothingElseHasTheBar) {
    // This is a state in which the pill may show, so the unchanged case yields no refusal. Each
    // case then breaks one fact.
    const RestFacts all{true, true, true, false, false, false, false};
    struct Case {
        const char* reason;
        std::function<void(RestFacts&)> change;
    };
    const std::vector<Case> cases = {
        {"it may show", [](RestFacts&) {}},
        {"its page is not ready", [](RestFacts& f) { f.page_ready = false; }},
        {"turned off", [](RestFacts& f) { f.preference_on = false; }},
        {"signed out", [](RestFacts& f) { f.signed_in = false; }},
        {"dictation is off", [](RestFacts& f) { f.dictation_off = true; }},
        {"words are still being typed", [](RestFacts& f) { f.busy = true; }},
        {"the pill is still up", [](RestFacts& f) { f.pill_up = true; }},
        {"a window covers the screen", [](RestFacts& f) { f.covered = true; }},
        {"turned off", [](RestFacts& f) { f.preference_on = false, f.signed_in = false, f.covered = true; }},
    };
    for (const auto& c : cases) {
        RestFacts facts = all;
        c.change(facts);
        // rest_refusal gives nullopt when nothing refuses, so value_or maps that to the "it may
        // show" label.
        EXPECT_EQ(rest_refusal(facts).value_or("it may show"), c.reason);
    }

    // The same answers from the program's own state.
    may_rest();
    EXPECT_TRUE(rest->resting_pill_wanted());
    struct Live {
        const char* reason;
        std::function<void(bool)> set;
    };
    // Each setter takes true to make its refusal hold and false to undo it. Every case is undone
    // before the next, so the order of the cases does not affect the result.
    const std::vector<Live> live = {
        {"turned off", [](bool on) { lock_prefs().value = [&] { Prefs p = default_prefs(); p.restingPill = !on; return p; }(); }},
        {"signed out", [this](bool on) { signed_in = !on; }},
        {"dictation is off", [this](bool on) { off = on; }},
        {"words are still being typed", [this](bool on) { busy = on; }},
        {"the pill is still up", [this](bool on) { the_pill->up_for_hold = on; }},
        {"a window covers the screen", [this](bool on) { rest->flags().front_covers_screen = on; }},
        {"its page is not ready", [this](bool on) { the_pill->rest_page_ready = !on; }},
    };
    for (const auto& l : live) {
        l.set(true);
        EXPECT_EQ(rest->rest_reason(), l.reason);
        EXPECT_FALSE(rest->resting_pill_wanted());
        l.set(false);
        EXPECT_EQ(rest->rest_reason(), "it may show");
    }
}

TEST_F(RestTest, ARefreshShowsItClosedOnTheCapsuleLineAndHidesItWhenNoLongerWanted) {
    may_rest();
    // The refresh is posted, so nothing changes until drain runs it on the main thread.
    rest->refresh_resting_pill();
    app->drain();
    auto w = pill();
    EXPECT_TRUE(the_pill->rest_shape_applied.load());
    EXPECT_TRUE(w->visible());
    EXPECT_EQ(w->quiet_shows(), 1) << "shown without taking the focus";
    // The closed capsule is 72x22 in the 420x196 window: (420 − 72) / 2 = 174 centres it across,
    // and 149 + 22 leaves 25 px below.
    EXPECT_EQ(w->region(), (Rect{174, 149, 72, 22}));
    EXPECT_FALSE(w->ignores_cursor()) << "within its region the resting pill takes the pointer";
    EXPECT_EQ(rest_states(), std::vector<std::string>{pill_state_script(
                                 Json{{"state", "rest"}, {"keys", {"Ctrl", "Win"}}, {"top", false}})});
    EXPECT_TRUE(log.has("[rest] the resting pill shows\n"));

    // Refreshing an already showing pill resends the state script but does not count as a new
    // showing.
    rest->refresh_resting_pill();
    app->drain();
    EXPECT_EQ(rest_states().size(), 2u) << "a refresh sends the keys again";
    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[rest] the resting pill shows\n"), 1)
        << "logged only for a new showing";

    // Signing out makes the pill unwanted, so the next refresh hides it, drops its region and
    // makes it click-through again.
    signed_in = false;
    rest->refresh_resting_pill();
    app->drain();
    EXPECT_FALSE(the_pill->rest_shape_applied.load());
    EXPECT_FALSE(w->visible());
    EXPECT_EQ(w->region(), std::nullopt);
    EXPECT_TRUE(w->ignores_cursor());
    EXPECT_TRUE(log.has("[rest] the resting pill hides\n"));
}

TEST_F(RestTest, AHoldThatTookTheBarFirstKeepsThePill) {
    may_rest();
    rest->refresh_resting_pill();
    // Set after the showing was posted but before it runs, so the posted step finds the pill taken
    // and must not apply the rest shape.
    flags->recording = true;  // the key went down before the main thread got to the showing
    app->drain();
    EXPECT_FALSE(the_pill->rest_shape_applied.load());
    EXPECT_TRUE(log.has("[rest] not shown: the pill took the bar first\n"));
    EXPECT_TRUE(rest_states().empty());

    // A hide that arrives while the hold has the pill leaves it up.
    auto w = pill();
    // The window is shown as the hold's pill would be, to check that hide_resting_pill leaves a
    // pill it does not own alone.
    show_without_focus(*w);
    rest->hide_resting_pill();
    EXPECT_TRUE(w->visible());
}

TEST_F(RestTest, OpeningAndFoldingReshapeOnlyARestingPill) {
    // The pill is not resting yet, so opening is refused and rest_opened stays false.
    rest->set_rest_open(true);
    EXPECT_TRUE(log.has("[rest] pointer on it but the pill is not resting: shape unchanged\n"));
    EXPECT_FALSE(rest->flags().rest_opened.load());

    may_rest();
    rest->refresh_resting_pill();
    app->drain();
    sims.system.set_cursor(Point{960, 1000});  // on the capsule: the pointer watcher keeps it open
    rest->set_rest_open(true);
    app->drain();
    // The 300x132 open shape is centred, (420 − 300) / 2 = 60. At y 94, only 196 − 94 = 102 rows
    // fit in the window.
    EXPECT_EQ(pill()->region(), (Rect{60, 94, 300, 102})) << "cut at the window's bottom";
    EXPECT_TRUE(log.has("[rest] pointer on it: shape 300x132\n"));
    rest->set_rest_open(false);
    app->drain();
    EXPECT_EQ(pill()->region(), (Rect{174, 149, 72, 22}));
    EXPECT_TRUE(log.has("[rest] pointer left: shape 72x22\n"));

    // A reshape posted before a hold took the bar leaves the hold's pill whole.
    rest->set_rest_open(true);
    // Clearing runs before drain, so the reshape posted just before it finds no rest shape and
    // leaves the region unset.
    the_pill->clear_rest_shape(*app);
    app->drain();
    EXPECT_EQ(pill()->region(), std::nullopt);
}

TEST_F(RestTest, ThePointerAwayForHalfASecondFoldsIt) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, bool>> steps;  // ms since opening, near
        int folds_at;                             // -1: never
    };
    const std::vector<Case> cases = {
        {"stays near", {{80, true}, {160, true}, {800, true}}, -1},
        {"away for 500 ms", {{80, false}, {160, false}, {500, false}, {580, false}}, 580},
        {"back before 500 ms starts over", {{80, false}, {400, true}, {480, false}, {900, false}, {980, false}}, 980},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestPointerWatch watch;
        int folded = -1;
        for (auto [ms, near] : c.steps)
            if (folded < 0 && watch.step(Clock::time_point(std::chrono::milliseconds(ms)), near)) folded = ms;
        EXPECT_EQ(folded, c.folds_at);
    }

    // Near: within 142 px across and 34 px up or down of the capsule's centre, scaled.
    const PillPlacement main{750, 844, 420, 196};
    // Scaled by 1.5, the limits become 213 px across and 51 px up or down. The capsule's centre is
    // at about (3305, 1318).
    const PillPlacement side{2990, 1078, 630, 294};  // the side monitor at 1.5
    struct Near {
        PillPlacement p;
        double scale;
        Point pointer;
        bool near;
    };
    const std::vector<Near> nears = {
        {main, 1, {960, 1004}, true},      {main, 1, {960 + 142, 1004 + 34}, true},
        {main, 1, {960 - 143, 1004}, false}, {main, 1, {960, 1004 - 35}, false},
        {side, 1.5, {3305 + 213, 1318 + 51}, true}, {side, 1.5, {3305 + 214, 1318}, false},
    };
    for (const auto& n : nears)
        EXPECT_EQ(pointer_near_rest(n.p, n.scale, n.pointer), n.near) << n.pointer.x << "," << n.pointer.y;
}

TEST_F(RestTest, TheWatcherFoldsThePillWhenThePointerHasGoneOnAFakeClock) {
    // Each wait of the watcher moves the fake clock on by as much.
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
    // The sleep only advances the shared counter, so the watcher's time passes as fast as it loops
    // and the test stays deterministic.
    make_rest([clock](std::chrono::milliseconds ms) { *clock += ms.count(); },
              [clock] { return Clock::time_point(std::chrono::milliseconds(clock->load())); });
    may_rest();
    rest->refresh_resting_pill();
    app->drain();
    sims.system.set_cursor(Point{100, 100});  // far from the capsule
    rest->set_rest_open(true);
    ASSERT_TRUE(log.wait_for("[rest] the cursor has gone: the pill folds\n"));
    ASSERT_TRUE(log.wait_for("[rest] pointer left: shape 72x22\n"));
    EXPECT_FALSE(rest->flags().rest_opened.load());
    // First seen away at 80 ms, folded on the first look 500 ms later.
    EXPECT_EQ(clock->load(), 640);
    EXPECT_EQ(rest_states().back(), pill_state_script(Json{{"state", "rest_fold"}}));
}

TEST_F(RestTest, TheAnchorForTheTrayPanelIsTheClosedCapsule) {
    // 924 = 750 + (420 − 72) / 2 and 993 = 844 + 149. At scale 1.5, the 108x33 capsule lands at
    // 2990 + (630 − 108) / 2 = 3251, and 1302 − 1078 = 224.
    EXPECT_EQ(rest_anchor_rect({750, 844, 420, 196}, 1.0), (Rect{924, 993, 72, 22}));
    EXPECT_EQ(rest_anchor_rect({2990, 1078, 630, 294}, 1.5), (Rect{3251, 1302, 108, 33}));
    EXPECT_EQ(rest->resting_pill_anchor(*pill()), std::nullopt) << "no placement yet";
    may_rest();
    rest->refresh_resting_pill();
    app->drain();
    // Once placed, the pill's own anchor is 10 px higher than rest_anchor_rect gives for the main
    // placement.
    EXPECT_EQ(rest->resting_pill_anchor(*pill()), (Rect{924, 983, 72, 22}));
}

TEST_F(RestTest, WhetherTheWindowInFrontCoversItsScreen) {
    const Rect monitor{0, 0, 1920, 1080};
    FrontFacts full;
    full.image_path = "C:\\Games\\game.exe";
    full.class_name = "GameWindow";
    full.visible = true;
    // Overhanging the monitor by 8 px on each side still counts as covering. Only falling short of
    // the monitor fails, as the one-pixel case shows.
    full.rect = Rect{-8, -8, 1936, 1096};
    full.monitor = monitor;
    struct Case {
        const char* name;
        std::function<void(FrontFacts&)> change;
        bool previous;
        bool covers;
    };
    const std::vector<Case> cases = {
        {"a full-screen window", [](FrontFacts&) {}, false, true},
        {"exactly the monitor", [](FrontFacts& f) { f.rect = Rect{0, 0, 1920, 1080}; }, false, true},
        {"one pixel short", [](FrontFacts& f) { f.rect = Rect{0, 0, 1920, 1079}; }, false, false},
        {"the lock screen's process", [](FrontFacts& f) { f.image_path = "C:\\Windows\\SystemApps\\LOCKAPP.EXE", f.visible = false; }, false, true},
        {"the logon screen", [](FrontFacts& f) { f.image_path = "C:\\Windows\\System32\\LogonUI.exe", f.rect.reset(); }, false, true},
        {"the lock screen's frame", [](FrontFacts& f) { f.class_name = "LockScreenBackstopFrame", f.rect = Rect{}; }, false, true},
        {"hidden", [](FrontFacts& f) { f.visible = false; }, false, false},
        {"a tool window", [](FrontFacts& f) { f.ex_style = platform::kExStyleToolWindow; }, false, false},
        {"never activated", [](FrontFacts& f) { f.ex_style = platform::kExStyleNoActivate; }, false, false},
        {"click-through", [](FrontFacts& f) { f.ex_style = platform::kExStyleTransparent; }, false, false},
        {"cloaked", [](FrontFacts& f) { f.cloaked = true; }, false, false},
        {"no rectangle", [](FrontFacts& f) { f.rect.reset(); }, false, false},
        {"no monitor", [](FrontFacts& f) { f.monitor.reset(); }, false, false},
        {"the taskbar", [](FrontFacts& f) { f.class_name = "Shell_TrayWnd"; }, false, false},
        {"the desktop", [](FrontFacts& f) { f.class_name = "Progman"; }, false, false},
        {"the desktop's worker", [](FrontFacts& f) { f.class_name = "WorkerW"; }, false, false},
        {"no class", [](FrontFacts& f) { f.class_name.clear(); }, false, false},
        {"ours keeps the previous answer (yes)", [](FrontFacts& f) { f = FrontFacts{}, f.ours = true; }, true, true},
        {"ours keeps the previous answer (no)", [](FrontFacts& f) { f.ours = true; }, false, false},
    };
    for (const auto& c : cases) {
        FrontFacts facts = full;
        c.change(facts);
        EXPECT_EQ(covers_screen(facts, c.previous), c.covers) << c.name;
    }
}

// Drives "vorlo-front" on the simulated desktop; the 400 ms re-check waits for the test.
class FrontWatchTest : public RestTest {
protected:
    void SetUp() override {
        RestTest::SetUp();
        auto gate = gate_;
        make_rest(
            [gate](std::chrono::milliseconds) {
                std::unique_lock guard(gate->lock);
                ++gate->waiting;
                gate->changed.notify_all();
                gate->changed.wait(guard, [&] { return gate->open; });
                --gate->waiting;
            },
            nullptr);
        may_rest();
        rest->refresh_resting_pill();
        app->drain();
        normal = window_in_front(facts(7200, "Notepad", Rect{100, 100, 800, 600}));
        watcher = rest->start_front_window_watcher();
        // The watcher is ready only once its two hooks are installed on the simulated desktop.
        ASSERT_TRUE(testsupport::eventually([&] { return sims.desktop.hook_count() == 2; }));
    }
    void TearDown() override {
        // The re-check acts on the app: it ends before the app goes.
        EXPECT_TRUE(release_and_wait_for_recheck_end());
        RestTest::TearDown();
    }
    // Returns once some thread is blocked in the gate, that is, once a re-check has reached its
    // wait.
    void wait_for_recheck() {
        std::unique_lock guard(gate_->lock);
        gate_->changed.wait(guard, [&] { return gate_->waiting > 0; });
    }
    // Lets the re-check's waits pass (it may take another round for an event during its look).
    void release() { set_gate(true); }
    bool release_and_wait_for_recheck_end() {
        release();
        return testsupport::eventually([&] { return rest->flags().covering_rechecks.load() == 0; });
    }
    // Changing `open` under the lock keeps a waiter from checking the flag and then missing the
    // notification.
    void set_gate(bool open) {
        std::lock_guard guard(gate_->lock);
        gate_->open = open;
        gate_->changed.notify_all();
    }
    WindowHandle full_screen() {
        return window_in_front(facts(7300, "Player", kMainMonitor.bounds));
    }

    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        int waiting = 0;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    WindowHandle normal = 0;
};

TEST_F(FrontWatchTest, AWindowStillCoveringItsScreenAfterTheRecheckHidesTheRestingPill) {
    full_screen();
    wait_for_recheck();
    // While the re-check is still waiting, a full-screen window has no effect on the pill yet.
    EXPECT_FALSE(rest->flags().front_covers_screen.load()) << "not before the re-check";
    EXPECT_TRUE(pill()->visible());
    release();
    ASSERT_TRUE(log.wait_for("[rest] the window in front covers its screen: the resting pill hides\n"));
    // The logged rectangle is the main monitor's bounds given to the "Player" window.
    EXPECT_TRUE(log.has("[rest] in front and covering its screen: Player () at 0,0 to 1920,1080\n"));
    EXPECT_TRUE(testsupport::eventually([&] {
        app->drain();
        return !pill()->visible();
    }));
    EXPECT_EQ(rest->rest_reason(), "a window covers the screen");

    // Putting an ordinary window back in front clears the covering, and the pill shows again
    // without a refresh from the test.
    sims.desktop.bring_to_front(normal);
    ASSERT_TRUE(log.wait_for("[rest] the window in front no longer covers its screen\n"));
    EXPECT_TRUE(testsupport::eventually([&] {
        app->drain();
        return pill()->visible();
    }));
}

TEST_F(FrontWatchTest, WhatChangesBeforeTheRecheckKeepsThePillUp) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a brief full-screen flash", [&] { sims.desktop.bring_to_front(normal); }},
        {"the pointer came onto the pill", [&] { rest->flags().rest_opened = true; }},
    };
    for (const auto& [name, meanwhile] : cases) {
        SCOPED_TRACE(name);
        // The previous case's release left the gate open, so it is closed again before this case's
        // re-check starts.
        set_gate(false);
        full_screen();
        wait_for_recheck();
        meanwhile();
        ASSERT_TRUE(release_and_wait_for_recheck_end());
        EXPECT_FALSE(rest->flags().front_covers_screen.load());
        app->drain();
        EXPECT_TRUE(pill()->visible());
        // Both changes are undone so that the next case starts with the pill closed and an
        // ordinary window in front.
        rest->flags().rest_opened = false;
        sims.desktop.bring_to_front(normal);
    }
}

TEST_F(FrontWatchTest, TheRestingPillFollowsTheWindowInFrontToItsMonitor) {
    sims.desktop.move_window(normal, Rect{2100, 200, 800, 600});  // onto the side monitor
    ASSERT_TRUE(testsupport::eventually([&] {
        app->drain();
        return pill()->position() == Point{2885, 1091};
    }));
    // The region after the move matches a closed rest shape for a 630x294 window at scale 1.0.
    EXPECT_EQ(pill()->region(), rest_region({630, 294}, 1.0, rest_closed_shape)) << "the shape applied again";
}

TEST_F(RestTest, AFrontWindowThatCannotBeWatchedIsLoggedOnce) {
    // With hooks refused, the watcher cannot start, and it reports this in the log.
    sims.desktop.refuse_hooks(true);
    watcher = rest->start_front_window_watcher();
    ASSERT_TRUE(log.wait_for("[rest] the front window cannot be watched: the resting pill does not hide over full screen\n"));
}

TEST_F(RestTest, TheRestingPillAndTheOverlayFillThePillsLinksToThem) {
    let_go_of_pill();
    // A fresh pill with no ports installed, so each name below can only leave the missing list if
    // RestingPill or Overlay fills it in.
    the_pill = Pill::create(flags, testsupport::sim_platform().facilities());  // nothing installed
    make_rest({}, {});
    Overlay::create({.app = *app, .pill = the_pill, .dictation_flags = flags, .facilities = testsupport::sim_platform().facilities()});
    const auto missing = the_pill->missing_ports();
    for (const char* mine : {"dismiss_ghost", "claim_overlay", "start_ghost_preview", "show_ghost_words",
                             "refresh_resting_pill", "resting_pill_wanted", "rest_reason", "set_rest_open",
                             "resting_pill_anchor"})
        EXPECT_EQ(std::count(missing.begin(), missing.end(), mine), 0) << mine;
}

}  // namespace
}  // namespace vexo::surfaces
