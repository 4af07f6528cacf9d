#pragma once
// Captures the program's log lines (each with its line end) for the life of the object.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace vexo::testsupport {

class LogCapture {
public:
    LogCapture() {
        set_log_sink([this](std::string_view line) {
            {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(line);
                times_.push_back(std::chrono::steady_clock::now());
            }
            logged_.notify_all();
        });
    }
    ~LogCapture() { set_log_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // A line exactly like this one (line end included) was logged.
    bool has(std::string_view line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    // Waits until this exact line (line end included) was logged `count` times; false on timeout.
    bool wait_for(std::string_view line, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= count;
        });
    }
    // Some line contains this text.
    bool mentions(std::string_view part) const {
        std::lock_guard lock(mutex_);
        return mentioned(part);
    }
    // Waits until some line contains this text; false on timeout.
    bool wait_for_mention(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, timeout, [&] { return mentioned(part); });
    }

    // When the first line that contains this text was logged.
    std::optional<std::chrono::steady_clock::time_point> when_mentioned(std::string_view part) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(part) != std::string::npos) return times_[i];
        return std::nullopt;
    }

private:
    bool mentioned(std::string_view part) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<std::string> lines_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace vexo::testsupport
