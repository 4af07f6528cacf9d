/*
 * Tests of the dictation pill that drive its real code against the simulated platform. Each test
 * gets a fresh simulated app and pill from `PillTest`; the pill's ports only record what it asked
 * for, so `calls()` shows its requests of the rest of the program. The page the pill talks to is
 * the sim window's `scripts()` list. Readiness of the page is only ever reported through
 * `page_became_ready` and `on_page_load`, which lets each test choose whether states reach the
 * page at once or wait in the pill's queue. Placement, regions, click-through and the hit watcher
 * are checked against the two fixture monitors, one at scale 1 and one at scale 1.5.
 */
#include "surfaces/pill.hpp"

#include <thread>

#include "surfaces/pill_fixture.hpp"

namespace vexo::surfaces {
namespace {

using platform::PageLoad;
using platform::Point;
using platform::Rect;

// Builds the exact script a bare state of this name becomes, so the expectations compare the text
// handed to the page rather than a parsed form.
std::string state_script(const char* name) { return pill_state_script(Json{{"state", name}}); }

// What happens to the page, step by step: a state sent, the page's `ready`, or a (re)load.
TEST_F(PillTest, StatesArriveOnceAndInOrderAroundThePagesReadyReport) {
    // A case runs on a fresh pill: `steps` are applied in order, and `page_sees` lists the states
    // whose scripts must follow whatever the window already held.
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "ready", "reload" or a state's name
        std::vector<std::string> page_sees;
    };
    // Worked case "a reload queues again": ready, then press goes straight to the page; reload
    // clears readiness, so typing and hide wait; the second ready replays both; rest then goes at
    // once, giving press, typing, hide, rest.
    const std::vector<Case> cases = {
        {"after ready: at once", {"ready", "press"}, {"press"}},
        {"queued then replayed", {"press", "typing", "ready"}, {"press", "typing"}},
        {"queued, replayed, then at once", {"press", "ready", "typing", "done"}, {"press", "typing", "done"}},
        {"a reload queues again", {"ready", "press", "reload", "typing", "hide", "ready", "rest"},
         {"press", "typing", "hide", "rest"}},
        {"a second ready replays nothing twice", {"press", "ready", "ready", "hide"}, {"press", "hide"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pill per case, because the page's readiness and the queue of waiting states belong
        // to the pill; a case must not inherit the last one's ready page.
        new_pill();
        auto w = pill();
        // Scripts already on the window before the steps are left out of the comparison, so only
        // what these steps sent is checked.
        const auto before = w->scripts().size();
        for (const auto& step : c.steps) {
            if (step == "ready") the_pill->page_became_ready(*app);
            else if (step == "reload") the_pill->on_page_load(*w, PageLoad::Started);
            else the_pill->send_state(*app, Json{{"state", step}});
        }
        std::vector<std::string> expected;
        for (const auto& name : c.page_sees) expected.push_back(state_script(name.c_str()));
        const auto all = w->scripts();
        // Only the tail after `before` is compared, which also proves that nothing was sent twice
        // or out of order.
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), expected);
    }
}

// The page has no words of its own for a notice: its row's short line and button come with it.
TEST_F(PillTest, ANoticeReachesThePageWithItsRowsWords) {
    // Each pair is what was sent and what the page must get. An error with code `mic_blocked`
    // gains its row's line, act and button; `mic_lost` comes through unchanged; and a note with
    // the same code also comes through unchanged.
    const std::vector<std::pair<Json, Json>> cases = {
        {{{"state", "error"}, {"code", "mic_blocked"}, {"title", "The microphone is blocked"}},
         {{"state", "error"}, {"code", "mic_blocked"}, {"title", "The microphone is blocked"},
          {"line", "The microphone is blocked for Vorlo"}, {"act", "mic_settings"}, {"button", "Open settings"}}},
        // A code with no words of its own: the page says the title.
        {{{"state", "error"}, {"code", "mic_lost"}}, {{"state", "error"}, {"code", "mic_lost"}}},
        {{{"state", "note"}, {"code", "mic_blocked"}}, {{"state", "note"}, {"code", "mic_blocked"}}},
    };
    new_pill();
    // The page is made ready first, so every state goes straight through and `back()` is the one
    // just sent.
    the_pill->page_became_ready(*app);
    auto w = pill();
    for (const auto& [sent, seen] : cases) {
        the_pill->send_state(*app, sent);
        EXPECT_EQ(w->scripts().back(), pill_state_script(seen)) << sent.dump();
    }
}

// A sender thread pushes 400 numbered partial states while the main thread reports the page ready.
// Whether a state went through the queue and its replay or straight to the page, all 400 must
// arrive exactly once, numbered 0 to 399. Twenty rounds give the two threads different
// interleavings.
TEST_F(PillTest, StatesSentWhileThePageReportsReadyAreNeitherLostNorReordered) {
    constexpr int kStates = 400;
    for (int round = 0; round < 20; ++round) {
        new_pill();
        auto w = pill();
        const auto before = w->scripts().size();
        std::thread sender([&] {
            for (int i = 0; i < kStates; ++i) the_pill->send_state(*app, Json{{"state", "partial"}, {"n", i}});
        });
        // Yielding gives the sender a chance to start before the ready report, so some states are
        // likely to be queued and some sent directly.
        std::this_thread::yield();
        the_pill->page_became_ready(*app);
        sender.join();
        const auto all = w->scripts();
        // ASSERT stops at the first bad round: the check of each state's index below would be
        // meaningless with a wrong count.
        ASSERT_EQ(all.size() - before, std::size_t(kStates)) << "round " << round;
        for (int i = 0; i < kStates; ++i)
            ASSERT_EQ(all[before + i], pill_state_script(Json{{"state", "partial"}, {"n", i}})) << "round " << round;
    }
}

TEST_F(PillTest, OnlyTheStatesThatEndTheWordsAtTheCaretDismissThem) {
    // A state dismisses the words at the caret unless it keeps them. A note keeps them only with
    // `hold` as the boolean true, since the string "true" does not count. Done keeps them only
    // when `how` is the string "shown", and any other or non-string `how` dismisses. Press,
    // typing, partial and a non-string state never dismiss.
    const std::vector<std::pair<Json, bool>> cases = {
        {{{"state", "hide"}}, true},
        {{{"state", "error"}, {"code", "offline"}}, true},
        {{{"state", "cancel"}}, true},
        {{{"state", "asking"}}, true},
        {{{"state", "note"}}, true},
        {{{"state", "note"}, {"hold", false}}, true},
        {{{"state", "note"}, {"hold", "true"}}, true},
        {{{"state", "note"}, {"hold", true}}, false},
        {{{"state", "done"}}, true},
        {{{"state", "done"}, {"how", "typed"}}, true},
        {{{"state", "done"}, {"how", 1}}, true},
        {{{"state", "done"}, {"how", "shown"}}, false},
        {{{"state", "press"}}, false},
        {{{"state", "typing"}}, false},
        {{{"state", "partial"}, {"text", "hi"}}, false},
        {{{"state", 3}}, false},
    };
    for (const auto& [state, dismisses] : cases) {
        // Every port call is counted, not only `dismiss ghost`, so a state must cause exactly that
        // one call or none at all.
        const auto before = calls().size();
        the_pill->send_state(*app, state);
        EXPECT_EQ(calls().size() - before, dismisses ? 1u : 0u) << state.dump();
    }
}

TEST_F(PillTest, TheWindowIsMadeHiddenUnfocusableTransparentAndIgnoresThePointer) {
    // The window is expected as a 420x196 logical size, hidden, without decorations, fixed in
    // size, always on top, never focused, with a fully transparent background and one init script.
    // The second `ensure_window` must hand back the same window rather than make another.
    auto w = pill();
    const auto spec = w->spec();
    EXPECT_EQ(spec.page, "dictation.html");
    EXPECT_EQ(spec.title, "Vorlo dictation");
    EXPECT_EQ(spec.inner_size, (platform::LogicalSize{420, 196}));
    EXPECT_FALSE(spec.visible);
    EXPECT_FALSE(spec.decorations);
    EXPECT_FALSE(spec.resizable);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_FALSE(spec.focusable);
    EXPECT_EQ(spec.background, (platform::Rgba{0, 0, 0, 0}));
    EXPECT_EQ(spec.init_scripts.size(), 1u);
    EXPECT_TRUE(w->ignores_cursor());
    EXPECT_EQ(the_pill->ensure_window(*app), app->window(pill_label)) << "made once";
}

TEST_F(PillTest, AWindowTheShellRefusesIsLoggedAndTriedAgainByTheNextCaller) {
    // While the shell refuses, `ensure_window` yields nullptr and logs the shell's reason. A show
    // request whose hold number matches (2) is then dropped. Once the shell accepts again, the
    // next caller gets a window, so the refusal is not remembered.
    app->refuse_windows("no web view runtime");
    EXPECT_EQ(the_pill->ensure_window(*app), nullptr);
    EXPECT_TRUE(log.has("[dictation] the pill could not be created: no web view runtime\n"));
    flags->hold_number = 2;
    the_pill->show_for_hold(*app, std::nullopt, std::chrono::steady_clock::now(), Json{{"state", "press"}}, 2);
    app->drain();
    EXPECT_FALSE(the_pill->up_for_hold.load()) << "no window: the request is dropped";
    app->refuse_windows(std::nullopt);
    EXPECT_NE(the_pill->ensure_window(*app), nullptr);
}

TEST_F(PillTest, PlacementOnTheRightMonitorAtTheBottomOrTop) {
    // Adds a simulated desktop window to use as a placement target; an empty rect stands for a
    // window whose position cannot be read.
    auto window_at = [&](std::optional<Rect> rect) {
        platform::sim::SimDesktopWindow facts;
        facts.rect = rect;
        return sims.desktop.add_window(facts);
    };
    const auto on_side = window_at(Rect{2000, 100, 800, 600});
    const auto unreadable = window_at(std::nullopt);
    struct Case {
        const char* name;
        std::optional<WindowHandle> target;
        Point pointer;
        bool top;
        PillPlacement expected;
    };
    // Numbers on the main monitor (1920 wide, work area down to 1040, scale 1): x = (1920 - 420) /
    // 2 = 750, and y = 1040 - 196 - 10 = 834. On the side monitor everything scales by 1.5:
    // 630x294 at x = 1920 + (2560 - 630) / 2 = 2885, and y = 1400 - 294 - 15 = 1091. At the top, y
    // is -128 (or -192 at 1.5), so part of the window lies above the monitor. A readable target
    // wins over the pointer; an unreadable target falls back to the pointer, and a pointer off
    // every monitor falls back to the primary.
    const std::vector<Case> cases = {
        {"pointer's monitor, bottom", std::nullopt, {100, 100}, false, {750, 834, 420, 196}},
        {"pointer's monitor, top", std::nullopt, {100, 100}, true, {750, -128, 420, 196}},
        // 630 x 294 at scale 1.5, 15 px above the work area's bottom.
        {"target on the scaled monitor, bottom", on_side, {100, 100}, false, {2885, 1091, 630, 294}},
        {"target on the scaled monitor, top", on_side, {100, 100}, true, {2885, -192, 630, 294}},
        {"pointer on the scaled monitor", std::nullopt, {3000, 500}, false, {2885, 1091, 630, 294}},
        {"unreadable target: the pointer", unreadable, {3000, 500}, false, {2885, 1091, 630, 294}},
        {"pointer off every monitor: the primary", std::nullopt, {-5000, -5000}, false, {750, 834, 420, 196}},
    };
    auto w = pill();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sims.system.set_cursor(c.pointer);
        // Prefs are reset to their defaults with only `pillTop` set, so no earlier case's choice
        // leaks into this one.
        lock_prefs().value = [&] {
            Prefs p = default_prefs();
            p.pillTop = c.top;
            return p;
        }();
        const auto placed = the_pill->place(*app, *w, c.target);
        ASSERT_TRUE(placed);
        EXPECT_EQ(*placed, c.expected);
        // The window's position and size must be exactly the returned placement, in whole pixels.
        EXPECT_EQ(w->position(), (Point{std::int32_t(c.expected.x), std::int32_t(c.expected.y)}));
        EXPECT_EQ(w->size(), (platform::Size{std::uint32_t(c.expected.width), std::uint32_t(c.expected.height)}));
    }
}

TEST_F(PillTest, AWindowManagerThatKeepsWindowsInTheWorkAreaGetsThePillWithoutThePartAboveIt) {
    // Each monitor as before, under a window manager that would push the pill down.
    auto monitors = app->monitors();
    ASSERT_GE(monitors.size(), 2u);
    for (auto& m : monitors) m.work_area_enforced = true;
    app->set_monitors(monitors);
    auto w = pill();
    struct Case {
        Point pointer;
        bool top;
        PillPlacement placed;  // as without that window manager: the capsule's line is the same
        Rect window;           // the window actually put there
    };
    const Case cases[] = {
        {{100, 100}, true, {750, -128, 420, 196}, {750, 0, 420, 68}},
        {{3000, 500}, true, {2885, -192, 630, 294}, {2885, 0, 630, 102}},
        {{100, 100}, false, {750, 834, 420, 196}, {750, 834, 420, 196}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pointer.x) + (c.top ? " top" : " bottom"));
        sims.system.set_cursor(c.pointer);
        lock_prefs().value = [&] {
            Prefs p = default_prefs();
            p.pillTop = c.top;
            return p;
        }();
        const auto placed = the_pill->place(*app, *w, std::nullopt);
        ASSERT_TRUE(placed);
        EXPECT_EQ(*placed, c.placed);
        EXPECT_EQ(w->position(), (Point{c.window.x, c.window.y}));
        EXPECT_EQ(w->size(), (platform::Size{std::uint32_t(c.window.width), std::uint32_t(c.window.height)}));
    }
}

// The pill compares against its recorded placement, not the window's real position. After someone
// else moves the window to 1,1, the same placement logs "already there" and does not move it back.
TEST_F(PillTest, ASecondPlacementToTheSameSpotDoesNotMoveTheWindow) {
    auto w = pill();
    ASSERT_TRUE(the_pill->place(*app, *w, std::nullopt));
    EXPECT_TRUE(log.has("[dictation] pill at 750,834 size 420x196 on a monitor at (0, 0) scale 1 (moved)\n"));
    (void)w->set_position({1, 1});  // moved by someone else: the recorded place still matches
    ASSERT_TRUE(the_pill->place(*app, *w, std::nullopt));
    EXPECT_TRUE(log.has("[dictation] pill at 750,834 size 420x196 on a monitor at (0, 0) scale 1 (already there)\n"));
    EXPECT_EQ(w->position(), (Point{1, 1}));
    EXPECT_TRUE(log.has("[dictation] pill placed for point (100, 100)\n"));
}

TEST_F(PillTest, NoMonitorAtAllLeavesTheWindowWhereItWas) {
    // With no monitors and a failing pointer read there is nowhere to place: `place` yields
    // nothing and the window stays at 5,6.
    app->set_monitors({});
    sims.system.set_cursor(fail("no pointer"));
    auto w = pill();
    (void)w->set_position({5, 6});
    EXPECT_FALSE(the_pill->place(*app, *w, std::nullopt));
    EXPECT_EQ(w->position(), (Point{5, 6}));
    EXPECT_TRUE(log.has("[dictation] pill placed for point none\n"));
}

TEST_F(PillTest, TheRegionIsCentredOnTheCapsuleLineAndNeverLeavesTheWindow) {
    struct Case {
        platform::Size inner;
        double scale;
        RestShape shape;
        Rect expected;
    };
    // The region is centred on the capsule line, 160 logical px down a 196-high window. Worked
    // numbers: a 72x22 shape gives x = (420 - 72) / 2 = 174 and y = 160 - 11 = 149. At scale 1.5
    // the line sits at 240, so a 108x33 region starts at y 224 and x 261. A 300x132 shape would
    // reach 226, so it is cut to height 102 at the bottom. An oversized shape is clamped to the
    // whole window.
    const std::vector<Case> cases = {
        {{420, 196}, 1.0, {72, 22}, {174, 149, 72, 22}},
        {{630, 294}, 1.5, {72, 22}, {261, 224, 108, 33}},
        {{420, 196}, 1.0, {300, 132}, {60, 94, 300, 102}},   // cut at the window's bottom
        {{420, 196}, 1.0, {900, 400}, {0, 0, 420, 196}},     // never wider or taller than the window
        {{0, 0}, 1.0, {72, 22}, {0, 0, 0, -25}},             // unreadable size: an empty region
    };
    for (const auto& c : cases) EXPECT_EQ(rest_region(c.inner, c.scale, c.shape), c.expected) << c.shape.width;

    auto w = pill();
    // `set_pill_region` logs the region's corners and whether the window took it; a refusal is
    // logged as such, and nullopt removes the region.
    set_pill_region(*w, RestShape{72, 22});
    EXPECT_EQ(w->region(), (Rect{174, 149, 72, 22}));
    EXPECT_TRUE(log.has("[rest] region 174,149 to 246,171 in a 420x196 window at scale 1: set\n"));
    w->refuse_regions(true);
    set_pill_region(*w, RestShape{300, 132});
    EXPECT_TRUE(log.has("[rest] region 60,94 to 360,196 in a 420x196 window at scale 1: refused\n"));
    w->refuse_regions(false);
    set_pill_region(*w, std::nullopt);
    EXPECT_EQ(w->region(), std::nullopt);
}

// Click-through changes only the transparent and layered bits: off leaves the other bit, 0x08, in
// place, and on adds both bits back. Without the system window handle the call fails.
TEST_F(PillTest, ClickThroughKeepsTheOtherStyleBitsAndNeedsTheSystemWindow) {
    auto w = pill();
    (void)w->set_ex_style(0x08 | platform::kExStyleTransparent | platform::kExStyleLayered);
    ASSERT_TRUE(set_click_through(*app, w, false));
    // The style is read only after draining the app, so any closure the call posted has run first.
    app->drain();
    EXPECT_EQ(w->ex_style().value(), 0x08u);
    ASSERT_TRUE(set_click_through(*app, w, true));
    app->drain();
    EXPECT_EQ(w->ex_style().value(), 0x08u | platform::kExStyleTransparent | platform::kExStyleLayered);
    w->lose_handle(true);
    EXPECT_FALSE(set_click_through(*app, w, false));
    w->lose_handle(false);
}

TEST_F(PillTest, ThePointerPassesThroughExceptOverTheHitRectangles) {
    auto w = pill();
    // The placement puts the window at 750,834, so the hit rectangle at 150,140 sized 40x40 spans
    // screen x 900 to 940 and y 974 to 1014.
    the_pill->place(*app, *w, std::nullopt);  // at 750,834
    {
        auto guard = the_pill->lock_hit_rects();
        guard.rects = {{150, 140, 40, 40}};
    }
    // `watch_hits` runs here on a test thread; the running flag is set first, as the pill's own
    // start of the watcher would.
    the_pill->hit_watcher_running = true;
    std::thread watcher([&] { the_pill->watch_hits(*app); });
    auto settles = [&](Point pointer, bool ignores) {
        sims.system.set_cursor(pointer);
        return testsupport::eventually([&] {
            app->drain();
            return w->ignores_cursor() == ignores;
        });
    };
    // Both edges count as inside: window x 150 through 190 take the pointer, while 191 lets it
    // pass through.
    EXPECT_TRUE(settles({750 + 150, 834 + 140}, false)) << "top-left edge counts";
    EXPECT_TRUE(settles({750 + 191, 834 + 160}, true)) << "one pixel right of the rectangle";
    EXPECT_TRUE(settles({750 + 190, 834 + 180}, false)) << "bottom-right edge counts";
    // A failed pointer read leaves the window ignoring the pointer.
    sims.system.set_cursor(fail("no pointer"));
    EXPECT_TRUE(settles(Point{0, 0}, true));
    EXPECT_TRUE(settles({750 + 160, 834 + 150}, false));
    {
        auto guard = the_pill->lock_hit_rects();
        guard.rects.clear();
    }
    while (the_pill->hit_watcher_running.load()) app->drain();
    watcher.join();
    app->drain();
    EXPECT_TRUE(w->ignores_cursor()) << "an empty list leaves the window ignoring the pointer";
}

TEST_F(PillTest, TheHitWatcherEndsWhenTheRestingPillTakesOver) {
    pill();
    {
        auto guard = the_pill->lock_hit_rects();
        guard.rects = {{0, 0, 420, 196}};
    }
    the_pill->hit_watcher_running = true;
    std::thread watcher([&] { the_pill->watch_hits(*app); });
    // Setting `rest_shape_applied` alone, with the list still non-empty, must end the watcher,
    // which is why `join` returns here.
    the_pill->rest_shape_applied = true;
    watcher.join();
    EXPECT_FALSE(the_pill->hit_watcher_running.load());
}

// Without a compositor the shell cuts the pill to what its page draws: the hold's pill keeps its
// whole window, so a notice wider than the capsule is not cut at its ends.
TEST_F(PillTest, WithoutACompositorTheHoldsPillKeepsItsWholeWindow) {
    auto w = pill();
    the_pill->page_became_ready(*app);
    (void)w->set_region(Rect{174, 149, 72, 22});  // the resting pill's, given back for the hold
    the_pill->rest_shape_applied = true;
    sims.desktop.set_composition_enabled(false);
    // The flags' hold number must equal the hold passed in; otherwise `show_for_hold` treats the
    // request as stale.
    flags->hold_number = 8;
    the_pill->show_for_hold(*app, std::nullopt, std::chrono::steady_clock::now(), Json{{"state", "press"}}, 8);
    app->drain();
    EXPECT_TRUE(w->visible());
    EXPECT_EQ(w->region(), std::nullopt);
    EXPECT_TRUE(log.has("[dictation] the desktop has no compositor: the pill is cut to what it draws and the words "
                        "stay out of the caret's overlay\n"));
    sims.desktop.set_composition_enabled(true);
    flags->hold_number = 9;
    // With the compositor back, the region is still cleared and the log reports that see-through
    // windows are drawn.
    the_pill->show_for_hold(*app, std::nullopt, std::chrono::steady_clock::now(), Json{{"state", "press"}}, 9);
    app->drain();
    EXPECT_EQ(w->region(), std::nullopt);
    EXPECT_TRUE(log.has("[dictation] the desktop draws see-through windows\n"));
}

TEST_F(PillTest, AReloadWhileVisibleHidesThePillUntilItsPageIsReady) {
    auto w = pill();
    the_pill->page_became_ready(*app);
    (void)w->show();
    // A finished load does not count as ready, and a started load clears readiness, hides the pill
    // and marks the show as pending, so it comes back once the page reports ready.
    the_pill->on_page_load(*w, PageLoad::Finished);
    EXPECT_TRUE(the_pill->page_ready.load()) << "only the page's own ready counts";
    the_pill->on_page_load(*w, PageLoad::Started);
    EXPECT_FALSE(the_pill->page_ready.load());
    EXPECT_FALSE(w->visible());
    EXPECT_TRUE(the_pill->show_pending.load());
    EXPECT_TRUE(log.has("[dictation] the pill's page is reloading: hidden until it is ready\n"));
}

// The page is ready and the resting region is set. A show for the current hold (7) must appear
// without focus, as one quiet show, drop the region, keep ignoring the pointer, send press, and
// claim the overlay at x 750 for hold 7.
TEST_F(PillTest, KeyDownShowsThePillWithoutFocusAndTellsItTheState) {
    auto w = pill();
    the_pill->page_became_ready(*app);
    the_pill->rest_shape_applied = true;
    set_pill_region(*w, RestShape{72, 22});
    flags->hold_number = 7;
    the_pill->show_for_hold(*app, std::nullopt, std::chrono::steady_clock::now(), Json{{"state", "press"}}, 7);
    app->drain();
    EXPECT_TRUE(w->visible());
    EXPECT_FALSE(w->focused());
    EXPECT_EQ(w->quiet_shows(), 1);
    EXPECT_EQ(w->region(), std::nullopt) << "the resting shape gave way";
    EXPECT_TRUE(w->ignores_cursor());
    EXPECT_TRUE(the_pill->up_for_hold.load());
    EXPECT_EQ(w->scripts().back(), state_script("press"));
    EXPECT_EQ(calls().back(), "claim overlay 750 hold 7");
    EXPECT_TRUE(log.mentions("; page ready: true)"));
}

TEST_F(PillTest, KeyDownBeforeThePageIsReadyWaitsForIt) {
    auto w = pill();
    // Before the page is ready nothing is shown or sent; the show is only marked pending.
    flags->hold_number = 3;
    the_pill->show_for_hold(*app, std::nullopt, std::chrono::steady_clock::now(), Json{{"state", "press"}}, 3);
    app->drain();
    EXPECT_FALSE(w->visible());
    EXPECT_TRUE(the_pill->show_pending.load());
    EXPECT_TRUE(w->scripts().empty());
    EXPECT_TRUE(log.has("[dictation] the pill's page is not ready: shown when it is\n"));
}

TEST_F(PillTest, KeyDownOfAnOlderHoldShowsAndSendsNothing) {
    auto w = pill();
    the_pill->page_became_ready(*app);
    // The request carries hold 8 while the flags are at hold 9, so it belongs to an older hold and
    // is ignored entirely.
    flags->hold_number = 9;
    the_pill->show_for_hold(*app, std::nullopt, std::chrono::steady_clock::now(), Json{{"state", "press"}}, 8);
    app->drain();
    EXPECT_FALSE(w->visible());
    EXPECT_TRUE(w->scripts().empty());
    EXPECT_FALSE(the_pill->up_for_hold.load());
}

TEST_F(PillTest, TheFlightOriginIsTheCapsulesCentre) {
    // The origin is the capsule line's centre, not the window's: 750 + 420/2 = 960 and 834 + 160 =
    // 994. At scale 1.5 it is 2885 + 315 = 3200 and 1091 + 240 = 1331.
    EXPECT_EQ(pill_flight_origin({750, 834, 420, 196}), (std::array<double, 2>{960, 994}));
    EXPECT_EQ(pill_flight_origin({2885, 1091, 630, 294}), (std::array<double, 2>{3200, 1331}));
}

TEST_F(PillTest, ALinkNobodyInstalledIsNamedOnceAndListed) {
    // A pill with nothing installed lists all 19 ports as missing. Two hides each need
    // `dismiss_ghost`, yet the gap is logged only once. Installing that one port leaves 18.
    the_pill = Pill::create(flags, testsupport::sim_platform().facilities());  // nothing installed
    EXPECT_EQ(the_pill->missing_ports().size(), 19u);
    the_pill->send_state(*app, Json{{"state", "hide"}});
    the_pill->send_state(*app, Json{{"state", "hide"}});
    int said = 0;
    for (const auto& line : log.lines()) said += line == "[dictation] the pill cannot reach dismiss_ghost: not connected\n";
    EXPECT_EQ(said, 1);
    the_pill->install_ports([](PillPorts& l) { l.dismiss_ghost = [](AppHandle&) {}; });
    EXPECT_EQ(the_pill->missing_ports().size(), 18u);
}

}  // namespace
}  // namespace vexo::surfaces
