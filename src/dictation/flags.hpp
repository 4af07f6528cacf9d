#pragma once
// Process-wide flags and numbers of the dictation pipeline, shared with the surfaces.
#include <atomic>
#include <cstdint>

namespace vexo {

// A hold is recording: set when a hold begins, cleared when it ends.
inline std::atomic<bool> recording{false};
// Changes at every key down, so late work can tell that a newer hold has begun.
inline std::atomic<std::uint64_t> hold_number{0};
// A finished hold's words are not yet typed, copied, saved or failed.
inline std::atomic<bool> words_pending{false};
// Non-blank live words arrived in the current hold; cleared at each hold's start.
inline std::atomic<bool> words_came_back{false};
// The finish task is uploading a clip; a start may then overtake the earlier hold.
inline std::atomic<bool> upload_in_flight{false};
// The person asked to stop the writing of the last words; the finish task takes it.
inline std::atomic<bool> cancel_requested{false};
// Word count of the latest finished text (stored by the finish of a hold, read by the notices).
inline std::atomic<std::uint64_t> last_word_count{0};
// Live words were shown at the caret during the current hold (set by the words layer).
inline std::atomic<bool> ghost_shown{false};
// The current hold's key-down instant on the monotonic clock (ms); 0 when none is recorded.
inline std::atomic<std::uint64_t> hold_key_down_ms{0};

}  // namespace vexo
