/*
 * Keeps the key-down instants and the pill's frame count behind one mutex, with a condition
 * variable that wakes waiters when a frame is counted. The other flags are atomics and need no
 * lock here.
 */
#include "dictation/flags.hpp"

#include <utility>

namespace vexo {

std::optional<DictationFlags::Clock::time_point> DictationFlags::key_down_at() {
    std::lock_guard guard(key_lock_);
    return key_down_at_;
}

void DictationFlags::set_key_down_at(Clock::time_point at) {
    std::lock_guard guard(key_lock_);
    key_down_at_ = at;
}

std::optional<DictationFlags::Clock::time_point> DictationFlags::pill_key_time() {
    std::lock_guard guard(key_lock_);
    return pill_key_time_;
}

std::optional<DictationFlags::Clock::time_point> DictationFlags::take_pill_key_time() {
    std::lock_guard guard(key_lock_);
    return std::exchange(pill_key_time_, std::nullopt);
}

// For example, a key-down 300 ms before `now` is returned, while one 1.5 s back gives `now`.
// Either way, the result is stored as the pill's key time.
DictationFlags::Clock::time_point DictationFlags::key_time_for_showing(Clock::time_point now) {
    std::lock_guard guard(key_lock_);
    Clock::time_point key_time = now;
    if (key_down_at_ && now - *key_down_at_ < std::chrono::seconds(1)) key_time = *key_down_at_;
    pill_key_time_ = key_time;
    return key_time;
}

std::uint64_t DictationFlags::pill_frames() {
    std::lock_guard guard(key_lock_);
    return pill_frames_;
}

void DictationFlags::count_pill_frame() {
    {
        std::lock_guard guard(key_lock_);
        ++pill_frames_;
    }
    // The notify comes after the guard is released, so a woken waiter does not at once block on
    // the mutex.
    frame_counted_.notify_all();
}

bool DictationFlags::wait_pill_frame_after(std::uint64_t seen, Clock::duration at_most) {
    std::unique_lock guard(key_lock_);
    // The predicate covers spurious wakeups. A timeout with no frame beyond `seen` returns false.
    return frame_counted_.wait_for(guard, at_most, [&] { return pill_frames_ > seen; });
}

bool dictation_busy(const DictationFlags& flags) {
    return flags.words_pending.load() || flags.hold_open.load() || flags.recording.load();
}

}  // namespace vexo
