/*
 * Judges holds: a limit on start times that `StartTimes` guards with a lock, a verdict on whether
 * a clip carried voice, the run of silent holds, the sample peak, the sorting of microphone
 * errors, and a bounded wait for first sound.
 */
#include "dictation/hold.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "platform/system.hpp"

namespace vexo {

// Times 10 s or more older than `now` are dropped, and a refused start is not recorded. For
// example, with starts at 0, 1, 2, 3 and 4 s, a start at 5 s is refused. At 10 s the 0 s entry
// ages out and the start is admitted.
bool admit_start(std::deque<std::uint64_t>& start_times, std::uint64_t now) {
    // A time in the future counts as age 0.
    while (!start_times.empty() && now >= start_times.front() && now - start_times.front() >= 10'000)
        start_times.pop_front();
    if (start_times.size() >= 5) return false;
    start_times.push_back(now);
    return true;
}

bool StartTimes::admit(std::uint64_t now) {
    std::lock_guard guard(lock_);
    return admit_start(times_, now);
}

void StartTimes::clear() {
    std::lock_guard guard(lock_);
    times_.clear();
}

HoldVerdict quiet_test(std::span<const std::int16_t> samples, std::uint64_t held_ms, bool came_back) {
    if (held_ms < 400) return HoldVerdict::Quiet;
    if (samples.empty()) return HoldVerdict::Silent;
    auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    if (int(*hi) - int(*lo) < 3) return HoldVerdict::Silent;
    if (came_back) return HoldVerdict::Voiced;
    auto levels = block_levels(samples, 320);
    auto sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // The 10th-percentile block level is the noise floor. With a floor of 20, 4× gives 80, which
    // the clamp to 120..500 lifts to 120.
    const double noise = sorted[sorted.size() / 10];
    const double threshold = std::min(std::max(noise * 4.0, 120.0), 500.0);
    const auto voiced = std::count_if(levels.begin(), levels.end(), [&](double l) { return l > threshold; });
    // At least 8 loud blocks are needed for Voiced: 7×20=140 falls short of 150, while 8×20=160
    // does not.
    return voiced * 20 < 150 ? HoldVerdict::Quiet : HoldVerdict::Voiced;
}

// Any verdict other than Silent resets the run. The third silent hold in a row also resets it, and
// reports true.
SilenceCount count_silence(HoldVerdict verdict, std::uint32_t silent) {
    if (verdict != HoldVerdict::Silent) return {0, false};
    const std::uint32_t n = silent + 1;
    if (n >= 3) return {0, true};
    return {n, false};
}

std::uint32_t peak_of(std::span<const std::int16_t> samples) {
    std::uint32_t peak = 0;
    // Widening to int before abs means -32768 yields 32768 without overflow.
    for (auto s : samples) peak = std::max<std::uint32_t>(peak, std::uint32_t(std::abs(int(s))));
    return peak;
}

// Only the exact message is taken as no device. The denied checks run next, and the consent
// callback is asked last. Anything else falls to NoMic.
NoticeKind classify_mic_error(std::string_view error, const std::function<bool()>& consent_denied) {
    if (error == "there is no input device") return NoticeKind::NoMic;
    std::string lower(error);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lower.find("access is denied") != std::string::npos) return NoticeKind::MicBlocked;
    if (error.find("0x80070005") != std::string_view::npos) return NoticeKind::MicBlocked;
    if (consent_denied && consent_denied()) return NoticeKind::MicBlocked;
    return NoticeKind::NoMic;
}

bool microphone_consent_denied(platform::System& system) {
    static constexpr std::string_view kConsent =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
    // The key and its NonPackaged subkey are each checked. Missing or non-string values are
    // skipped.
    for (std::string key : {std::string(kConsent), std::string(kConsent) + "\\NonPackaged"}) {
        auto value = system.read_registry(platform::RegistryHive::CurrentUser, key, "Value");
        if (!value) continue;
        const auto* text = std::get_if<std::string>(&*value);
        // The value is read into at most 16 UTF-16 units; a longer one is not "Deny".
        if (text && *text == "Deny") return true;
    }
    return false;
}

void wait_for_first_sound(CaptureBuffer& buffer, std::chrono::milliseconds limit, std::chrono::milliseconds step,
                          const std::function<bool(std::chrono::milliseconds)>& sleep) {
    std::size_t seen = 0;
    // `seen` carries over between passes, so each pass scans only samples added since the last
    // one. The limit is checked after scanning, so even a zero limit scans once. A false return
    // from `sleep` ends the wait early.
    for (std::chrono::milliseconds waited{0};; waited += step) {
        auto view = buffer.samples.view(seen);
        for (; seen < view.size(); ++seen)
            if (view[seen] != 0.0f) return;  // a NaN is not equal to 0
        if (waited >= limit || !sleep(step)) return;
    }
}

}  // namespace vexo
