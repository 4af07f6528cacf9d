// The pipeline's pill seam connected to the real pill window: what the pipeline sends reaches the
// page of the simulated app, in the order the pipeline sent it.
#include "surfaces/pill_seam.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "dictation/hold_fixture.hpp"
#include "base/files.hpp"
#include "dictation/ports.hpp"
#include "hotkeys/fake_shell.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/recording_port.hpp"
#include "platform/sim/sim_audio.hpp"
#include "surfaces/pill_commands.hpp"
#include "surfaces/pill_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vexo::surfaces {
namespace {

using namespace std::chrono_literals;

// Each member of the seam lands on the pill of the app it was connected to.
TEST_F(PillTest, ThePipelinesPillSeamReachesThePill) {
    auto w = pill();
    const PillOnPipeline joined(*app, the_pill, Dictation::create(HoldPorts{}));
    EXPECT_TRUE(pill_seam_installed());
    EXPECT_FALSE(vexo::pill_page_ready());

    vexo::send_pill_state(Json{{"state", "ready"}});
    flags->hold_number = 4;
    vexo::show_pill_for_hold_now(PillShowing{std::nullopt, PillClock::now(), Json{{"state", "press"}}, 4});
    EXPECT_TRUE(scripts().empty()) << "queued until the page is ready";
    EXPECT_TRUE(the_pill->up_for_hold.load());
    the_pill->page_became_ready(*app);
    EXPECT_TRUE(vexo::pill_page_ready());
    vexo::eval_in_pill("window.vexoLevel&&window.vexoLevel(0.5,0.6)");
    vexo::hide_pill();
    EXPECT_EQ(scripts(), (std::vector<std::string>{pill_state_script(Json{{"state", "ready"}}),
                                                   pill_state_script(Json{{"state", "press"}}),
                                                   "window.vexoLevel&&window.vexoLevel(0.5,0.6)",
                                                   pill_state_script(Json{{"state", "hide"}})}));

    vexo::emit_event("dictation://state", Json{{"phase", "listening"}});
    ASSERT_FALSE(w->events().empty());
    EXPECT_EQ(w->events().back(), (std::pair<std::string, Json>{"dictation://state", Json{{"phase", "listening"}}}));
    vexo::show_ghost_words("hello there", false);
    EXPECT_EQ(calls().back(), "ghost words hello there");
    install_pill_seam(recording_pill().seam());
}

// A real hold (scripted microphone, fake clock) drives the pill window through the seam.
class PillHoldTest : public vexo::testing::HoldTest {
protected:
    // The pill reads the flags of the pipeline whose holds it shows: each pipeline of these tests
    // writes this one set, cleared.
    std::shared_ptr<DictationFlags> fresh_flags() override {
        auto& f = *shared_flags;
        for (auto* flag : {&f.recording, &f.words_pending, &f.hold_open, &f.upload_in_flight, &f.hands_free_requested,
                           &f.hold_hands_free, &f.words_came_back, &f.cancel_requested})
            *flag = false;
        f.silent_holds = 0;
        return shared_flags;
    }
    void SetUp() override {
        HoldTest::SetUp();
        sims.shell.set_monitors({kMainMonitor});
        sims.system.set_cursor(platform::Point{100, 100});
    }
    // A fresh app with its pill window, connected to the pipeline: set-up makes the window before
    // any hold, and the hold's events need it to land anywhere.
    // The app of the last case is kept to the end of the test: a hold's detached threads (the
    // hands-free start, the level watcher) may still be emitting into it through the seam they
    // copied when the next case begins.
    void open_app() {
        if (app) app->drain();
        joined.reset();
        if (app) earlier_apps.push_back(app);
        the_pill = Pill::create(shared_flags, testsupport::sim_platform().facilities());
        flags().words_pending = false;  // the finish of the last case's hold is a stand-in that never ends
        app = std::static_pointer_cast<platform::sim::SimApp>(
            std::shared_ptr<platform::AppHandle>(sims.shell.builder()->build({}).value()));
        ASSERT_TRUE(the_pill->ensure_window(*app));
        joined = std::make_unique<PillOnPipeline>(*app, the_pill, dictation);
    }
    void TearDown() override {
        // The pill's ports hold the pipeline; the hold fixture waits for every pipeline to go.
        if (the_pill) the_pill->install_ports([](PillPorts& p) { p = PillPorts{}; });
        HoldTest::TearDown();
        if (app) app->drain();
        install_pill_seam(recording_pill().seam());
    }
    std::shared_ptr<platform::sim::SimWindow> window() {
        return std::static_pointer_cast<platform::sim::SimWindow>(app->window(pill_label));
    }
    std::vector<std::string> phases_seen() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : window()->events())
            if (name == "dictation://state") out.push_back(payload["phase"].get<std::string>());
        return out;
    }

    testsupport::SimPlatform& sims = testsupport::sim_platform();
    std::vector<std::shared_ptr<platform::sim::SimApp>> earlier_apps;
    std::shared_ptr<platform::sim::SimApp> app;
    std::shared_ptr<DictationFlags> shared_flags = std::make_shared<DictationFlags>();
    std::shared_ptr<Pill> the_pill;  // each app's own, made with it
    std::unique_ptr<PillOnPipeline> joined;  // the pill of the app joined to the pipeline
};

TEST_F(PillHoldTest, AHoldsStatesReachThePageOnceAndInOrder) {
    const Json press{{"state", "press"}, {"locked", false}, {"sounds", true}, {"volume", 70}, {"offline", false}};
    struct Case {
        const char* name;
        std::chrono::milliseconds held;  // under 400 ms: quiet, whatever was said
        bool cancel;
        bool page_ready_first;
        Json last;
        std::vector<std::string> phases;
    } cases[] = {
        {"voiced, page not ready yet", 2000ms, false, false, Json{{"state", "typing"}}, {"listening", "writing"}},
        {"voiced, page ready", 2000ms, false, true, Json{{"state", "typing"}}, {"listening", "writing"}},
        {"quiet: the cancel comes after the press", 200ms, false, true, Json{{"state", "cancel"}, {"kind", "quiet"}},
         {"listening", "cancelled"}},
        {"cancelled", 2000ms, true, false, Json{{"state", "cancel"}}, {"listening", "cancelled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_app();
        if (c.page_ready_first) the_pill->page_became_ready(*app);
        set_mic(vexo::testing::MicPlan::with(platform::sim::generate_speech_like(16000, {1.2, 0.3})));
        // Nothing reaches the window until the main thread runs: the whole hold happens first.
        hold_for(c.held, c.cancel);
        if (!c.page_ready_first) {
            app->drain();
            EXPECT_TRUE(window()->scripts().empty());
            the_pill->page_became_ready(*app);
        }
        app->drain();
        EXPECT_EQ(window()->scripts(), (std::vector<std::string>{pill_state_script(press), pill_state_script(c.last)}));
        EXPECT_EQ(phases_seen(), c.phases);
        EXPECT_TRUE(the_pill->last_placement().has_value());
        EXPECT_TRUE(window()->visible() || !c.page_ready_first) << "shown at once when the page was ready";
    }
}

// The pill's buttons reach the real hold through the ports the program installs.
TEST_F(PillHoldTest, ThePillsButtonsReachTheHold) {
    auto open_hold = [this] {
        start_dictation(true);
        clock.advance(2000ms);
    };
    auto hands_free_hold_open = [this](std::size_t) {
        return testsupport::eventually([this] { return flags().hold_open.load() && flags().hold_hands_free.load(); });
    };
    struct Case {
        const char* name;
        std::function<void()> before;
        const char* action;
        std::function<bool(std::size_t finished_before)> reached;
    } cases[] = {
        {"stop: the hold ends and its words are written", open_hold, "stop",
         [this](std::size_t before) { return wait_finished(before + 1) && !flags().hold_open.load(); }},
        {"cancel while recording: the hold is dropped", open_hold, "cancel",
         [this](std::size_t before) {
             return !flags().hold_open.load() && !flags().recording.load() &&
                    finished().size() == before;
         }},
        {"cancel while writing: the writing stops", [this] { flags().words_pending = true; }, "cancel",
         [this](std::size_t) { return flags().cancel_requested.load(); }},
        {"try again: a hands-free hold starts", [] {}, "retry", hands_free_hold_open},
        {"the resting pill's start: a hands-free hold starts", [this] { the_pill->rest_shape_applied = true; }, "rest_click",
         hands_free_hold_open},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_app();
        set_mic(vexo::testing::MicPlan::with(platform::sim::generate_speech_like(16000, {1.2, 0.3})));
        c.before();
        const std::size_t finished_before = finished().size();
        the_pill->action(*app, pill_label, c.action);
        EXPECT_TRUE(c.reached(finished_before));
        stop_dictation(true);
        app->drain();
        flags().words_pending = false;
        flags().cancel_requested = false;
        the_pill->rest_shape_applied = false;
    }
}

// Without the hotkey engine the once-only notice cannot remember its key: it says so rather than
// showing a notice that would come back at every start.
TEST_F(PillHoldTest, AOnceOnlyNoticeWithoutTheHotkeyEngineIsLogged) {
    open_app();
    sims.system.set_shell_open_result(2);
    the_pill->action(*app, pill_label, "mic_settings");
    EXPECT_TRUE(log.mentions("the notice mic-settings-where was not shown: the hotkey engine is not running"));
    sims.system.set_shell_open_result(42);
}

// With the engine running, the notice is said once and its key kept in hotkeys.json. In a process
// of its own: the program's one hotkey engine cannot be taken back once installed.
TEST(PillNoticeDeathTest, AOnceOnlyNoticeIsSaidOnceAndRemembered) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::TempDir dir;
    EXPECT_EXIT(
        {
            platform::sim::SimInput input;
            hotkeys::testing::FakeShell shell{input};
            hotkeys::RecordingDictationPort port;
            hotkeys::HotkeysPorts deps;
            deps.input = &input;
            deps.shell = &shell;
            deps.dictation = &port;
            auto engine = std::make_shared<hotkeys::Hotkeys>(std::move(deps));
            engine->start(dir.path() / "hotkeys.json");
            auto slot = std::make_shared<hotkeys::HotkeysSlot>();
            if (!slot->install(engine)) std::_Exit(2);
            DictationPorts ports;
            ports.hotkeys = slot;
            auto pill = Pill::create(std::make_shared<DictationFlags>(), testsupport::sim_platform().facilities());
            auto app = testsupport::sim_platform().shell.builder()->build({}).value();
            const PillOnPipeline joined(*app, pill, Dictation::create(std::move(ports)));
            for (int i = 0; i < 2; ++i) pill->ports().notify_once("mic-settings-where", "Title", "Body");
            const auto saved = read_whole(dir.path() / "hotkeys.json").value_or("");
            std::fprintf(stderr, "notices: %zu, kept: %s\n", shell.notifications.size(),
                         saved.find("mic-settings-where") != std::string::npos ? "yes" : "no");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "notices: 1, kept: yes");
}

}  // namespace
}  // namespace vexo::surfaces
