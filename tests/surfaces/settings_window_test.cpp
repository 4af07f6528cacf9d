// The settings window on the simulated shell: its size, made on demand, shown once its page has
// drawn or by the watchdog, brought to the front, made anew after close, and the page-dark marker.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/router.hpp"
#include "base/files.hpp"
#include "context/page_guard.hpp"
#include "shared/follow_ups.hpp"
#include "support/log_capture.hpp"
#include "support/process_scope.hpp"
#include "support/sim_platform.hpp"
#include "support/temp_dir.hpp"
#include "surfaces/settings_window.hpp"

using namespace vexo;
using namespace vexo::surfaces;
using platform::sim::SimWindow;

namespace {

TEST(SettingsWindowSize, FitsThePrimaryWorkArea) {
    struct Case {
        platform::Rect work;
        double scale;
        SettingsWindowSize want;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1920, 1032}, 1.0, {{880, 640}, {600, 460}}},
        {{0, 0, 700, 600}, 1.0, {{652, 552}, {600, 460}}},
        {{0, 0, 620, 480}, 1.0, {{600, 460}, {600, 460}}},
        {{0, 0, 500, 400}, 1.0, {{500, 400}, {500, 400}}},
        {{0, 0, 2560, 1392}, 1.5, {{880, 640}, {600, 460}}},
        {{0, 0, 1200, 900}, 2.0, {{600, 450}, {600, 450}}},
    };
    for (const auto& c : cases) {
        platform::Monitor monitor{"m", c.work, c.work, c.scale, true};
        EXPECT_EQ(settings_window_size(monitor), c.want) << c.work.width << "x" << c.work.height << "@" << c.scale;
    }
    EXPECT_EQ(settings_window_size(std::nullopt), (SettingsWindowSize{{880, 640}, {600, 460}}));
}

class SettingsWindowTest : public testing::Test {
protected:
    void SetUp() override {
        sims.shell.set_app_data_base(data.path());
        platform::ShellConfig config;
        config.identifier = "ai.vexo.dictation";
        app = std::static_pointer_cast<platform::sim::SimApp>(
            std::shared_ptr<platform::AppHandle>(sims.shell.builder()->build(std::move(config)).value()));
        settings = make_settings();
    }
    void TearDown() override {
        sims.shell.set_app_data_base(std::nullopt);
    }

    // A settings window whose watchdogs are kept for the test to run.
    std::unique_ptr<SettingsWindow> make_settings() {
        return std::make_unique<SettingsWindow>(SettingsWindowPorts{
            .app = *app,
            .start_watchdog =
                [this](std::shared_ptr<platform::Window> w) {
                    std::lock_guard guard(mutex_);
                    watchdogs_.push_back(std::move(w));
                },
            .follow_ups = follow_ups,
        });
    }

    // Asks for Settings as any thread would, then lets the main thread run.
    std::shared_ptr<SimWindow> open(std::string section) {
        settings->open_settings(std::move(section));
        app->drain();
        return window();
    }
    std::shared_ptr<SimWindow> window() {
        return std::static_pointer_cast<SimWindow>(app->window(settings_label));
    }
    std::vector<std::shared_ptr<platform::Window>> watchdogs() {
        std::lock_guard guard(mutex_);
        return watchdogs_;
    }
    std::filesystem::path marker() { return data.path() / "ai.vexo.dictation" / "page-dark"; }

    std::shared_ptr<FollowUps> follow_ups = std::make_shared<FollowUps>();
    testsupport::SimPlatform& sims = testsupport::sim_platform();
    testsupport::TempDir data;
    testsupport::LogCapture log;
    std::shared_ptr<platform::sim::SimApp> app;
    std::unique_ptr<SettingsWindow> settings;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::Window>> watchdogs_;
};

TEST_F(SettingsWindowTest, IsMadeHiddenOnDemandAndShownWhenItsPageHasDrawn) {
    auto w = open("general");
    ASSERT_TRUE(w);
    const auto spec = w->spec();
    EXPECT_EQ(spec.page, "settings.html#general");
    EXPECT_EQ(spec.title, "Vorlo");
    EXPECT_FALSE(spec.visible);
    EXPECT_TRUE(spec.drawn_while_hidden) << "its first shown frame is what the page drew hidden";
    EXPECT_FALSE(spec.decorations);
    EXPECT_TRUE(spec.resizable);
    EXPECT_FALSE(spec.always_on_top);
    EXPECT_EQ(spec.inner_size, (platform::LogicalSize{880, 640}));
    EXPECT_EQ(spec.min_inner_size, (platform::LogicalSize{600, 460}));
    ASSERT_EQ(spec.init_scripts.size(), 2u);
    EXPECT_EQ(spec.init_scripts[0], page_guard_script);
    EXPECT_EQ(spec.init_scripts[1], dark_reporter_script);
    EXPECT_FALSE(w->visible());
    EXPECT_TRUE(log.has("[settings] opened\n"));
    ASSERT_EQ(watchdogs().size(), 1u);

    // A loaded page has not yet read the settings: the window would show the page's defaults.
    w->load_page(platform::PageLoad::Started);
    w->load_page(platform::PageLoad::Finished);
    EXPECT_FALSE(w->visible()) << "shown on the load, before the page drew what it read";
    settings->settings_page_ready();
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(w->focused());
    EXPECT_FALSE(w->always_on_top()) << "on top only for the moment it is brought forward";
    EXPECT_TRUE(log.mentions("[settings] shown "));
    EXPECT_TRUE(log.mentions(" ms after it was asked for (page loaded)"));

    // The watchdog's time runs out after that: it finds the window shown and does nothing.
    EXPECT_TRUE(settings->settings_watchdog_check(*watchdogs()[0]));
    EXPECT_FALSE(log.mentions("without its page having loaded"));

    // The page drawing again (after a save, or reloading itself) shows nothing again, even when
    // the person has hidden the window meanwhile.
    ASSERT_TRUE(w->hide());
    const auto lines = log.lines().size();
    settings->settings_page_ready();
    EXPECT_FALSE(w->visible());
    EXPECT_EQ(log.lines().size(), lines);
}

TEST_F(SettingsWindowTest, APageThatNeverDrawsIsShownByTheWatchdog) {
    auto w = open("keys");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec().page, "settings.html#keys");
    // Still loading (a busy machine): it waits its time again, a few times, then shows it anyway.
    for (int round = 1; round < SettingsWindow::kWatchdogRounds; ++round) {
        EXPECT_FALSE(settings->settings_watchdog_check(*watchdogs().at(0))) << round;
        EXPECT_FALSE(w->visible()) << "shown while its page was loading";
    }
    EXPECT_TRUE(settings->settings_watchdog_check(*watchdogs().at(0)));
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(log.has("[settings] shown after 2500 ms without its page having loaded\n"));
    // The page says it has drawn once the watchdog has shown the window (which, on the desktop,
    // still waits for that drawing to come up): the watchdog's show stands, none other is made.
    ASSERT_TRUE(w->hide());
    settings->settings_page_ready();
    EXPECT_FALSE(w->visible()) << "shown a second time";
    EXPECT_FALSE(log.mentions("(page loaded)"));
    ASSERT_TRUE(w->close());

    // Loaded but not yet saying it has drawn (still reading the account on a busy machine), it
    // waits as long, then is shown.
    w = open("keys");
    w->load_page(platform::PageLoad::Finished);
    for (int round = 1; round < SettingsWindow::kWatchdogRounds; ++round) {
        EXPECT_FALSE(settings->settings_watchdog_check(*watchdogs().at(1))) << round;
        EXPECT_FALSE(w->visible()) << "shown while its page was reading what it draws";
    }
    EXPECT_TRUE(settings->settings_watchdog_check(*watchdogs().at(1)));
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(w->focused());
    EXPECT_TRUE(log.has("[settings] shown after 2500 ms without its page having loaded\n"));
    settings->settings_page_ready();
    EXPECT_FALSE(log.mentions("(page loaded)")) << "already shown";
    // Shown by the watchdog, the window is brought forward by the next request as any shown one.
    ASSERT_TRUE(w->hide());
    open("general");
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(log.has("[settings] brought to the front\n"));
}

// A page that reads what it draws late (a busy machine) is at work: each read gives it the
// watchdog's rounds again, and it is shown once it has drawn, never half-drawn by the watchdog.
TEST_F(SettingsWindowTest, APageStillReadingIsShownOnceItHasDrawn) {
    auto w = open("general");
    w->load_page(platform::PageLoad::Finished);
    for (int round = 1; round < SettingsWindow::kWatchdogRounds; ++round)
        EXPECT_FALSE(settings->settings_watchdog_check(*watchdogs().at(0))) << round;
    settings->settings_page_reading();  // the account, asked for at last
    app->drain();
    for (int round = 1; round < SettingsWindow::kWatchdogRounds; ++round) {
        EXPECT_FALSE(settings->settings_watchdog_check(*watchdogs().at(0))) << round;
        EXPECT_FALSE(w->visible()) << "shown while its page was reading what it draws";
    }
    settings->settings_page_ready();
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(log.mentions("(page loaded)"));
    EXPECT_FALSE(log.mentions("without its page having loaded"));
}

TEST_F(SettingsWindowTest, LaterRequestsBringItForwardAndSwitchTheSectionUnlessGeneral) {
    auto w = open("general");
    settings->settings_page_ready();
    ASSERT_TRUE(w->hide());

    EXPECT_EQ(open("keys"), w) << "the same window";
    EXPECT_TRUE(w->visible());
    EXPECT_EQ(w->scripts(), (std::vector<std::string>{"window.vexoSettingsShow&&window.vexoSettingsShow('keys')"}));
    EXPECT_TRUE(log.has("[settings] brought to the front\n"));

    open("general");
    EXPECT_EQ(w->scripts().size(), 1u) << "General only brings it forward";
    EXPECT_EQ(watchdogs().size(), 1u);
}

// A second request while the page has not drawn yet (a second start of the program right after
// the first) leaves the window hidden, empty as it still is; it asks the page for its section.
TEST_F(SettingsWindowTest, TwoRequestsBeforeThePageHasDrawnMakeOneWindowShownOnceDrawn) {
    settings->open_settings("general");
    settings->open_settings("dictation");
    settings->open_settings("general");
    app->drain();
    auto w = window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec().page, "settings.html#general");
    EXPECT_FALSE(w->visible()) << "shown before its page had drawn";
    EXPECT_EQ(w->scripts(), (std::vector<std::string>{"window.vexoSettingsShow&&window.vexoSettingsShow('dictation')"}));
    EXPECT_FALSE(log.mentions("brought to the front"));
    EXPECT_EQ(watchdogs().size(), 1u);
    settings->settings_page_ready();
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(log.mentions("(page loaded)"));
}

// A window that waits for its page comes seconds after it was asked for on a busy machine. It comes
// to the front with the focus only where the person is still where they were when they asked for it;
// otherwise it comes behind, asking for attention, and the focus stays where the person put it:
// the tray panel they opened stays open, a hold keeps its window, and what they type goes there.
// A window the program opened by itself
// (the start's) comes behind as well once the person has used the keyboard or the pointer since.
TEST_F(SettingsWindowTest, AWindowThatComesLateTakesTheFocusOnlyWhereThePersonStayed) {
    constexpr platform::WindowHandle terminal = 0x400001, browser = 0x500001, panel = 0x600001;
    struct Case {
        const char* name;
        FrontWindow asked, shown;  // the window in front when it was asked for, and when it comes
        bool dictating;            // a dictation is under way when it comes
        bool focused;
        const char* why;  // what the log says when it comes behind
        bool by_itself;  // the program opened it without the person asking
        bool acted;      // the person used the keyboard or the pointer since the start
    } cases[] = {
        {"stayed", {terminal, false}, {terminal, false}, false, true, nullptr, false, false},
        {"no-window-in-front", {0, false}, {0, false}, false, true, nullptr, false, false},
        {"asked-from-the-tray-panel", {panel, true}, {browser, false}, false, true, nullptr, false, false},
        {"turned-to-another-window", {terminal, false}, {browser, false}, false, false,
         "the person turned to another window", false, false},
        {"opened-the-tray-panel", {terminal, false}, {panel, true}, false, false,
         "another window of the program is in front", false, false},
        {"opened-the-tray-panel-from-nothing", {0, false}, {panel, true}, false, false,
         "another window of the program is in front", false, false},
        {"holding-the-keys", {terminal, false}, {terminal, false}, true, false, "a dictation is under way", false, false},
        {"by-itself-nobody-acted", {terminal, false}, {terminal, false}, false, true, nullptr, true, false},
        {"by-itself-after-typing", {terminal, false}, {terminal, false}, false, false,
         "the person has used the keyboard or the pointer since the start", true, true},
        {"by-itself-after-typing-from-nothing", {0, false}, {0, false}, false, false,
         "the person has used the keyboard or the pointer since the start", true, true},
        {"asked-after-typing", {terminal, false}, {terminal, false}, false, true, nullptr, false, true},
    };
    for (const bool by_watchdog : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (by_watchdog ? " (watchdog)" : " (page loaded)"));
            FrontWindow front = c.asked;
            bool dictating = false;
            settings = std::make_unique<SettingsWindow>(SettingsWindowPorts{
                .app = *app,
                .start_watchdog = [](std::shared_ptr<platform::Window>) {},
                .follow_ups = follow_ups,
                .window_in_front = [&] { return front; },
                .dictation_busy = [&] { return dictating; },
                .idle_time = [&]() -> std::optional<std::chrono::milliseconds> {
                    return c.acted ? std::chrono::milliseconds(0) : std::chrono::hours(1);
                },
            });
            auto behind_lines = [&] {
                const auto lines = log.lines();
                return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                    return l.find(", behind the window in front: ") != std::string::npos;
                });
            };
            const auto behind_before = behind_lines();
            if (c.by_itself) {
                settings->open_settings_by_itself("general");
                app->drain();
            }
            auto w = c.by_itself ? window() : open("general");
            ASSERT_TRUE(w);
            front = c.shown;
            dictating = c.dictating;
            if (by_watchdog) {
                w->load_page(platform::PageLoad::Finished);
                while (!settings->settings_watchdog_check(*w)) {
                }
            } else {
                settings->settings_page_ready();
            }
            EXPECT_TRUE(w->visible());
            EXPECT_EQ(w->focused(), c.focused);
            EXPECT_EQ(w->background_shows(), c.focused ? 0 : 1);
            EXPECT_EQ(behind_lines() - behind_before, c.focused ? 0 : 1);
            if (c.why) {
                EXPECT_TRUE(log.mentions(std::string(", behind the window in front: ") + c.why));
            }
            ASSERT_TRUE(w->close());
        }
    }
}

TEST_F(SettingsWindowTest, IsMadeAnewAfterItWasClosed) {
    auto first = open("general");
    ASSERT_TRUE(first->close());
    EXPECT_FALSE(window());
    auto second = open("home");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->spec().page, "settings.html#home");
    EXPECT_EQ(watchdogs().size(), 2u);
}

TEST_F(SettingsWindowTest, AWindowThatCannotBeMadeIsLoggedAndTriedAgainLater) {
    app->refuse_windows("no display");
    EXPECT_FALSE(open("general"));
    EXPECT_TRUE(log.has("[settings] the window could not be opened: no display\n"));
    EXPECT_TRUE(watchdogs().empty());
    app->refuse_windows(std::nullopt);
    EXPECT_TRUE(open("general"));
}

TEST_F(SettingsWindowTest, FirstPaintTakesThePageColourLastReported) {
    EXPECT_EQ(open("general")->spec().background, settings_light_background) << "no marker: cream";
    ASSERT_TRUE(window()->close());

    // The page reports itself dark: the marker keeps it for the next window and the next run.
    settings->settings_page_dark(true);
    EXPECT_EQ(read_whole(marker()).value_or(""), "1");
    EXPECT_TRUE(log.has("[settings] the page shows itself dark\n"));
    const auto lines = log.lines().size();
    settings->settings_page_dark(true);
    EXPECT_EQ(log.lines().size(), lines) << "the value held already: nothing written or logged";
    EXPECT_EQ(open("general")->spec().background, settings_dark_background);
}

TEST_F(SettingsWindowTest, TheMarkerIsReadOncePerRun) {
    struct Case {
        std::optional<std::string> marker;
        bool dark;
    };
    for (const auto& c : std::vector<Case>{{"1", true}, {"1\n", true}, {" 1 ", true}, {"0", false}, {"yes", false},
                                           {"", false}, {std::nullopt, false}}) {
        settings = make_settings();  // a new run
        std::filesystem::remove(marker());
        if (c.marker) {
            ASSERT_TRUE(write_atomic(marker(), *c.marker));
        }
        EXPECT_EQ(settings->page_dark(), c.dark) << c.marker.value_or("(none)");
    }
    // Changing the file later does not change the run's flag.
    ASSERT_TRUE(write_atomic(marker(), "1"));
    EXPECT_FALSE(settings->page_dark());
}

TEST_F(SettingsWindowTest, TheCommandsReachTheWindowThroughTheRouter) {
    RouterPorts ports;
    ports.settings_window = settings.get();
    auto router = ProgramRouter::create().value();
    router->join(ports);
    auto call = [&](std::string name, Json args) {
        bool answered = false;
        EXPECT_TRUE(router->route(*app, {name, std::move(args), "settings", true}, [&](Result<Json> a) {
            answered = a.has_value() && a->is_null();
        }));
        EXPECT_TRUE(answered) << name;
    };
    call("settings_page_dark", Json{{"dark", true}});
    EXPECT_TRUE(settings->page_dark());
    auto w = open("general");
    call("settings_ready", Json::object());
    EXPECT_TRUE(w->visible());
}

TEST_F(SettingsWindowTest, InstalledItAnswersOpenSettingsAndTellsThePageToReload) {
    follow_ups->open_settings("dictation");
    app->drain();
    auto w = window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec().page, "settings.html#dictation");
    follow_ups->reload_settings_page();
    EXPECT_EQ(w->scripts(), (std::vector<std::string>{"window.vexoSettingsChanged&&window.vexoSettingsChanged()"}));
}

}  // namespace
