/*
 * Checks the simulated application shell. A SimShell hands out builders; each build records the
 * order of the builder calls, runs the setup callback and yields an app. The app's simulated side,
 * reached through last_app(), lets tests press shortcuts, switch toasts off and inspect windows.
 * run() blocks while it serves the main loop, and work posted from another thread executes where
 * on_main_thread() is true. The tests also cover the permission check on command calls, shortcut
 * parsing, windows by label and deep links from a second launch.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/sim/sim_shell.hpp"

namespace vexo::platform::sim {
namespace {

TEST(SimShell, BuilderRecordsTheAssemblyOrderAndRunsSetupInBuild) {
    SimShell shell;
    auto b = shell.builder();
    bool set_up = false;
    // Each builder call adds its name to the build record, in call order.
    b->single_instance([](AppHandle&, std::vector<std::string>, std::string) {});
    b->command_handler([](AppHandle&, CommandCall, CommandReply) {});
    b->autostart({"--autostart"});
    b->setup([&](AppHandle&) { set_up = true; });
    ShellConfig config;
    config.identifier = "ai.test";
    // build() calls the setup callback before it returns, so set_up is already true.
    auto app = b->build(config);
    ASSERT_TRUE(app);
    EXPECT_TRUE(set_up);
    auto record = shell.last_build();
    EXPECT_EQ(record.steps, (std::vector<std::string>{"single_instance", "command_handler", "autostart", "setup"}));
    EXPECT_EQ(record.autostart_args, std::vector<std::string>{"--autostart"});

    // Every later build fails with this message instead of producing an app.
    shell.fail_builds("no web view");
    auto failed = shell.builder()->build(config);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no web view");
}

TEST(SimShell, PostedWorkRunsOnTheLoopThreadAndExitEndsTheLoop) {
    SimShell shell;
    auto app = shell.builder()->build({}).value();
    std::thread worker([&] {
        EXPECT_FALSE(app->on_main_thread());
        // run_on_main blocks the worker until the main loop has run the lambda, then hands back
        // the lambda's value.
        int answer = app->run_on_main([&] { return app->on_main_thread() ? 42 : -1; });
        EXPECT_EQ(answer, 42);
        app->request_exit(7);
    });
    // run() holds the test thread in the loop until request_exit, then returns the exit code
    // passed to it.
    EXPECT_EQ(app->run(), 7);
    worker.join();
}

TEST(SimShell, CommandCallsPassThePermissionCheck) {
    SimShell shell;
    auto b = shell.builder();
    b->command_handler([](AppHandle&, CommandCall call, CommandReply reply) { reply(Json(call.window_label)); });
    ShellConfig config;
    // Returning no message allows the call. A message refuses it, and the caller receives that
    // message as the error instead of the handler's reply.
    config.refuse_call = [](const CommandCall& call) -> std::optional<std::string> {
        if (call.window_label == "settings") return std::nullopt;
        return call.name + " not allowed";
    };
    (void)b->build(config);
    auto app = shell.last_app();
    std::optional<Result<Json>> a, b2;
    // The sim answers invoke before invoke returns, so both results are set by the time the
    // asserts run.
    app->invoke({"settings_state", Json::object(), "settings", true}, [&](Result<Json> r) { a = r; });
    app->invoke({"settings_state", Json::object(), "dictation", true}, [&](Result<Json> r) { b2 = r; });
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(a->value(), "settings");
    ASSERT_TRUE(b2 && !*b2);
    EXPECT_EQ(b2->error(), "settings_state not allowed");
}

TEST(SimShell, ShortcutsParseRegisterAndReportPressAndRelease) {
    SimShell shell;
    auto app = shell.builder()->build({}).value();
    struct Case {
        const char* text;
        std::optional<Shortcut> want;
    };
    // Modifier names match without regard to case, letters become KeyV-style codes and digits
    // become DigitN. An empty key, an unknown modifier or F25 makes parsing fail.
    const Case cases[] = {
        {"Ctrl+Alt+Space", Shortcut{ShortcutCtrl | ShortcutAlt, "Space"}},
        {"shift+v", Shortcut{ShortcutShift, "KeyV"}},
        {"Super+F5", Shortcut{ShortcutSuper, "F5"}},
        {"Ctrl+7", Shortcut{ShortcutCtrl, "Digit7"}},
        {"Ctrl+", std::nullopt},
        {"Hyper+A", std::nullopt},
        {"Ctrl+F25", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = app->parse_shortcut(c.text);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
        }
    }
    auto sim = shell.last_app();
    std::vector<ShortcutState> seen;
    auto s = app->parse_shortcut("Ctrl+Shift+V").value();
    ASSERT_TRUE(app->register_shortcut(s, [&](AppHandle&, const Shortcut&, ShortcutState st) { seen.push_back(st); }));
    // A shortcut that is already registered cannot be registered a second time.
    EXPECT_FALSE(app->register_shortcut(s, nullptr));
    // press_shortcut plays a press or a release as if the user made it, and the registered
    // callback receives that state.
    sim->press_shortcut(s, ShortcutState::Pressed);
    sim->press_shortcut(s, ShortcutState::Released);
    EXPECT_EQ(seen, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));
    ASSERT_TRUE(app->unregister_shortcut(s));
    // After unregistering, a press reaches no callback, so seen keeps its two entries.
    sim->press_shortcut(s, ShortcutState::Pressed);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SimShell, ToastFallsBackToThePlainNotification) {
    SimShell shell;
    auto app = shell.builder()->build({}).value();
    auto sim = shell.last_app();
    // While toasts are available, the notification goes out as a toast.
    EXPECT_TRUE(notify_with_button(*app, {"id", "T", "B", "Open", nullptr}));
    EXPECT_EQ(sim->toasts().size(), 1u);
    sim->set_toasts_available(false);
    // With toasts off the call still succeeds, but it falls back to a plain notification whose
    // first member is the title.
    EXPECT_TRUE(notify_with_button(*app, {"id", "T2", "B2", "Open", nullptr}));
    ASSERT_EQ(sim->notifications().size(), 1u);
    EXPECT_EQ(sim->notifications()[0].first, "T2");
}

TEST(SimShell, WindowsByLabelAreCentredAndRecordWhatTheyAreSent) {
    SimShell shell;
    auto app = shell.builder()->build({}).value();
    WindowSpec spec;
    spec.label = "settings";
    spec.inner_size = {800, 600};
    auto w = app->create_window(spec);
    ASSERT_TRUE(w);
    // A second window whose label is already in use is refused.
    EXPECT_FALSE(app->create_window(spec));
    // For an 800 by 600 inner size, the sim places the window at 560, 220.
    EXPECT_EQ((*w)->inner_position().value(), (Point{560, 220}));
    ASSERT_TRUE(app->window("settings")->eval("a()"));
    ASSERT_TRUE(app->window("settings")->eval("b()"));
    // emit_all reaches the open window, so it records exactly one event.
    ASSERT_TRUE(app->emit_all("tray:state", Json::object()));
    auto sim = std::static_pointer_cast<SimWindow>(*w);
    EXPECT_EQ(sim->scripts(), (std::vector<std::string>{"a()", "b()"}));
    EXPECT_EQ(sim->events().size(), 1u);
    // Closing removes the label from lookup, and afterwards the closed window refuses to show.
    ASSERT_TRUE((*w)->close());
    EXPECT_EQ(app->window("settings"), nullptr);
    EXPECT_FALSE((*w)->show());
}

TEST(SimShell, SecondLaunchLinkRaisesTheLinkEvent) {
    SimShell shell;
    ShellConfig config;
    config.deep_link_schemes = {"vexo-dictation"};
    auto app = shell.builder()->build(config).value();
    std::vector<std::string> payloads;
    app->on_open_url([&](AppHandle&, const std::string& payload) { payloads.push_back(payload); });
    // The scheme matches regardless of case, and the link must be the only argument after the
    // first. The payload passed on is a JSON array holding the link as given.
    EXPECT_TRUE(app->deliver_link_args({"exe", "VEXO-DICTATION://auth/callback?code=1"}));
    EXPECT_FALSE(app->deliver_link_args({"exe", "vexo-dictation://settings", "--autostart"}));  // not alone
    EXPECT_FALSE(app->deliver_link_args({"exe", "https://www.vexo.test/"}));                    // not our scheme
    EXPECT_FALSE(app->deliver_link_args({"exe", "vexo-dictation://a b"}));                      // not a URL
    // A lone percent sign is not a valid escape, so this link is refused just like the one with a
    // space.
    EXPECT_FALSE(app->deliver_link_args({"exe", "vexo-dictation://%"}));
    EXPECT_FALSE(app->deliver_link_args({"exe"}));
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0], "[\"VEXO-DICTATION://auth/callback?code=1\"]");
}

}  // namespace
}  // namespace vexo::platform::sim
