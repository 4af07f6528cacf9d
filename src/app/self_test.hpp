#pragma once
// The self-test: a recorded clip dictated end to end without a window, a microphone or a
// keyboard. The clip is played into a live session in real time, the live and polished words are
// awaited as after a release, the clip cut to its speech is uploaded, and one JSON object reports
// both roads.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vexo {

inline constexpr std::string_view kClipNotPcm16 = "the clip is not a PCM16 WAV";

// The verdict: {"api", "app", "clipMs", "live", "ok", "upload"}; for a clip that cannot be read,
// {"error", "ok": false}. Every object of it has its keys in byte order. Runs `run_self_test`
// (self_test_run.hpp) to its end on the calling thread.
Json self_test(const std::string& clip_path, const std::string& app);

// The parts of the verdict, for the run and its tests.
struct LiveHeard {
    std::uint64_t done_ms = 0;     // from the release until the polish wait ended
    std::string heard;             // the live words
    std::string polish;            // the polish wait's label
    std::uint64_t settled_ms = 0;  // from the release until the live words settled
    std::string would_type;
};
Json live_verdict(const LiveHeard& heard);
Json live_verdict(const std::string& why_not);
Json self_test_verdict(std::string api, std::string app, std::uint64_t clip_ms, Json live, Json upload);
Json clip_error_verdict();

// The same value with the keys of every object in byte order.
Json keys_in_byte_order(const Json& value);

}  // namespace vexo
