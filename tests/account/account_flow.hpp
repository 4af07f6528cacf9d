#pragma once
// The account side running against the stand-in service: a simulated application assembled the
// program's way (links, notifications), an account object whose background work points at the
// service and whose ports reach the real dictation pipeline, and the follow-ups of other parts
// recorded in a call log.
#include <memory>
#include <string>

#include "account/account.hpp"
#include "account/analytics.hpp"
#include "account/assist_config.hpp"
#include "account/session_tokens.hpp"
#include "account/sign_in.hpp"
#include "app/program.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "dictation/dictation.hpp"
#include "devservice/assist_routes.hpp"
#include "shared/follow_ups.hpp"
#include "shared/org_config.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/call_log.hpp"
#include "support/live_ports.hpp"
#include "support/tokens.hpp"

namespace vexo::test {

class AccountFlowTest : public testsupport::AuthServiceTest {
protected:
    void SetUp() override {
        AuthServiceTest::SetUp();
        assist = devservice::AssistRoutes::install(service);
        auto& shell = testsupport::sim_platform().shell;
        auto builder = shell.builder();
        // The program's assembly, with only set-up's link step: the rest of set-up starts the whole
        // program, which these tests do not want.
        auto parts = program_shell_ports(ProgramRouter::create().value(), follow_ups);
        parts.setup_app = [this](platform::AppHandle& a, bool, bool) {
            a.on_open_url([this](platform::AppHandle& on, const std::string& payload) { account->on_deep_link(on, payload); });
        };
        assemble_shell(*builder, std::move(parts), false, false);
        platform::ShellConfig config;
        config.deep_link_schemes = {"vexo-dictation"};
        ASSERT_TRUE(builder->build(config));
        app = shell.last_app();
        auto made = Account::create({.context = {.app = app.get(),
                                                 .api_origin = origin(),
                                                 .runtime = &runtime,
                                                 .system = &testsupport::sim_platform().system,
                                                 .follow_ups = follow_ups},
                                     .ports = ports_to_dictation(),
                                     .analytics = queue});
        ASSERT_TRUE(made) << made.error();
        account = std::move(*made);
        follow_ups->install([this](FollowUpPorts& h) {
            h.reload_settings_page = [this] { calls.add("reload"); };
            h.refresh_tray_and_pill = [this] { calls.add("tray"); };
            h.open_settings = [this](const std::string& section) { calls.add("settings:" + section); };
        });
        clear_assist_config();
    }
    void TearDown() override {
        // Background tasks the test did not wait for (a refresh, a flush) end here, before the
        // call log they report to goes away.
        runtime.stop();
        account.reset();
        pipeline.reset();
        AuthServiceTest::TearDown();
    }

    // The account's ports onto the pipeline, as the program joins them; the warmed live session is
    // recorded in the call log instead.
    AccountPorts ports_to_dictation() {
        AccountPorts ports = account_ports_to_dictation(pipeline);
        ports.warm_live_session = [this](const std::string&) { calls.add("warm"); };
        return ports;
    }
    void sign_in_directly() {
        ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600), std::string("rt")));
    }
    std::shared_ptr<platform::sim::SimApp> app;
    // The pipeline the account's ports reach; its live sessions open with a fixed token and the
    // program's language.
    // The hotkey engine the pipeline reaches; none is put in unless a test starts one.
    std::shared_ptr<hotkeys::HotkeysSlot> hotkey_slot = std::make_shared<hotkeys::HotkeysSlot>();
    std::shared_ptr<Dictation> pipeline = [this] {
        DictationPorts ports;
        ports.live = LiveSessions::create(testsupport::live_ports("tok"));
        ports.hotkeys = hotkey_slot;
        return Dictation::create(std::move(ports));
    }();
    // The account's analytics queue, kept here so a test may go on after the account is gone.
    std::shared_ptr<analytics::Analytics> queue = analytics::Analytics::create();
    std::shared_ptr<Account> account;
    std::shared_ptr<devservice::AssistRoutes> assist;
    testsupport::CallLog calls;
};

}  // namespace vexo::test
