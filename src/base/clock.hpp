#pragma once
// Time: the wall clock in milliseconds since 1970, a monotonic clock, and local calendar dates
// from the system's time-zone rules.
#include <chrono>
#include <cstdint>

namespace vexo {

// Milliseconds since 1970-01-01 UTC; 0 when the clock reads before 1970.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point at);

// Monotonic milliseconds from an arbitrary start; never goes back.
std::uint64_t monotonic_ms();

// The calendar date in the local time zone at the given instant.
std::chrono::year_month_day local_date(std::chrono::system_clock::time_point at);
std::chrono::year_month_day today_local();

}  // namespace vexo
