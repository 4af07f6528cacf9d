#include <gtest/gtest.h>

#include "platform/secrets.hpp"

namespace vexo::platform {
namespace {

using namespace std::chrono_literals;

// A keyring that could not be reached is not asked again for a while, then is asked again.
TEST(StoreAbsence, RemembersAFailedConnectionForAWhile) {
    const auto t0 = StoreAbsence::Clock::time_point(1000s);
    struct Case {
        const char* what;
        StoreAbsence::Clock::duration later;
        bool reached_since;
        bool asked;  // whether the store is asked at t0 + later
    } cases[] = {
        {"at once", 0s, false, false},
        {"just inside the while", StoreAbsence::absent_for - 1ms, false, false},
        {"when the while is over", StoreAbsence::absent_for, false, true},
        {"reached since", 1s, true, true},
        {"a clock that went back", -1s, false, true},
    };
    for (const auto& c : cases) {
        StoreAbsence absence;
        EXPECT_FALSE(absence.absent(t0)) << "nothing failed yet";
        absence.failed(t0, "the Secret Service could not be reached: no owner");
        if (c.reached_since) absence.reached();
        auto answer = absence.absent(t0 + c.later);
        EXPECT_EQ(!answer.has_value(), c.asked) << c.what;
        if (answer) {
            EXPECT_EQ(*answer, "the Secret Service could not be reached: no owner") << c.what;
        }
    }
}

}  // namespace
}  // namespace vexo::platform
