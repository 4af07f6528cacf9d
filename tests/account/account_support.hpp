#pragma once
// Small helpers shared by the account tests: a scratch folder, a log capture and a random source
// that can be told to fail.
#include "support/log_capture.hpp"
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/log.hpp"

namespace vexo::test {

using vexo::testsupport::LogCapture;

class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("vexo-account-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};


class FailingRandom final : public RandomSource {
public:
    Result<void> fill(std::span<std::uint8_t>) override { return fail("no randomness today"); }
};

// Installs a failing random source for the scope.
struct RandomFails {
    FailingRandom source;
    RandomFails() { set_random_source(&source); }
    ~RandomFails() { set_random_source(nullptr); }
};

}  // namespace vexo::test
