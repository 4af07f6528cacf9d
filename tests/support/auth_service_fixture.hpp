#pragma once
// A signed-out session (simulated credential store, temporary local app folder, control plane
// named) beside the stand-in service with its sign-in routes, and a runtime to run tasks on.
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "devservice/auth_routes.hpp"
#include "devservice/devservice.hpp"
#include "shared/follow_ups.hpp"
#include "support/session_fixture.hpp"

namespace vexo::testsupport {

class AuthServiceTest : public SessionTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string origin() const { return service.base_url(); }
    template <typename T>
    T run(Task<T> task) {
        return runtime.block_on(std::move(task));
    }
    // Lines logged since SetUp, each without its line end.
    std::vector<std::string> log_lines() const;

    // The follow-ups the test's objects are made with.
    std::shared_ptr<FollowUps> follow_ups = std::make_shared<FollowUps>();
    devservice::DevService service;
    std::shared_ptr<devservice::AuthRoutes> auth;
    Runtime runtime{3, 1};

private:
    struct Log;
    std::shared_ptr<Log> log_;
};

}  // namespace vexo::testsupport
