#include "support/auth_service_fixture.hpp"

#include <mutex>

#include "base/log.hpp"
#include "shared/follow_ups.hpp"

namespace vexo::testsupport {

struct AuthServiceTest::Log {
    std::mutex mutex;
    std::vector<std::string> lines;
};

void AuthServiceTest::SetUp() {
    auto port = service.start();
    ASSERT_TRUE(port.has_value()) << port.error();
    auth = devservice::AuthRoutes::install(service);
    log_ = std::make_shared<Log>();
    set_log_sink([log = log_](std::string_view line) {
        std::lock_guard guard(log->mutex);
        std::string text(line);
        // Only one trailing newline is dropped, so the entries of log_lines() carry no line end.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        log->lines.push_back(std::move(text));
    });
}

void AuthServiceTest::TearDown() {
    set_log_sink(nullptr);
    // No follow-up reaches the test's objects from here on.
    follow_ups->install([](FollowUpPorts& h) { h = {}; });
    service.stop();
}

std::vector<std::string> AuthServiceTest::log_lines() const {
    std::lock_guard guard(log_->mutex);
    return log_->lines;
}

}  // namespace vexo::testsupport
