#pragma once
// The account side running against the stand-in service: a simulated application assembled the
// program's way (links, notifications), the background-task context pointing at the service, and
// the follow-ups of other parts recorded in a call log.
#include <memory>
#include <string>

#include "account/analytics.hpp"
#include "account/assist_config.hpp"
#include "account/session_tokens.hpp"
#include "account/sign_in.hpp"
#include "app/startup.hpp"
#include "devservice/assist_routes.hpp"
#include "shared/hooks.hpp"
#include "shared/org_config.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/call_log.hpp"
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
        auto parts = default_shell_parts();
        parts.setup_app = [](platform::AppHandle& a, bool, bool) {
            a.on_open_url([](platform::AppHandle& on, const std::string& payload) { on_deep_link(on, payload); });
        };
        assemble_shell(*builder, std::move(parts), false, false);
        platform::ShellConfig config;
        config.deep_link_schemes = {"vexo-dictation"};
        ASSERT_TRUE(builder->build(config));
        app = shell.last_app();
        hooks::install([this](hooks::FollowUpPorts& h) {
            h.reload_settings_page = [this] { calls.add("reload"); };
            h.warm_live_if_active = [this](const std::string&) { calls.add("warm"); };
            h.refresh_tray_and_pill = [this] { calls.add("tray"); };
            h.open_settings = [this](const std::string& section) { calls.add("settings:" + section); };
        });
        reset_task_context_for_tests();
        ASSERT_TRUE(set_task_context({app.get(), origin(), &runtime}));
        analytics::clear_analytics_for_tests();
        pending_sign_in().clear();
        clear_assist_config();
    }
    void TearDown() override {
        // Background tasks the test did not wait for (a refresh, a flush) end here, before the
        // call log they report to goes away.
        runtime.stop();
        reset_task_context_for_tests();
        pending_sign_in().clear();
        analytics::clear_analytics_for_tests();
        AuthServiceTest::TearDown();
    }

    void sign_in_directly() {
        ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600), std::string("rt")));
    }
    TaskContext context() { return *app_for_task(); }

    std::shared_ptr<platform::sim::SimApp> app;
    std::shared_ptr<devservice::AssistRoutes> assist;
    testsupport::CallLog calls;
};

}  // namespace vexo::test
