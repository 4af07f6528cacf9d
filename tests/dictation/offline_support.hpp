#pragma once
// Shared by the offline-queue tests: small clips, a fixed key, and an upload that answers from a
// queue instead of the network and records what it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "dictation/offline.hpp"
#include "dictation/ports.hpp"
#include "dictation/upload.hpp"

namespace vexo::testing {

inline HistoryKey key_of(std::uint8_t fill) {
    HistoryKey key;
    key.fill(fill);
    return key;
}

// A short clip whose samples all carry the marker, so clips can be told apart.
inline std::vector<std::uint8_t> clip_audio(std::int16_t marker) {
    std::vector<std::int16_t> samples(160, marker);
    return wav_bytes(samples);
}

inline UploadOutcome words(std::string text) { return UploadText{std::move(text), "model-x"}; }

class FakeUpload {
public:
    struct Call {
        std::vector<std::uint8_t> wav;
        std::string feature;
        std::uint64_t duration_ms = 0;
    };

    // Answers in order; "default words" once they run out.
    void answer(std::vector<UploadOutcome> outcomes) {
        std::lock_guard lock(mutex_);
        answers_.assign(outcomes.begin(), outcomes.end());
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    ClipUpload port() {
        return [this](std::vector<std::uint8_t> wav, std::string, std::string feature, std::uint64_t duration) {
            return upload(this, std::move(wav), std::move(feature), duration);
        };
    }

private:
    static Task<UploadOutcome> upload(FakeUpload* self, std::vector<std::uint8_t> wav, std::string feature,
                                      std::uint64_t duration) {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back({std::move(wav), std::move(feature), duration});
        UploadOutcome answer = words("default words");
        if (!self->answers_.empty()) {
            answer = self->answers_.front();
            self->answers_.pop_front();
        }
        co_return answer;
    }

    std::mutex mutex_;
    std::deque<UploadOutcome> answers_;
    std::vector<Call> calls_;
};

// A clock for the watcher: each wait is recorded and lasts until the test moves time on (or the
// watcher's wake-up ends it).
class FakeClock {
public:
    Task<void> sleep(std::chrono::seconds delay) {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(delay);
        }
        changed_.notify_all();
        co_await passed_.wait();
    }
    void pass() { passed_.wake(); }
    // Waits until the watcher has begun its n-th wait; the delays asked for so far.
    std::vector<std::chrono::seconds> waits(std::size_t n) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_.size() >= n; }));
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::seconds> waits_;
    WakeUp passed_;
};

}  // namespace vexo::testing
