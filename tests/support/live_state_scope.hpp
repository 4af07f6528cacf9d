#pragma once
// The live session's process-wide state, empty at the start and the end of a scope: no parked
// socket or hook of one test reaches the next.
#include "dictation/live_session.hpp"

namespace vexo::testsupport {

struct LiveStateScope {
    LiveStateScope() { reset_live_state_for_tests(); }
    ~LiveStateScope() {
        reset_live_state_for_tests();
        set_live_hooks({});
    }
    LiveStateScope(const LiveStateScope&) = delete;
    LiveStateScope& operator=(const LiveStateScope&) = delete;
};

}  // namespace vexo::testsupport
