/*
 * Checks that Account::create refuses a set of ports with any left empty and names each missing
 * one in its error, and that the follow-ups handed in through the task context never keep the
 * account alive. all_ports supplies a full set of do-nothing ports, and each case then removes the
 * ones it wants missing.
 */
#include "account/account.hpp"

#include <gtest/gtest.h>

#include "shared/follow_ups.hpp"

using namespace vexo;

namespace {

// Every port is joined to a no-op, so a case only has to null out the ones it wants missing and
// anything else it reports points at the wrong port.
AccountPorts all_ports() {
    AccountPorts p;
    p.show_note = [](const std::string&, bool) {};
    p.replace_parked_session = [](std::string) {};
    p.forget_parked_session = [] {};
    p.apply_hotkeys = [] {};
    p.warm_live_session = [](const std::string&) {};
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
             // Both parked-session ports are left out at once, so the expected error lists the two
             // names, separated by ", ", in this order.
             p.replace_parked_session = nullptr;
             p.forget_parked_session = nullptr;
         },
         "the account side's ports are not all joined: replace_parked_session, forget_parked_session"},
        {"no hotkeys", [](AccountPorts& p) { p.apply_hotkeys = nullptr; },
         "the account side's ports are not all joined: apply_hotkeys"},
        {"no live warming", [](AccountPorts& p) { p.warm_live_session = nullptr; },
         "the account side's ports are not all joined: warm_live_session"},
    };
    for (const auto& c : cases) {
        AccountPorts ports = all_ports();
        c.leave_out(ports);
        auto made = Account::create({.context = {}, .ports = std::move(ports)});
        if (!c.error) {
            EXPECT_TRUE(made) << c.name;
            continue;
        }
        // ASSERT returns from the test when an object was made, so error() is only ever read on a
        // refusal.
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error(), c.error) << c.name;
    }
}

// The follow-ups reach the object only while it lives: they never keep it alive, and a sign-in
// or a configuration refresh asked for afterwards reaches nothing.
TEST(AccountObject, FollowUpsOutliveTheObjectHarmlessly) {
    int forgotten = 0;
    AccountPorts ports = all_ports();
    ports.forget_parked_session = [&] { ++forgotten; };
    auto follow_ups = std::make_shared<FollowUps>();
    TaskContext context;
    context.follow_ups = follow_ups;
    auto account = Account::create({.context = std::move(context), .ports = std::move(ports)}).value();
    // The weak pointer watches the account without owning it, so it expires on reset only if the
    // follow-ups hold no strong reference.
    std::weak_ptr<Account> gone = account;
    account.reset();
    EXPECT_TRUE(gone.expired()) << "the follow-ups keep the account alive";

    // With the account gone these requests must reach nothing; forgotten staying 0 shows that
    // forget_parked_session was never called.
    follow_ups->start_sign_in();
    follow_ups->refresh_assist_config();
    EXPECT_EQ(forgotten, 0);
}

}  // namespace
