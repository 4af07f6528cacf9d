#pragma once
// A stand-in for the dictation pipeline: records every call as a line ("start_dictation true"),
// keeps the recording flag as a real pipeline would (set by a start, cleared by a stop), and lets
// a test wait for calls.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hotkeys/ports.hpp"

namespace vexo::hotkeys {

class RecordingDictationPort final : public DictationPort {
public:
    bool recording() override { return recording_.load(); }
    bool take_notice_shown() override { return notice_shown_.exchange(false); }
    void hide_pill() override { note("hide_pill"); }
    void start_dictation(KeyChange keys) override;
    void stop_dictation(StopHow how) override;
    std::uint64_t hold_number() override { return holds_.load(); }
    void stop_hold(std::uint64_t number) override;
    void show_ready_pill(bool on) override { note(std::string("show_ready_pill ") + (on ? "true" : "false")); }
    void make_hold_hands_free() override { note("hands_free locked"); }
    void request_hands_free() override { note("hands_free requested"); }
    void on_backup_key(KeyChange change) override {
        note(std::string("backup_key ") + (change == KeyChange::Pressed ? "down" : "up"));
    }
    void on_paste_last_key(KeyChange change) override {
        note(std::string("paste_last_key ") + (change == KeyChange::Pressed ? "down" : "up"));
    }

    void set_recording(bool on) { recording_ = on; }
    void set_notice_shown(bool on) { notice_shown_ = on; }
    // Whether `start_dictation` sets the recording flag (a real start does, after its waits).
    void set_records_on_start(bool on) { records_on_start_ = on; }

    std::vector<std::string> calls();
    // Waits until at least `count` calls were made; false on timeout.
    bool wait_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(3));

private:
    void note(std::string line);

    std::atomic<bool> recording_{false};
    std::atomic<bool> notice_shown_{false};
    std::atomic<bool> records_on_start_{true};
    std::atomic<std::uint64_t> holds_{0};  // counts the starts, as the pipeline's hold number does
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

}  // namespace vexo::hotkeys
