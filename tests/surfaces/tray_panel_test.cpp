/*
 * Checks the tray panel on its own. It tests the pure placement function tray_panel_geometry over
 * a table of monitors and anchors. On TrayTest's simulated app it then covers showing and hiding
 * with the foreground window remembered and given back, and the 300 ms guard against reopening. It
 * also covers the key-and-mouse watcher that closes on Esc or a press outside, resizing from the
 * page's height reports, the state JSON and when it reaches the page, and a quit that waits for a
 * hold's words. The fixture's clock moves only through the panel's sleep port, so waits are
 * asserted in fake milliseconds and counted sleeps.
 */
#include "surfaces/tray_window.hpp"

#include <cmath>
#include <limits>

#include "surfaces/tray_commands.hpp"
#include "surfaces/tray_fixture.hpp"

namespace vexo::surfaces {
namespace {

using platform::Point;
using platform::Size;
using platform::WindowEvent;

}  // namespace

// Lets gtest print a PanelPlacement in failure messages as {left, top, width, height,
// below|above}.
void PrintTo(const PanelPlacement& p, std::ostream* out) {
    *out << "{" << p.left << ", " << p.top << ", " << p.width << ", " << p.height << (p.below ? ", below}" : ", above}");
}

namespace {

// These are the Windows virtual-key codes for the left button, the right button and Esc, which
// index the fixture's scripted keyboard.
constexpr std::uint16_t kLeftButton = 0x01, kRightButton = 0x02, kEsc = 0x1B;

TEST(TrayPanelGeometry, PlacedBesideTheAnchorAndInsideTheWorkArea) {
    struct Case {
        const char* name;
        platform::Monitor monitor;
        Anchor anchor;
        double height;
        PanelPlacement expected;
    };
    const platform::Monitor bottom_bar = kTrayMain;                                    // work area 0..1040
    const platform::Monitor top_bar{"top", {0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1.0, true};  // 40..1080
    const platform::Monitor left_bar{"left", {0, 0, 1920, 1080}, {60, 0, 1860, 1080}, 1.0, true};
    const platform::Monitor short_one{"short", {0, 0, 800, 300}, {0, 0, 800, 300}, 1.0, true};
    // Worked example for the bottom-bar case. The icon's centre is 1000 + 12 = 1012, so left is
    // 1012 − 154 = 858. The panel's bottom is capped at 8 above the work area's 1040, so top is
    // 1032 − 440 = 592. At scale 1.5 the width, height and margin all scale: 462 wide, 450 high,
    // and 4218 − 231 = 3987 left. Top is 1400 − 12 − 450 = 938. When the work area is too short,
    // opening up pins the top at 8, while opening down pins the bottom at 292, so the top lands at
    // −148.
    const std::vector<Case> cases = {
        // Above the icon, centred on it, 8 px inside the work area.
        {"taskbar at the bottom", bottom_bar, {1000, 1048, 24, 24}, 440, {858, 592, 308, 440, false}},
        {"taskbar at the top", top_bar, {1000, 8, 24, 24}, 440, {858, 48, 308, 440, true}},
        {"icon near the right edge", bottom_bar, {1900, 1048, 16, 24}, 440, {1604, 592, 308, 440, false}},
        {"icon near the left edge", left_bar, {10, 900, 40, 40}, 440, {68, 452, 308, 440, false}},
        {"scale 1.5", kTraySide, {4200, 1410, 36, 36}, 300, {3987, 938, 462, 450, false}},
        {"work area shorter than the panel, opening up", short_one, {400, 280, 20, 20}, 440, {256, 8, 308, 440, false}},
        {"work area shorter than the panel, opening down", short_one, {400, 0, 20, 20}, 440, {256, -148, 308, 440, true}},
        {"resting pill mid-screen, lower half", bottom_bar, {924, 900, 72, 22}, 200, {806, 692, 308, 200, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tray_panel_geometry(c.monitor, c.anchor, c.height), c.expected);
    }
}

TEST_F(TrayTest, OpeningShowsFocusesAndPlacesThePanelAndRunsThePagesHook) {
    const auto other = sims.desktop.add_window({.process = 77});
    sims.desktop.bring_to_front(other);
    open_panel({1800, 1048, 24, 24});
    auto w = panel();
    EXPECT_TRUE(the_panel->shown.load());
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(w->focused());
    // The icon near the right edge would centre past the screen, so left is held at 1920 − 8 − 308
    // = 1604.
    EXPECT_EQ(w->position(), (Point{1604, 592}));
    EXPECT_EQ(w->size(), (Size{308, 440}));
    EXPECT_EQ(the_panel->rect(), (platform::Rect{1604, 592, 308, 440}));
    EXPECT_FALSE(the_panel->opened_down.load());
    ASSERT_FALSE(w->scripts().empty());
    EXPECT_EQ(w->scripts().back(), tray_shown_script());

    // A second click on the icon closes it and gives the focus back.
    sims.desktop.bring_to_front(0);
    // A second Tray opening while shown acts as a toggle. It hides the panel and gives the focus
    // back to the remembered window.
    the_panel->show(*app, {1800, 1048, 24, 24}, Opener::Tray);
    EXPECT_FALSE(the_panel->shown.load());
    EXPECT_FALSE(w->visible());
    EXPECT_EQ(sims.desktop.foreground_window(), other);
}

// The shown script of a panel opened before its page had loaded ran in no page: the page that
// comes then runs it (its size reporter among it), a page that loads while the panel is hidden
// does not.
TEST_F(TrayTest, APageThatLoadsWhileThePanelIsOpenRunsTheShownScript) {
    auto w = panel();
    w->load_page(platform::PageLoad::Finished);
    // A page that finishes loading before any opening runs no shown script.
    EXPECT_TRUE(w->scripts().empty());
    open_panel();
    const auto after_opening = w->scripts().size();
    // Only a finished load reruns the script, and only while the panel is shown.
    w->load_page(platform::PageLoad::Started);
    EXPECT_EQ(w->scripts().size(), after_opening);
    w->load_page(platform::PageLoad::Finished);
    ASSERT_EQ(w->scripts().size(), after_opening + 1);
    EXPECT_EQ(w->scripts().back(), tray_shown_script());
}

// Hiding stamps the fake clock. An opening 299 ms later is dropped, while one at exactly 300 ms
// goes through.
TEST_F(TrayTest, AnOpeningWithin300MsOfAHideIsIgnored) {
    open_panel();
    panel()->fire(WindowEvent::Unfocused);  // the press on the icon took the focus away
    EXPECT_FALSE(the_panel->shown.load());
    clock_ms += 299;
    open_panel();  // the release of that same click
    EXPECT_FALSE(the_panel->shown.load());
    EXPECT_FALSE(panel()->visible());
    clock_ms += 1;
    open_panel();
    EXPECT_TRUE(the_panel->shown.load());
}

TEST_F(TrayTest, LosingTheFocusHidesThePanelAndLeavesTheFocusAlone) {
    const auto first = sims.desktop.add_window({.process = 77});
    const auto second = sims.desktop.add_window({.process = 78});
    sims.desktop.bring_to_front(first);
    open_panel();
    sims.desktop.bring_to_front(second);
    // A Focused event does not hide the panel. Only losing the focus does.
    panel()->fire(WindowEvent::Focused);
    EXPECT_TRUE(the_panel->shown.load());
    // Losing the focus hides the panel without raising anything, so the second window stays in
    // front.
    panel()->fire(WindowEvent::Unfocused);
    EXPECT_FALSE(the_panel->shown.load());
    EXPECT_FALSE(panel()->visible());
    EXPECT_EQ(sims.desktop.foreground_window(), second);
}

// A window of the program's own process is not remembered at opening, so giving the focus back
// raises nothing and the other window stays in front.
TEST_F(TrayTest, OurOwnWindowInFrontIsNotRemembered) {
    const auto settings = sims.desktop.add_window({.process = testsupport::SimPlatform::kOwnProcess});
    const auto other = sims.desktop.add_window({.process = 77});
    sims.desktop.bring_to_front(settings);
    open_panel();
    sims.desktop.bring_to_front(other);
    the_panel->hide(*app, FocusBack::Give);
    EXPECT_EQ(sims.desktop.foreground_window(), other);
}

TEST_F(TrayTest, TheWatcherClosesOnEscAndOnAPressOutsideButNotInside) {
    const auto other = sims.desktop.add_window({.process = 77});
    struct Case {
        const char* name;
        std::uint16_t key;
        Point at;
        const char* line;     // what the watcher logs as it closes the panel
        bool focus_back;
    };
    const std::vector<Case> cases = {
        {"Esc", kEsc, {0, 0}, "[tray] Esc: the panel goes\n", true},
        {"left press outside", kLeftButton, {100, 100}, "[tray] a click outside: the panel goes\n", false},
        {"right press on the taskbar", kRightButton, {1700, 1060}, "[tray] a click outside: the panel goes\n", false},
    };
    // Esc gives the focus back. A press outside does not, because that click lands on some other
    // window.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sims.desktop.bring_to_front(other);
        clock_ms += 1000;
        open_panel();
        sims.desktop.bring_to_front(0);
        // A press inside the panel (on one of its rows) keeps it open.
        let_watcher_look();
        // The point (1700, 700) lies inside the panel's rectangle 1604..1912 by 592..1032, so a
        // press there keeps it open. The watcher is given a full look after each change so it sees
        // both the press and the release.
        point_at({1700, 700});
        press(kLeftButton, true);
        let_watcher_look();
        press(kLeftButton, false);
        let_watcher_look();
        EXPECT_TRUE(the_panel->shown.load());

        // The taskbar point (1700, 1060) is below the panel's bottom edge at 1032, so it counts as
        // outside.
        point_at(c.at);
        const auto before = log.lines();
        press(c.key, true);
        // The cases repeat the same log line, so the wait needs one more copy of the line than the
        // log held before this press.
        ASSERT_TRUE(log.wait_for(c.line, std::size_t(std::count(before.begin(), before.end(), c.line)) + 1));
        press(c.key, false);
        // The watcher logs, hides, then ends.
        ASSERT_TRUE(testsupport::eventually([this] { return the_panel->watchers.load() == 0; }));
        EXPECT_FALSE(the_panel->shown.load());
        EXPECT_EQ(sims.desktop.foreground_window(), c.focus_back ? other : 0u);
    }
}

// Keys already held when the panel opens are taken as the starting state. Only a new press closes
// it.
TEST_F(TrayTest, AKeyAlreadyDownWhenThePanelOpensIsNotANewPress) {
    press(kEsc, true);
    press(kLeftButton, true);
    point_at({10, 10});
    open_panel();
    let_watcher_look();
    EXPECT_TRUE(the_panel->shown.load());
}

// A cursor that cannot be read is treated as outside the panel.
TEST_F(TrayTest, ACursorThatCannotBeReadClosesThePanelOnAPress) {
    open_panel();
    lose_cursor();
    let_watcher_look();
    press(kLeftButton, true);
    EXPECT_TRUE(log.wait_for("[tray] a click outside: the panel goes\n"));
    ASSERT_TRUE(testsupport::eventually([this] { return the_panel->watchers.load() == 0; }));
    EXPECT_FALSE(the_panel->shown.load());
}

TEST_F(TrayTest, MovingToAMonitorOfAnotherScaleKeepsTheLogicalSize) {
    auto w = panel();
    // The simulated window reports the scale of the monitor at its position, as the test's lookup
    // gives it.
    w->follow_monitor_scale([this](Point at) -> std::optional<double> {
        if (auto m = app->monitor_at(at)) return m->scale;
        return std::nullopt;
    });
    open_panel({1800, 1048, 24, 24});
    EXPECT_EQ(w->size(), (Size{308, 440}));
    the_panel->hide(*app, FocusBack::Keep);
    clock_ms += 1000;
    // The side monitor's taskbar, scale 1.5: 462 wide, the same 440 logical pixels high.
    open_panel({4200, 1410, 36, 36});
    // 440 logical pixels at scale 1.5 give 660. The top is 1400 − 12 − 660 = 728, and left is 4218
    // − 231 = 3987.
    EXPECT_EQ(w->size(), (Size{462, 660}));
    EXPECT_EQ(w->position(), (Point{3987, 728}));
    EXPECT_EQ(w->scale_factor().value(), 1.5);
    the_panel->hide(*app, FocusBack::Keep);
    clock_ms += 1000;
    // And back.
    open_panel({1800, 1048, 24, 24});
    EXPECT_EQ(w->size(), (Size{308, 440}));
    EXPECT_EQ(w->position(), (Point{1604, 592}));
}

TEST_F(TrayTest, NoMonitorAtTheAnchorUsesThePrimary) {
    open_panel({-5000, -5000, 20, 20});
    // With no monitor at the anchor, the primary monitor is used. The anchor lies above its work
    // area, so the panel opens downward pinned at the 8 px margin.
    EXPECT_EQ(panel()->position(), (Point{8, 8}));
    EXPECT_TRUE(the_panel->opened_down.load());
}

TEST_F(TrayTest, OpenedAtTheRestingPillThroughThePillsPort) {
    TrayTasks tasks(
        {.executor = {}, .refresh_account = {}, .upgrade = {}, .send_saved = {}, .panel = the_panel, .pill = the_pill});
    the_pill->ports().show_tray_panel(*app, {924, 1000, 72, 22}, true);
    drain();
    EXPECT_TRUE(the_panel->shown.load());
    EXPECT_TRUE(the_panel->opened_from_pill.load());
    // The left edge is 960 − 154 = 806. The bottom is 1000 − 8 = 992, which is above the 1032 cap,
    // so the top is 992 − 440 = 552.
    EXPECT_EQ(panel()->position(), (Point{806, 552}));
    EXPECT_EQ(tray_state_json(the_panel->build_state())["from"], "pill");
}

TEST_F(TrayTest, SizeReportsResizeThePanelAtItsAnchor) {
    // Before any opening there is no anchor to place the panel at, so the report is ignored.
    the_panel->size(*app, "tray", 300);
    drain();
    EXPECT_EQ(panel()->size(), (Size{308, 440})) << "never opened: nothing to place it at";
    open_panel({1800, 1048, 24, 24});
    struct Case {
        double reported;
        std::uint32_t height;
    };
    // Reports are rounded up and held between 120 and 720. NaN and infinity both reset the height
    // to 440, even right after a 720.
    const std::vector<Case> cases = {{96.2, 120}, {300.2, 301}, {5000, 720}, {std::nan(""), 440},
                                     {std::numeric_limits<double>::infinity(), 440}, {412, 412}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        the_panel->size(*app, "tray", c.reported);
        drain();
        EXPECT_EQ(panel()->size(), (Size{308, c.height}));
        // The panel keeps its bottom edge at 1032 as its height changes.
        EXPECT_EQ(panel()->position().y, std::int32_t(1032 - c.height));
    }
    // A report from a window other than "tray" is ignored.
    the_panel->size(*app, "settings", 200);
    drain();
    EXPECT_EQ(panel()->size().height, 412u);
}

TEST_F(TrayTest, TheStateHasItsTwelveKeysInOrder) {
    cached_plan = "Free";
    cached_words = Json{{"used", 640}, {"limit", 2000}, {"resetsAt", 5}};
    sign_in("sam@example.test");
    flags->recording = true;
    online = false;
    // recording sets listening, online=false sets offline, and the cached words lose resetsAt. The
    // other eleven keys come from the panel's ports and flags.
    const Json state = tray_state_json(the_panel->build_state());
    EXPECT_EQ(state.dump(),
              R"({"signedIn":true,"email":"sam@example.test","plan":"Free","off":null,"listening":true,)"
              R"("offline":true,"saved":0,"words":{"limit":2000,"used":640},"weekWords":0,"top":false,)"
              R"("from":"tray","keys":{"dictate":[],"toggle":[],"pasteLast":[],"double":false}})");
}

TEST(TrayState, WordsKeepOnlyLimitAndUsed) {
    EXPECT_EQ(tray_words(Json{{"used", 640}, {"limit", 2000}, {"resetsAt", 1}}).dump(), R"({"limit":2000,"used":640})");
    // A missing field comes out as null. A value that is not an object gives null for both fields.
    EXPECT_EQ(tray_words(Json{{"used", 12}}).dump(), R"({"limit":null,"used":12})");
    EXPECT_EQ(tray_words(Json(7)).dump(), R"({"limit":null,"used":null})");
}

TEST_F(TrayTest, SignedOutWithoutACachedViewHasNoPlanOrWords) {
    const Json state = tray_state_json(the_panel->build_state());
    EXPECT_EQ(state["signedIn"], false);
    EXPECT_TRUE(state["email"].is_null());
    EXPECT_TRUE(state["plan"].is_null());
    EXPECT_TRUE(state["words"].is_null());
}

TEST_F(TrayTest, TheStateReachesThePageOnlyWhileThePanelIsShown) {
    // Before the panel is shown, emit_state sends nothing.
    the_panel->emit_state(*app);
    EXPECT_TRUE(panel()->events().empty());
    open_panel();
    the_panel->emit_state(*app);
    ASSERT_EQ(panel()->events().size(), 1u);
    EXPECT_EQ(panel()->events()[0].first, "tray:state");
    EXPECT_EQ(panel()->events()[0].second, tray_state_json(the_panel->build_state()));
}

TEST_F(TrayTest, TurningTheRestingPillOffIsKeptRefreshedAndShownInSettings) {
    platform::WindowSpec settings_window;
    settings_window.label = "settings";
    ASSERT_TRUE(app->create_window(settings_window));
    // Turning the resting pill off clears the preference, calls the pill's refresh port once, and
    // runs the settings-changed hook in the settings window.
    turn_off_resting_pill(*app, *the_pill);
    EXPECT_FALSE(prefs_snapshot().restingPill);
    EXPECT_EQ(calls(), std::vector<std::string>{"refresh rest"});
    auto settings = std::static_pointer_cast<platform::sim::SimWindow>(app->window("settings"));
    EXPECT_EQ(settings->scripts().back(), "window.vexoSettingsChanged&&window.vexoSettingsChanged()");
}

// --- quitting

TEST_F(TrayTest, QuitWithNothingOnItsWayExitsAtOnceWithZero) {
    // With no recording and no words pending, the quit calls no stop, logs nothing about quitting,
    // and exits with 0.
    the_panel->request_quit(*app);
    ASSERT_TRUE(testsupport::eventually([&] { return app->exit_code().has_value(); }));
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(log.mentions("quit"));
}

TEST_F(TrayTest, QuitMidHoldEndsItAndExitsOnlyAfterItsWordsAreTyped) {
    flags->recording = true;
    std::atomic<bool> typed{false};
    std::optional<int> exit_when_typed;
    std::thread finish;
    // Stands in for the hold's stop. The finish thread waits for at least three of the quit's
    // sleeps and then notes whether the program has already exited. Only after that does it clear
    // words_pending.
    on_stop = [&] {
        // As the hold's stop does: the hold ends, its words are on their way to a finish task.
        flags->words_pending = true;
        flags->recording = false;
        finish = std::thread([&] {
            ASSERT_TRUE(testsupport::eventually([&] { return sleeps.load() >= 3; }));
            exit_when_typed = app->exit_code();
            typed = true;
            flags->words_pending = false;
        });
    };
    the_panel->request_quit(*app);
    ASSERT_TRUE(testsupport::eventually([&] { return app->exit_code().has_value(); }));
    finish.join();
    EXPECT_TRUE(typed.load());
    // The exit must come after the pending words are cleared, never while they are in flight.
    EXPECT_FALSE(exit_when_typed) << "the program exited before the words were typed";
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{"stop"});
    EXPECT_TRUE(log.has("[dictation] quit asked mid-hold: the hold ends and its words are typed first\n"));
    EXPECT_TRUE(log.mentions("[dictation] quit waited "));
}

TEST_F(TrayTest, QuitWaitsForAHoldThatIsStillOpeningAndThenEndsIt) {
    // The hold records but cannot be ended yet (its microphone is still opening): the first stop
    // finds nothing. The quit must not take the quiet moment for the end of it.
    flags->recording = true;
    on_stop = [] {};
    // The stop leaves recording set, so the quit keeps waiting instead of exiting.
    the_panel->request_quit(*app);
    ASSERT_TRUE(testsupport::eventually([&] { return sleeps.load() >= 3; }));
    EXPECT_FALSE(app->exit_code());
    // A newer hold (the microphone came up for the next number) is ended too.
    on_stop = [this] { flags->recording = false; };
    // A new hold number makes the quit call stop again. This time the stop ends the recording, so
    // two stops are recorded in all.
    ++flags->hold_number;
    ASSERT_TRUE(testsupport::eventually([&] { return app->exit_code().has_value(); }));
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "stop"}));
}

TEST_F(TrayTest, QuitGivesUpOnWordsThatNeverArriveAfterTwelveSeconds) {
    flags->words_pending = true;
    the_panel->request_quit(*app);
    ASSERT_TRUE(testsupport::eventually([&] { return app->exit_code().has_value(); }));
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_TRUE(log.has("[dictation] quit waited 12000 ms for the last words\n"));
    // 240 sleeps reach the 12000 ms cap, which is 50 ms per sleep, and the quit then exits with 0
    // even though words are still pending.
    EXPECT_EQ(sleeps.load(), 240);
}

TEST_F(TrayTest, QuitWhileWordsArePendingWaitsForThem) {
    flags->words_pending = true;
    the_panel->request_quit(*app);
    // The quit keeps sleeping for as long as words are pending. It never calls stop here, because
    // nothing is recording.
    ASSERT_TRUE(testsupport::eventually([&] { return sleeps.load() >= 4; }));
    EXPECT_FALSE(app->exit_code());
    flags->words_pending = false;
    ASSERT_TRUE(testsupport::eventually([&] { return app->exit_code().has_value(); }));
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace vexo::surfaces
