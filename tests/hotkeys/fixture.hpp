/*
 * Builds a Hotkeys service for each test over the simulated keyboard, FakeShell and
 * RecordingDictationPort, taking its ports and timings from the public fields at the moment make()
 * runs, so a test sets those fields first. SetUp makes a fresh folder for hotkeys.json and routes
 * every log line into a locked list. TearDown ends the service before it unhooks the log and
 * deletes the folder, so lines logged while the service shuts down are still captured.
 */
#pragma once
// A hotkey service over the simulated keyboard, a fake window shell and the recording dictation
// stand-in, with hotkeys.json in a fresh folder and the log captured.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "fake_shell.hpp"
#include "hotkeys/recording_port.hpp"
#include "hotkeys/service.hpp"
#include "platform/sim/input_sim.hpp"
#include "support/wait.hpp"

namespace vexo::hotkeys::testing {

// The refusal text of a command's answer; "<accepted>" when it was not refused.
inline std::string refusal(const Result<Json>& answer) { return answer ? "<accepted>" : answer.error(); }

class HotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random_device draws name the folder, so each test starts without another test's
        // hotkeys.json.
        dir_ = std::filesystem::temp_directory_path() / ("vexo-hotkeys-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
        set_log_sink([this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            logs_.emplace_back(line);
        });
    }
    void TearDown() override {
        hk_.reset();
        set_log_sink(nullptr);
        std::error_code ec;
        // The error_code overload leaves a folder that cannot be removed behind instead of
        // throwing in TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    Hotkeys& make() {
        // The previous service is destroyed before the next is built, so two never hold the same
        // shell and input at once.
        hk_.reset();
        HotkeysPorts deps;
        deps.input = &input;
        deps.shell = &shell;
        deps.dictation = &port;
        deps.org = [this] {
            std::lock_guard lock(org_mutex_);
            return org;
        };
        deps.record_timeout = record_timeout;
        deps.record_timer = record_timer;
        deps.release_guard_period = release_guard_period;
        hk_ = std::make_unique<Hotkeys>(deps);
        return *hk_;
    }
    Hotkeys& start() {
        make().start(json_path());
        return *hk_;
    }
    std::filesystem::path json_path() const { return dir_ / "hotkeys.json"; }
    void write_json(std::string_view text) { ASSERT_TRUE(write_whole(json_path(), text)); }
    std::string read_json() { return read_whole(json_path()).value_or("<missing>"); }

    std::vector<std::string> logs() {
        std::lock_guard lock(log_mutex_);
        return logs_;
    }
    // Sink lines arrive with their newline, so the match is against the line plus "\n"; a part of
    // a line does not count.
    bool logged(std::string_view line) {
        for (const std::string& l : logs())
            if (l == std::string(line) + "\n") return true;
        return false;
    }
    void clear_logs() {
        std::lock_guard lock(log_mutex_);
        logs_.clear();
    }

    std::optional<Binding> dictate_binding() {
        auto state = hk_->state_copy();
        if (!state) return std::nullopt;
        for (const Binding& b : state->bindings)
            if (b.feature == HotkeyFeature::Dictate) return b;
        return std::nullopt;
    }

    platform::sim::SimInput input;
    FakeShell shell{input};
    RecordingDictationPort port;
    OrgHotkeySettings org;
    std::chrono::milliseconds record_timeout{15000};
    std::function<void(std::chrono::milliseconds, std::function<void()>)> record_timer;
    std::chrono::milliseconds release_guard_period{100};
    std::unique_ptr<Hotkeys> hk_;

private:
    std::filesystem::path dir_;
    std::mutex org_mutex_;
    std::mutex log_mutex_;
    std::vector<std::string> logs_;
};

}  // namespace vexo::hotkeys::testing
