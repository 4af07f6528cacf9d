#pragma once
// A test fixture with the stand-in service running in process on an ephemeral loopback port.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "devservice/devservice.hpp"

namespace vexo::testing {

class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto port = service.start();
        ASSERT_TRUE(port.has_value()) << port.error();
    }

    std::string url(std::string_view path) const { return service.base_url() + std::string(path); }

    devservice::DevService service;
};

}  // namespace vexo::testing
