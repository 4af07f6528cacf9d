#include "account/account.hpp"

#include <gtest/gtest.h>

#include "shared/follow_ups.hpp"
#include "shared/page_command.hpp"

using namespace vexo;

namespace {

AccountPorts all_ports() {
    AccountPorts p;
    p.show_note = [](const std::string&, bool) {};
    p.replace_parked_session = [](std::string) {};
    p.forget_parked_session = [] {};
    p.apply_hotkeys = [] {};
    return p;
}

TEST(AccountObject, RefusesPortsLeftUnjoinedNamingThem) {
    struct Case {
        const char* name;
        void (*leave_out)(AccountPorts&);
        const char* error;  // none: made
    } cases[] = {
        {"all joined", [](AccountPorts&) {}, nullptr},
        {"no note", [](AccountPorts& p) { p.show_note = nullptr; },
         "the account side's ports are not all joined: show_note"},
        {"no parked session", [](AccountPorts& p) {
             p.replace_parked_session = nullptr;
             p.forget_parked_session = nullptr;
         },
         "the account side's ports are not all joined: replace_parked_session, forget_parked_session"},
        {"no hotkeys", [](AccountPorts& p) { p.apply_hotkeys = nullptr; },
         "the account side's ports are not all joined: apply_hotkeys"},
    };
    for (const auto& c : cases) {
        AccountPorts ports = all_ports();
        c.leave_out(ports);
        auto made = Account::create({.context = {}, .ports = std::move(ports)});
        if (!c.error) {
            EXPECT_TRUE(made) << c.name;
            continue;
        }
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error(), c.error) << c.name;
    }
}

// The follow-ups reach the object only while it lives: a sign-out asked for afterwards says
// nothing can sign out instead of reaching an object that is gone.
TEST(AccountObject, FollowUpsOutliveTheObjectHarmlessly) {
    int forgotten = 0;
    AccountPorts ports = all_ports();
    ports.forget_parked_session = [&] { ++forgotten; };
    auto follow_ups = std::make_shared<FollowUps>();
    TaskContext context;
    context.follow_ups = follow_ups;
    auto account = Account::create({.context = std::move(context), .ports = std::move(ports)}).value();
    account->install_follow_ups();
    account.reset();

    auto after = follow_ups->sign_out();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), not_available_text);
    EXPECT_EQ(forgotten, 0);
}

}  // namespace
