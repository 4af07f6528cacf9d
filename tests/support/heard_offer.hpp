#pragma once
// An offer's watcher for the clipboard tests: hears what becomes of an offer, answering reads (or
// refusing them, as a watcher whose words are no longer offered does).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/clipboard.hpp"

namespace vexo::testsupport {

class HeardOffer : public platform::OfferWatcher {
public:
    explicit HeardOffer(bool answers = true) : answers_(answers) {}
    bool words_asked(std::uintptr_t reader) override {
        std::lock_guard guard(lock_);
        readers_.push_back(reader);
        return answers_;
    }
    void offer_asked(std::uintptr_t reader) override {
        std::lock_guard guard(lock_);
        asked_.push_back(reader);
    }
    void offer_taken() override {
        std::lock_guard guard(lock_);
        taken_ = true;
        taken_cv_.notify_all();
    }
    std::vector<std::uintptr_t> readers() {
        std::lock_guard guard(lock_);
        return readers_;
    }
    std::vector<std::uintptr_t> asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }
    bool wait_taken() {
        std::unique_lock guard(lock_);
        return taken_cv_.wait_for(guard, std::chrono::seconds(30), [&] { return taken_; });
    }
    bool taken() {
        std::lock_guard guard(lock_);
        return taken_;
    }

private:
    const bool answers_;
    std::mutex lock_;
    std::condition_variable taken_cv_;
    std::vector<std::uintptr_t> readers_, asked_;
    bool taken_ = false;
};

}  // namespace vexo::testsupport
