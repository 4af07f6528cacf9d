/*
 * Wall-clock milliseconds since 1970, clamped at zero, along with a monotonic millisecond count
 * and local calendar dates taken from the C library's thread-safe local-time conversion.
 */
#include "base/clock.hpp"

#include <ctime>

namespace vexo {

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point at) {
    auto since = at.time_since_epoch();
    // An instant before 1970 has a negative count and reads as 0 rather than wrapping around in
    // the unsigned result.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

std::uint64_t monotonic_ms() {
    // The steady clock's epoch is unspecified, so only differences between two readings mean
    // anything.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
#ifdef _WIN32
    // `localtime_s` and `localtime_r` fill the caller's `tm` instead of a shared static, which
    // makes the call thread-safe.
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    // `tm_year` counts from 1900 and `tm_mon` from 0: tm_year 124, tm_mon 0 gives year 2024, month
    // 1.
    return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

std::chrono::year_month_day today_local() { return local_date(std::chrono::system_clock::now()); }

}  // namespace vexo
