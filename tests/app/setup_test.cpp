// The set-up step over stand-in parts on the simulated shell: its order, the first-run marker, the
// update-test mode, the tray's fallbacks and the tray handlers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/setup.hpp"
#include "base/files.hpp"
#include "platform/sim/sim_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vexo {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayClick;
using testing::ElementsAre;
using testing::IsEmpty;

// Stand-in parts that record each call by name (with its argument where it matters).
struct Recorder {
    std::vector<std::string> calls;
    bool panel_fails = false;
    bool menu_fails = false;
    bool has_image = true;
    bool signed_in = false;

    // The lambdas hold `this`, so this Recorder must outlive any handler setup_app installs. The
    // fixture's member lives for the whole test.
    SetupPorts parts() {
        using App = platform::AppHandle;
        using Path = std::optional<std::filesystem::path>;
        // Captured by value in every lambda below; it reaches `calls` through the captured `this`.
        auto note = [this](std::string name) { calls.push_back(std::move(name)); };
        return {
            .load_prefs = [=](Path path) { note("prefs " + (path ? path->filename().string() : "none")); },
            .load_stats = [=](Path path) { note("stats " + (path ? path->filename().string() : "none")); },
            .register_pending_sign_in = [=](App&) { note("pending sign-in"); },
            .start_update_loop = [=](App&, bool test) { note(test ? "update loop (test)" : "update loop"); },
            .on_deep_link = [=](App&, const std::string& payload) { note("link " + payload); },
            .make_tray_panel = [this, note](App&) -> Result<void> {
                note("tray panel");
                // A failed panel is what makes setup fall back to the native tray menu.
                if (panel_fails) return fail("no web view");
                return {};
            },
            .build_tray_menu = [this, note](App&) -> Result<std::vector<platform::TrayMenuItem>> {
                note("tray menu");
                if (menu_fails) return fail("menu refused");
                // A single item whose id, dictation.quit, is checked when the panel fails.
                return std::vector<platform::TrayMenuItem>{{.id = "dictation.quit", .label = "Quit"}};
            },
            .tray_icon_image = [this](App&) -> std::optional<platform::RgbaImage> {
                if (!has_image) return std::nullopt;
                // One opaque white pixel in RGBA, four bytes, enough to stand as the tray icon.
                return platform::RgbaImage{.width = 1, .height = 1, .pixels = std::vector<std::uint8_t>(4, 255)};
            },
            .tray_made = [](std::shared_ptr<platform::Tray>) {},  // the icon is read back from the app
            .start_network_watcher = [=]() -> Result<void> {
                note("network watcher");
                return {};
            },
            .start_offline_watcher = [=] { note("offline watcher"); },
            .make_pill_window = [=](App&) { note("pill window"); },
            .is_signed_in = [this] { return signed_in; },
            .warm_live = [=] { note("warm live"); },
            .start_live_keeper = [=] { note("live keeper"); },
            .start_front_watch = [=](App&) { note("front watch"); },
            .start_assist = [=](App&) { note("assist"); },
            .start_hotkeys = [=](App&, Path path) -> Result<void> {
                note("hotkeys " + (path ? path->filename().string() : "none"));
                return {};
            },
            .open_settings = [=](App&, std::string_view section) { note("settings " + std::string(section)); },
            .open_settings_by_itself = [=](App&, std::string_view section) {
                note("settings by itself " + std::string(section));
            },
            .show_tray_panel = [=](App&, platform::Rect icon) { note("tray panel at " + std::to_string(icon.x)); },
            .request_quit = [=](App&) { note("quit"); },
            .start_sign_in = [=](App&) { note("sign in"); },
            .toggle_hands_free = [=] { note("hands-free"); },
            .paste_last_from_tray = [=] { note("paste last"); },
            .send_saved_clips = [=] { note("send saved"); },
        };
    }
};

class SetupTest : public testing::Test {
protected:
    void SetUp() override {
        // Points the app data folder at the temp directory, so the autostart marker and settings
        // paths land under it.
        shell.set_app_data_base(data.path());
        auto builder = shell.builder();
        platform::ShellConfig config;
        config.identifier = "ai.vexo.dictation";
        config.deep_link_schemes = {"vexo-dictation"};
        auto built = builder->build(config);
        ASSERT_TRUE(built);
        app = shell.last_app();
    }

    // The first-run marker lies in the folder named after the app identifier.
    std::filesystem::path marker() const { return data.path() / "ai.vexo.dictation" / "autostart-set"; }

    void click(MouseButton button, ButtonState state, std::int32_t x = 10) {
        auto spec = app->tray()->spec();
        // Calls the tray's click handler directly, with the icon rectangle at x, which the panel
        // handler reports back.
        spec.on_click(*app, TrayClick{.button = button, .state = state, .icon = {.x = x, .y = 0, .width = 16, .height = 16}});
    }

    testsupport::TempDir data;
    platform::sim::SimShell shell;
    std::shared_ptr<platform::sim::SimApp> app;
    Recorder rec;
    testsupport::LogCapture log;
};

TEST_F(SetupTest, FirstStartRunsEveryStepInOrderAndTurnsOnStartAtLoginOnce) {
    rec.signed_in = true;
    // A first start: not update-test mode, third argument false, signed in.
    auto done = setup_app(*app, false, false, rec.parts());

    // The full order of steps. Opening settings by itself comes only on this first start and after
    // the hotkeys.
    EXPECT_THAT(rec.calls, ElementsAre("prefs settings.json", "stats stats.json", "pending sign-in", "tray panel",
                                       "tray menu", "network watcher", "offline watcher", "pill window",
                                       "warm live", "live keeper", "front watch", "update loop", "assist",
                                       "hotkeys hotkeys.json", "settings by itself general"));
    EXPECT_EQ(app->registered_schemes(), std::vector<std::string>{"vexo-dictation"});
    // Start at login is on, and the marker holding "1" records that this was done.
    EXPECT_EQ(app->autostart_enabled().value_or(false), true);
    EXPECT_EQ(read_whole(marker()).value_or(""), "1");
    EXPECT_TRUE(done.tray_panel_made);

    auto tray = app->tray()->spec();
    EXPECT_EQ(tray.id, "vexo-dictation");
    EXPECT_EQ(tray.tooltip, "Vorlo");
    EXPECT_FALSE(tray.menu) << "the panel was made: no native menu";
    EXPECT_FALSE(tray.menu_on_left_click);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The last log line reports the sign-in state once setup finishes.
    EXPECT_EQ(lines.back(), "[app] ready: signed in\n");
    EXPECT_TRUE(log.has("[tray] panel ready\n"));
    EXPECT_TRUE(log.has("[tray] ready\n"));

    // The link event reaches the sign-in callback handler.
    app->open_urls("[\"vexo-dictation://auth/callback\"]");
    EXPECT_EQ(rec.calls.back(), "link [\"vexo-dictation://auth/callback\"]");
}

TEST_F(SetupTest, LaterStartsAndStartsAtLoginKeepThePersonsChoices) {
    // A person who turned start at login off after the first start keeps it off.
    std::filesystem::create_directories(marker().parent_path());
    // The marker already exists, as after a first start, and start at login is left off.
    std::ofstream(marker()) << '1';
    setup_app(*app, false, true, rec.parts());

    // value_or(true) means that only an explicit false passes.
    EXPECT_EQ(app->autostart_enabled().value_or(true), false);
    EXPECT_THAT(rec.calls, testing::Not(testing::Contains("settings by itself general")));
    EXPECT_THAT(rec.calls, testing::Not(testing::Contains("warm live")));
    EXPECT_EQ(log.lines().back(), "[app] ready: signed out\n");
}

TEST_F(SetupTest, UpdateTestModeStopsAfterTheFilesAndTheUpdateLoop) {
    setup_app(*app, true, false, rec.parts());
    // Update-test mode runs only the file loads, the pending sign-in and the test update loop. No
    // tray, schemes or marker follow.
    EXPECT_THAT(rec.calls, ElementsAre("prefs settings.json", "stats stats.json", "pending sign-in", "update loop (test)"));
    EXPECT_FALSE(app->tray());
    EXPECT_THAT(app->registered_schemes(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(marker()));
    EXPECT_EQ(log.lines().back(), "[app] ready: update test\n");
}

TEST_F(SetupTest, WithoutADataFolderTheFilesAreNamelessAndNoMarkerIsWritten) {
    // This shell is given no app data base, so setup gets no paths.
    platform::sim::SimShell bare;
    auto builder = bare.builder();
    platform::ShellConfig config;
    config.identifier = "ai.vexo.dictation";
    ASSERT_TRUE(builder->build(config));
    setup_app(*bare.last_app(), false, true, rec.parts());
    EXPECT_EQ(rec.calls.front(), "prefs none");
    EXPECT_THAT(rec.calls, testing::Contains("hotkeys none"));
    // With nowhere to keep the marker, start at login is not turned on.
    EXPECT_EQ(bare.last_app()->autostart_enabled().value_or(true), false);
}

TEST_F(SetupTest, WithoutAPanelTheIconCarriesTheMenuAndALeftReleaseOpensSettings) {
    rec.panel_fails = true;
    auto done = setup_app(*app, false, true, rec.parts());
    // The log names the panel's error and says the system menu is used.
    EXPECT_TRUE(log.has("[tray] the panel could not be made (no web view): the system's menu is used\n"));
    EXPECT_FALSE(done.tray_panel_made);
    auto tray = app->tray()->spec();
    ASSERT_TRUE(tray.menu);
    EXPECT_EQ(tray.menu->front().id, "dictation.quit");

    rec.calls.clear();
    click(MouseButton::Left, ButtonState::Down);
    click(MouseButton::Right, ButtonState::Up);
    click(MouseButton::Middle, ButtonState::Up);
    // Presses, and releases of the right or middle button, do nothing when the tray uses the
    // native menu.
    EXPECT_THAT(rec.calls, IsEmpty());
    click(MouseButton::Left, ButtonState::Up);
    // A left release opens the general settings section.
    EXPECT_THAT(rec.calls, ElementsAre("settings general"));
}

TEST_F(SetupTest, WithAPanelEveryButtonReleaseOpensItAtTheIconAndPressesDoNothing) {
    setup_app(*app, false, true, rec.parts());
    rec.calls.clear();
    for (auto button : {MouseButton::Left, MouseButton::Right, MouseButton::Middle}) {
        // Presses at x = 1 must not open the panel.
        click(button, ButtonState::Down, 1);
    }
    EXPECT_THAT(rec.calls, IsEmpty());
    click(MouseButton::Left, ButtonState::Up, 100);
    click(MouseButton::Right, ButtonState::Up, 200);
    click(MouseButton::Middle, ButtonState::Up, 300);
    // Each release opens the panel at that click's icon x, so the three distinct positions show
    // that the rectangle is passed through.
    EXPECT_THAT(rec.calls, ElementsAre("tray panel at 100", "tray panel at 200", "tray panel at 300"));
}

TEST_F(SetupTest, ATrayThatCannotBeMadeIsLoggedAndSetUpGoesOn) {
    struct Case {
        bool menu_fails;
        bool has_image;
        const char* line;
    };
    // Each case breaks the tray in a different way: a menu error, or no icon image.
    for (const auto& c : {Case{true, true, "[app] the tray could not be created: menu refused\n"},
                          Case{false, false, "[app] the tray could not be created: the tray needs the window icon\n"}}) {
        // Runs SetUp again so that each case starts from a freshly built app with no tray.
        SetUp();
        Recorder r;
        r.menu_fails = c.menu_fails;
        r.has_image = c.has_image;
        setup_app(*app, false, true, r.parts());
        EXPECT_TRUE(log.has(c.line)) << c.line;
        EXPECT_FALSE(app->tray()) << c.line;
        // Setup goes on past the missing tray and still reaches the hotkeys step.
        EXPECT_EQ(r.calls.back(), "hotkeys hotkeys.json") << c.line;
    }
}

TEST_F(SetupTest, TheMenuActsOnItsOwnIdsOnly) {
    setup_app(*app, false, true, rec.parts());
    struct Case {
        const char* id;
        std::optional<std::string> call;
    };
    // Ids must match exactly and are case-sensitive. The status and net ids, an upper-case id and
    // an empty id do nothing.
    const Case cases[] = {
        {"dictation.quit", "quit"},
        {"dictation.signin", "sign in"},
        {"dictation.dictate", "hands-free"},
        {"dictation.settings", "settings general"},
        {"dictation.paste-last", "paste last"},
        {"dictation.send-saved", "send saved"},
        {"dictation.status", std::nullopt},
        {"dictation.net", std::nullopt},
        {"DICTATION.QUIT", std::nullopt},
        {"", std::nullopt},
    };
    // Takes the handler once from the tray spec; each case then calls it directly.
    auto on_menu = app->tray()->spec().on_menu;
    for (const auto& c : cases) {
        rec.calls.clear();
        on_menu(*app, c.id);
        if (c.call) {
            EXPECT_THAT(rec.calls, ElementsAre(*c.call)) << c.id;
        } else {
            EXPECT_THAT(rec.calls, IsEmpty()) << c.id;
        }
    }
}

TEST_F(SetupTest, SetupKeepsTheHandlersPartsAliveAfterItReturns) {
    {
        auto parts = rec.parts();
        // The parts object is destroyed when this block ends, before the handler is used.
        setup_app(*app, false, true, parts);
    }
    rec.calls.clear();
    app->tray()->spec().on_menu(*app, "dictation.dictate");
    // The menu handler still reaches the recorder, so setup keeps its own copies of the handlers.
    EXPECT_THAT(rec.calls, ElementsAre("hands-free"));
}

using SetupDeathTest = SetupTest;

TEST_F(SetupDeathTest, AThreadThatCannotStartEndsTheProgram) {
    // The threadsafe style re-runs the test binary for each death test rather than forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A network watcher that cannot start ends the program with "failed to spawn thread".
    EXPECT_DEATH(
        {
            auto parts = rec.parts();
            parts.start_network_watcher = []() -> Result<void> { return fail("EAGAIN"); };
            setup_app(*app, false, true, parts);
        },
        "failed to spawn thread");
    // Hotkeys that cannot start end the program in the same way.
    EXPECT_DEATH(
        {
            auto parts = rec.parts();
            parts.start_hotkeys = [](platform::AppHandle&, std::optional<std::filesystem::path>) -> Result<void> {
                return fail("EAGAIN");
            };
            setup_app(*app, false, true, parts);
        },
        "failed to spawn thread");
}

}  // namespace
}  // namespace vexo
