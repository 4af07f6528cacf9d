#pragma once
// Pill previews take numbers from a range of their own, above every hold number, so late work of
// a preview (the pill's or the overlay's) is never taken for a real hold's, and the other way round.
#include <atomic>
#include <cstdint>

namespace vexo::surfaces {

inline constexpr std::uint64_t preview_number_base = std::uint64_t{1} << 63;

inline bool is_preview_number(std::uint64_t number) { return number >= preview_number_base; }

// The number of the latest preview; a preview is stale once another has taken a newer one.
inline std::atomic<std::uint64_t> latest_preview_number{preview_number_base};

inline std::uint64_t take_preview_number() { return latest_preview_number.fetch_add(1) + 1; }

}  // namespace vexo::surfaces
