#pragma once
// Process-wide flags and numbers of the dictation pipeline, shared with the surfaces. Each is a
// single atomic so that any thread reads it without the session lock.
#include <atomic>
#include <cstdint>

namespace vexo {

// A hold is recording: set when a hold begins, cleared when it ends.
inline std::atomic<bool> recording{false};
// Incremented by every start that passes its guards; the new value is the hold's number, so late
// work can tell that a newer hold has begun.
inline std::atomic<std::uint64_t> hold_number{0};
// A finished hold's words are not yet typed, copied, saved or failed.
inline std::atomic<bool> words_pending{false};
// A hold is open in the session slot (set and cleared with the slot, under the session lock).
inline std::atomic<bool> hold_open{false};
// The finish task is uploading a clip; a start may then overtake the earlier hold.
inline std::atomic<bool> upload_in_flight{false};
// The next start is hands-free (the toggle, a double tap); the start takes it.
inline std::atomic<bool> hands_free_requested{false};
// The current hold is hands-free; the hold watcher's stuck-key rule stays off for it.
inline std::atomic<bool> hold_hands_free{false};
// Non-blank live words arrived in the current hold; cleared at each hold's start.
inline std::atomic<bool> words_came_back{false};
// Live words were drawn at the caret during the current hold (set by the words layer when it draws
// them, cleared when the pill is shown for a new hold); the finish then flies no words.
inline std::atomic<bool> ghost_shown{false};
// The person asked to stop the writing of the last words; the finish task takes it.
inline std::atomic<bool> cancel_requested{false};
// Consecutive holds whose microphone gave only silence.
inline std::atomic<std::uint32_t> silent_holds{0};
// Word count of the latest finished text (stored by the finish of a hold, read by the notices).
inline std::atomic<std::uint64_t> last_word_count{0};

}  // namespace vexo
