/*
 * Empties the shared simulated credential store and the lock-assist slot around each test, then
 * names the test control plane.
 */
#include "support/session_fixture.hpp"

namespace vexo::testsupport {

namespace {
void clean_process_state() {
    sim_platform().secrets.reset();
    lock_assist_config().slot = {};
}
}  // namespace

SessionTest::SessionTest() {
    clean_process_state();
    name_control_plane(*parse_url(test_control_plane));
}

SessionTest::~SessionTest() { clean_process_state(); }

}  // namespace vexo::testsupport
