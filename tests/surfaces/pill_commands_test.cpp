#include "surfaces/pill_commands.hpp"

#include <thread>

#include "surfaces/pill_fixture.hpp"
#include "surfaces/preview_number.hpp"

namespace vexo::surfaces {
namespace {

std::string state_script(const char* name) { return pill_state_script(Json{{"state", name}}); }

class PillCommandsTest : public PillTest {
protected:
    void act(std::string_view action, std::optional<double> seen = std::nullopt) {
        the_pill->action(*app, pill_label, action, std::nullopt, seen);
    }
};

TEST_F(PillCommandsTest, CommandsFromAnotherWindowDoNothing) {
    auto w = pill();
    flags->notice_shown = true;
    for (const char* label : {"settings", "tray", "dictation-fx", ""}) {
        for (const char* action : {"ready", "dismiss", "stop", "cancel", "retry", "pointer_on", "rest_hide"})
            the_pill->action(*app, label, action);
        the_pill->hit(*app, label, {{0, 0, 10, 10}});
    }
    app->drain();
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(w->scripts().empty());
    EXPECT_FALSE(the_pill->page_ready.load());
    EXPECT_TRUE(flags->notice_shown.load());
    EXPECT_TRUE(w->ignores_cursor());
    EXPECT_TRUE(the_pill->lock_hit_rects().rects.empty());
    EXPECT_FALSE(the_pill->hit_watcher_running.load());
}

TEST_F(PillCommandsTest, ActionsReachTheirOwners) {
    struct Case {
        const char* action;
        bool resting;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"stop", false, {"stop"}},
        {"retry", false, {"toggle hands-free"}},
        {"upgrade", false, {"dismiss ghost", "upgrade"}},  // the hide first
        {"signin", false, {"sign in"}},
        {"rest_leave", false, {"rest fold"}},
        {"rest_enter", true, {"rest open"}},
        {"rest_click", true, {"start hands-free"}},
        {"rest_click", false, {}},
        {"rest_menu", true, {"tray panel at 10,20 from the pill"}},
        {"rest_menu", false, {}},
        {"rest_hide", false, {"rest off"}},
        {"flip", false, {}},
        {"settings", false, {}},  // the fixture joins no settings window (below)
        {"", false, {}},
    };
    pill();
    (void)app->create_window({.label = "tray", .page = "tray.html", .title = "", .inner_size = {}, .min_inner_size = {},
                              .background = {}, .init_scripts = {}, .on_page_load = {}, .on_event = {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + (c.resting ? " (resting)" : ""));
        the_pill->rest_shape_applied = c.resting;
        const auto before = calls().size();
        act(c.action);
        const auto all = calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.calls);
    }
}

// Each report of the bar's first frame counts one frame of the pill, which the words' layer waits
// for before it covers a monitor: with or without a key-down to time it against, with or without
// the page's time.
TEST_F(PillCommandsTest, EachPaintedReportCountsOneFrame) {
    struct Case {
        const char* name;
        bool key_down;
        std::optional<double> drawn_at_ms;
    };
    const std::vector<Case> cases = {
        {"a showing with no key-down", false, 1.0},
        {"a hold, no time from the page", true, std::nullopt},
        {"a hold, the page's time (no frames from this window)", true, 1.0},
    };
    pill();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.key_down) {
            flags->set_key_down_at(DictationFlags::Clock::now());
            (void)flags->key_time_for_showing(DictationFlags::Clock::now());
        }
        const auto before = flags->pill_frames();
        the_pill->action(*app, pill_label, "painted", c.drawn_at_ms);
        app->drain();
        EXPECT_EQ(flags->pill_frames(), before + 1);
        EXPECT_TRUE(flags->wait_pill_frame_after(before, std::chrono::seconds(0)));
        EXPECT_FALSE(flags->pill_key_time().has_value()) << "one report per showing";
    }
}

// The settings window is reached through the pill's own port, at the section the button names;
// the microphone check hides the pill first.
TEST_F(PillCommandsTest, SettingsButtonsOpenTheirSectionThroughThePort) {
    pill();
    the_pill->install_ports(
        [this](PillPorts& l) { l.open_settings = [this](AppHandle&, const std::string& s) { record("settings " + s); }; });
    const struct {
        const char* action;
        std::vector<std::string> calls;
    } cases[] = {
        {"settings", {"settings general"}},
        {"mic_check", {"dismiss ghost", "settings dictation"}},  // the hide first
    };
    for (const auto& c : cases) {
        const auto before = calls().size();
        act(c.action);
        const auto all = calls();
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.calls) << c.action;
    }
}

TEST_F(PillCommandsTest, ReadyReplaysTheQueueThenShowsAPendingPillOnlyForARecordingHold) {
    auto w = pill();
    the_pill->send_state(*app, Json{{"state", "ready"}});
    the_pill->send_state(*app, Json{{"state", "press"}});
    the_pill->show_pending = true;
    the_pill->up_for_hold = true;
    flags->recording = true;
    act("ready");
    app->drain();
    EXPECT_EQ(w->scripts(), (std::vector<std::string>{state_script("ready"), state_script("press")}));
    EXPECT_TRUE(w->visible());
    EXPECT_EQ(w->quiet_shows(), 1);
    EXPECT_TRUE(the_pill->up_for_hold.load()) << "the hold still has the bar";
    EXPECT_EQ(calls(), std::vector<std::string>{"refresh rest"});
    EXPECT_TRUE(log.has("[dictation] the pill's page is ready\n"));
    EXPECT_TRUE(log.has("[dictation] pill shown once its page was ready\n"));

    // A reload, then a ready with no hold recording: the pending show is dropped.
    platform::sim::SimWindow& window = *w;
    the_pill->on_page_load(window, platform::PageLoad::Started);
    flags->recording = false;
    act("ready");
    app->drain();
    EXPECT_FALSE(w->visible());
    EXPECT_FALSE(the_pill->show_pending.load());
    EXPECT_FALSE(the_pill->up_for_hold.load());
}

// A page never on the screen has still to be drawn for the first time, which the first hold would
// wait for: at its first ready, while nothing shows the pill, the window is shown (nothing of it
// visible, the pointer passing through). It stays up for a while after the page says it drew (a
// hold right after the start finds it there, not on its way off the monitors), then is hidden
// again, unless a hold or the resting pill has taken it meanwhile. A later ready, or a pill
// already shown, shows nothing more.
TEST_F(PillCommandsTest, TheFirstReadyDrawsThePageOnceWhileNothingShowsIt) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;  // between the page's ready and its "warm"
        bool visible_after;
    };
    const std::vector<Case> cases = {
        {"nothing else", [] {}, false},
        {"a hold came",
         [this] {
             flags->hold_number = 4;
             flags->recording = true;
             the_pill->show_for_hold(*app, std::nullopt, std::chrono::steady_clock::now(), Json{{"state", "press"}}, 4);
         },
         true},
        {"the resting pill took the bar", [this] { the_pill->rest_shape_applied = true; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        new_pill();
        auto w = pill();
        act("ready");
        app->drain();
        EXPECT_TRUE(w->visible());
        EXPECT_FALSE(w->focused());
        EXPECT_TRUE(w->ignores_cursor());
        ASSERT_FALSE(w->scripts().empty());
        EXPECT_NE(w->scripts().back().find("action:'warm'"), std::string::npos) << w->scripts().back();
        c.meanwhile();
        app->drain();
        waits.clear();  // the patience for a page that never says it drew
        act("warm");
        app->drain();
        EXPECT_TRUE(w->visible()) << "hidden before the linger";
        EXPECT_FALSE(the_pill->warming.load());
        EXPECT_TRUE(log.mentions("ms after it was shown: warm"));
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits.front().first, PillTimings{}.warm_linger);
        waits.front().second();
        app->drain();
        EXPECT_EQ(w->visible(), c.visible_after);

        // A second ready (the page loaded again) draws nothing more.
        flags->recording = false;
        the_pill->up_for_hold = false;
        the_pill->rest_shape_applied = false;
        (void)w->hide();
        const auto shows = w->quiet_shows();
        act("ready");
        app->drain();
        EXPECT_EQ(w->quiet_shows(), shows);
        EXPECT_FALSE(w->visible());
    }
}

// The resting pill already on the screen draws the page: nothing is shown for it.
TEST_F(PillCommandsTest, AFirstReadyWithThePillOnTheScreenShowsNothingMore) {
    auto w = pill();
    (void)w->show();
    const auto shows = w->quiet_shows();
    act("ready");
    app->drain();
    EXPECT_EQ(w->quiet_shows(), shows);
    EXPECT_FALSE(the_pill->warming.load());
}

TEST_F(PillCommandsTest, RestReadyRefreshesTheRestingPillOnlyTheFirstTime) {
    act("rest_ready");
    act("rest_ready");
    EXPECT_TRUE(the_pill->rest_page_ready.load());
    EXPECT_EQ(calls(), std::vector<std::string>{"refresh rest"});
}

TEST_F(PillCommandsTest, HiddenHandsTheBarToTheRestingPillOrHidesTheWindow) {
    auto w = pill();
    (void)w->show();
    the_pill->up_for_hold = true;
    flags->recording = true;
    act("hidden");
    EXPECT_TRUE(log.has("[rest] the pill folded but a new hold is on: nothing changes\n"));
    EXPECT_TRUE(the_pill->up_for_hold.load());

    flags->recording = false;
    wanted = true;
    act("hidden");
    app->drain();
    EXPECT_TRUE(log.has("[rest] the pill has folded: the resting pill takes the bar\n"));
    EXPECT_TRUE(w->visible());
    EXPECT_FALSE(the_pill->up_for_hold.load());

    wanted = false;
    flags->words_pending = true;
    act("hidden");
    app->drain();
    EXPECT_TRUE(w->visible()) << "words still on their way keep the pill";
    flags->words_pending = false;
    act("hidden");
    app->drain();
    EXPECT_TRUE(log.has("[rest] the pill has folded: nothing rests (turned off)\n"));
    EXPECT_FALSE(w->visible());
    EXPECT_EQ(calls(), (std::vector<std::string>{"refresh rest", "refresh rest", "refresh rest"}));
}

// The keys go down as the last hold's pill folds: the page's word that it has folded crosses the
// new hold's "ready" on its way. Sent before the page had that state, it leaves the bar to the new
// hold; a fold the page reports after it (the new hold's own) hands the bar on as ever.
TEST_F(PillCommandsTest, AFoldReportedBeforeTheNewHoldsBarCameChangesNothing) {
    auto w = pill();
    act("ready");
    app->drain();
    the_pill->send_state(*app, Json{{"state", "done"}, {"how", "typed"}});  // the last hold's end: 1
    flags->hold_number = 3;
    the_pill->show_for_hold(*app, std::nullopt, std::chrono::steady_clock::now(), Json{{"state", "ready"}}, 3);
    app->drain();
    ASSERT_EQ(the_pill->bar_asked.load(), 2u);
    wanted = true;
    const auto refreshes = calls().size();

    act("hidden", 1);
    app->drain();
    EXPECT_TRUE(log.has("[rest] the pill folded before a new hold's bar came: nothing changes\n"));
    EXPECT_TRUE(the_pill->up_for_hold.load()) << "the new hold keeps the bar";
    EXPECT_TRUE(w->visible());
    EXPECT_EQ(calls().size(), refreshes) << "the resting pill was asked for over the new hold's bar";

    act("hidden", 2);
    app->drain();
    EXPECT_TRUE(log.has("[rest] the pill has folded: the resting pill takes the bar\n"));
    EXPECT_FALSE(the_pill->up_for_hold.load());
}

TEST_F(PillCommandsTest, CancelEndsWritingFirstAndOnlyWhenSomethingRuns) {
    act("cancel");
    EXPECT_TRUE(log.has("[rest] Esc with nothing to cancel: ignored\n"));
    EXPECT_TRUE(calls().empty());

    flags->recording = true;
    act("cancel");
    EXPECT_EQ(calls(), (std::vector<std::string>{"cancel writing", "stop cancel"}));
    flags->recording = false;
    flags->words_pending = true;
    writing_cancel = true;
    act("cancel");
    EXPECT_EQ(calls(), (std::vector<std::string>{"cancel writing", "stop cancel", "cancel writing"}));
    EXPECT_TRUE(log.has("[dictation] the pill asked to cancel\n"));
}

TEST_F(PillCommandsTest, DismissClearsTheNoticeAndHidesThePill) {
    auto w = pill();
    the_pill->page_became_ready(*app);
    flags->notice_shown = true;
    act("dismiss");
    EXPECT_FALSE(flags->notice_shown.load());
    EXPECT_EQ(w->scripts(), std::vector<std::string>{state_script("hide")});
    act("notice_hold");
    EXPECT_TRUE(flags->notice_held.load());
    act("notice_release");
    EXPECT_FALSE(flags->notice_held.load());
}

TEST_F(PillCommandsTest, ThePointerFollowsThePageButNotOverARestingPill) {
    auto w = pill();
    act("pointer_on");
    app->drain();
    EXPECT_FALSE(w->ignores_cursor());
    act("pointer_off");
    app->drain();
    EXPECT_TRUE(w->ignores_cursor());
    act("pointer_on");
    the_pill->rest_shape_applied = true;
    act("pointer_off");
    app->drain();
    EXPECT_FALSE(w->ignores_cursor()) << "the resting pill keeps the pointer";
}

TEST_F(PillCommandsTest, TheMicrophoneSettingsFallBackToAOnceOnlyNotice) {
    sims.system.set_shell_open_result(42);
    act("mic_settings");
    EXPECT_TRUE(calls().empty());
    sims.system.set_shell_open_result(2);
    act("mic_settings");
    EXPECT_EQ(calls(), std::vector<std::string>{"notify once mic-settings-where"});
    EXPECT_EQ(sims.system.opened().back(), "ms-settings:privacy-microphone");
}

TEST_F(PillCommandsTest, HitRectanglesStartOneWatcherAndAreLeftAloneUnderARestingPill) {
    auto w = pill();
    the_pill->place(*app, *w, std::nullopt);
    sims.system.set_cursor(platform::Point{750 + 5, 834 + 5});
    the_pill->hit(*app, pill_label, {{0, 0, 10, 10}});
    EXPECT_TRUE(the_pill->hit_watcher_running.load());
    EXPECT_TRUE(testsupport::eventually([&] {
        app->drain();
        return !w->ignores_cursor();
    }));
    the_pill->rest_shape_applied = true;
    the_pill->hit(*app, pill_label, {});
    EXPECT_EQ(the_pill->lock_hit_rects().rects, (std::vector<HitRect>{{0, 0, 10, 10}}));
    the_pill->rest_shape_applied = false;
}

// The watcher holds its pill: let go by everyone else, the pill lives until its watcher ends.
TEST_F(PillCommandsTest, AHitWatcherKeepsItsPillUntilItEnds) {
    auto w = pill();
    const std::weak_ptr<Pill> watched = the_pill;
    the_pill->hit(*app, pill_label, {{0, 0, 10, 10}});
    the_pill = Pill::create(flags, testsupport::sim_platform().facilities());  // the fixture's own reference goes
    EXPECT_FALSE(watched.expired()) << "its watcher still runs";
    ASSERT_TRUE(w->close());  // the window goes: the watcher ends
    EXPECT_TRUE(testsupport::eventually([&] {
        app->drain();
        return watched.expired();
    }));
}

// Previews: waits are instant, the main thread is a loop of its own.
class PillPreviewTest : public PillCommandsTest {
protected:
    void SetUp() override {
        PillCommandsTest::SetUp();
        loop = std::thread([this] { app->run(); });
    }
    void TearDown() override {
        app->request_exit(0);
        loop.join();
        PillCommandsTest::TearDown();
    }
    Result<void> preview(std::string kind) { return runtime.block_on(previews.pill_preview(runtime, *app, std::move(kind))); }
    std::vector<std::string> page() { return app->run_on_main([&] { return pill()->scripts(); }); }

    PillPreview previews{{.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; }, .pill = the_pill}};
    Runtime runtime;
    std::thread loop;
};

TEST_F(PillPreviewTest, AnUnknownKindIsRefused) {
    for (const char* kind : {"", "Position", "volume", "words "}) {
        auto answer = preview(kind);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Nothing to preview.");
    }
}

TEST_F(PillPreviewTest, APreviewPressesShowsLevelsWritesAndHides) {
    app->run_on_main([&] { the_pill->page_became_ready(*app); });
    lock_prefs().value = default_prefs();  // sounds on, volume 70, preview on
    const std::vector<std::pair<const char*, bool>> kinds = {{"sound", true}, {"position", false}, {"words", false}};
    for (const auto& [kind, sounds] : kinds) {
        SCOPED_TRACE(kind);
        const auto before = page().size();
        const auto first_number = latest_preview_number.load();
        ASSERT_TRUE(preview(kind));
        EXPECT_TRUE(is_preview_number(latest_preview_number.load()));
        EXPECT_EQ(latest_preview_number.load(), first_number + 1);
        const auto all = page();
        std::vector<std::string> got(all.begin() + long(before), all.end());
        std::vector<std::string> expected = {pill_state_script(
            Json{{"state", "press"}, {"locked", false}, {"sounds", sounds}, {"volume", 70}, {"preview", true}})};
        for (int n = 0; n < 20; ++n) expected.push_back(preview_level_script(n));
        expected.push_back(state_script("typing"));
        expected.push_back(state_script("hide"));
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(app->run_on_main([&] { return pill()->visible(); }));
    }
    EXPECT_EQ(preview_level_script(0), "window.vexoLevel&&window.vexoLevel(0.25,0.325)");
    // Each preview dismisses the words itself, and its "hide" does again.
    EXPECT_EQ(calls(), (std::vector<std::string>{"dismiss ghost", "dismiss ghost", "dismiss ghost", "dismiss ghost",
                                                 "ghost preview scale 1", "dismiss ghost", "dismiss ghost"}));
}

TEST_F(PillPreviewTest, NoPreviewWhileAHoldRunsOrWordsArePending) {
    for (auto* flag : {&flags->recording, &flags->words_pending}) {
        *flag = true;
        EXPECT_TRUE(preview("position"));
        *flag = false;
    }
    EXPECT_TRUE(page().empty());
    EXPECT_FALSE(the_pill->up_for_hold.load());
}

TEST_F(PillPreviewTest, ANewerPreviewTakesOverAndTheOlderStops) {
    app->run_on_main([&] { the_pill->page_became_ready(*app); });
    // The first preview's first wait lets a second preview take a number.
    std::atomic<int> waits{0};
    PillPreview taken_over({.sleep = [&](std::chrono::milliseconds) -> Task<void> {
        if (waits.fetch_add(1) == 0) take_preview_number();
        co_return;
    }, .pill = the_pill});
    ASSERT_TRUE(runtime.block_on(taken_over.pill_preview(runtime, *app, "position")));
    EXPECT_TRUE(page().empty()) << "a stale preview sends nothing";
}

}  // namespace
}  // namespace vexo::surfaces
