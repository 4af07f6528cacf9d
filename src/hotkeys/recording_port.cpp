/*
 * Records each dictation call as a text line under a mutex and wakes any waiting test. The
 * recording flag and hold count are atomics updated beside the lines.
 */
#include "hotkeys/recording_port.hpp"

namespace vexo::hotkeys {

void RecordingDictationPort::start_dictation(KeyChange keys) {
    const bool down = keys == KeyChange::Pressed;
    // Each press opens a new hold, so after the first press hold_number answers 1.
    if (down) holds_.fetch_add(1);
    if (down && records_on_start_) recording_ = true;
    if (!down) recording_ = false;
    note(std::string("start_dictation ") + (down ? "true" : "false"));
}

void RecordingDictationPort::stop_dictation(StopHow how) {
    recording_ = false;
    note(std::string("stop_dictation ") + (how == StopHow::Cancel ? "cancel" : "keep"));
}

void RecordingDictationPort::stop_hold(std::uint64_t number) {
    // Only a stop for the current hold clears the flag: after two presses, stop_hold(1) leaves it
    // set but is still recorded.
    if (number == holds_.load()) recording_ = false;
    note("stop_hold " + std::to_string(number));
}

std::vector<std::string> RecordingDictationPort::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool RecordingDictationPort::wait_calls(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and calls made before the wait began.
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

void RecordingDictationPort::note(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    cv_.notify_all();
}

}  // namespace vexo::hotkeys
