#pragma once
// The flags and numbers of one dictation pipeline that other parts read without its locks: the
// pill's commands, the resting pill, the tray and the words layer look at them to know whether a
// hold owns the pill. Each is a single atomic so that any thread reads it without the session
// lock; the key-down instants, which are not, sit behind a lock of their own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vexo {

struct DictationFlags {
    // A hold is recording: set when a hold begins, cleared when it ends.
    std::atomic<bool> recording{false};
    // Incremented by every start that passes its guards; the new value is the hold's number, so
    // late work can tell that a newer hold has begun.
    std::atomic<std::uint64_t> hold_number{0};
    // A finished hold's words are not yet typed, copied, saved or failed.
    std::atomic<bool> words_pending{false};
    // A hold is open in the session slot (set and cleared with the slot, under the session lock).
    std::atomic<bool> hold_open{false};
    // The finish task is uploading a clip; a start may then overtake the earlier hold.
    std::atomic<bool> upload_in_flight{false};
    // The next start is hands-free (the toggle, a double tap); the start takes it.
    std::atomic<bool> hands_free_requested{false};
    // The current hold is hands-free; the hold watcher's stuck-key rule stays off for it.
    std::atomic<bool> hold_hands_free{false};
    // Non-blank live words arrived in the current hold; cleared at each hold's start.
    std::atomic<bool> words_came_back{false};
    // Live words were drawn at the caret during the current hold (set by the words layer when it
    // draws them, cleared when the pill is shown for a new hold); the finish then flies no words.
    std::atomic<bool> ghost_shown{false};
    // The person asked to stop the writing of the last words; the finish task takes it.
    std::atomic<bool> cancel_requested{false};
    // Consecutive holds whose microphone gave only silence.
    std::atomic<std::uint32_t> silent_holds{0};
    // Word count of the latest finished text (stored by the finish of a hold, read by the notices).
    std::atomic<std::uint64_t> last_word_count{0};

    // The notice row on the pill: shown, held open by the pointer, and its number (a dismiss
    // timer ends when a newer row took its place).
    std::atomic<bool> notice_shown{false};
    std::atomic<bool> notice_held{false};
    std::atomic<std::uint64_t> notice_number{0};

    using Clock = std::chrono::steady_clock;
    // The key-down instant of the current hold, while one was recorded (the live words' timing).
    std::optional<Clock::time_point> key_down_at();
    void set_key_down_at(Clock::time_point at);
    // The key-down instant last handed to the pill (its "painted" report is timed against it).
    std::optional<Clock::time_point> pill_key_time();
    // The same, taken out of its slot: the pill reports one paint per showing.
    std::optional<Clock::time_point> take_pill_key_time();
    // The instant a showing at `now` reports against: the key-down when it was under 1 s ago,
    // else `now`; kept as the pill's key time.
    Clock::time_point key_time_for_showing(Clock::time_point now);

    // The pill's first frames on the screen, one per showing: the words layer waits for the hold's
    // before it covers a monitor, so the two first drawings never share the web process.
    std::uint64_t pill_frames();
    void count_pill_frame();
    // Waits until a frame beyond `seen` was counted, or `at_most` passed; true when one was.
    bool wait_pill_frame_after(std::uint64_t seen, Clock::duration at_most);

private:
    std::mutex key_lock_;
    std::condition_variable frame_counted_;
    std::uint64_t pill_frames_ = 0;
    std::optional<Clock::time_point> key_down_at_;
    std::optional<Clock::time_point> pill_key_time_;
};

// A hold is open or its words are on their way. Answers from atomics; never waits for a start.
bool dictation_busy(const DictationFlags& flags);

}  // namespace vexo
