/*
 * Runs one detached thread per hold that sleeps for a period and then calls watch_tick, stopping
 * as soon as a tick answers false. Each tick reads the rms and peak from the shared CaptureBuffer
 * and records voiced ticks and the longest pause in the HoldWatch. It ends the hold through the
 * stop port on Esc, at 300 whole seconds, when the microphone ends, or after long silence while
 * the pair still reads as held. Every ninth tick it also asks the hotkey engine for missed
 * releases. A tick that goes on emits the level event and, when the pill page is ready, a script
 * carrying 24 Goertzel band levels.
 */
#include "dictation/watcher.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>

#include "base/log.hpp"
#include "dictation/ports.hpp"
#include "hotkeys/service.hpp"

namespace vexo {
namespace {

using namespace std::chrono_literals;

// 125/16384: below this a tick never counts as voiced, however quiet the hold was.
constexpr float kVoiceFloor = 0.00762939453125f;

// duration_cast truncates toward zero, so 9.99 s counts as 9; every threshold below compares these
// whole numbers.
std::int64_t whole_seconds(WatchClock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Step 2 of a ninth tick: releases the raw-input path missed, and a pair that reads as held long.
void release_check(HoldWatch& w, WatchClock::time_point now, const WatcherPorts& deps) {
    // Without a keys port, or while the engine records a chord, this ninth tick checks nothing.
    if (!deps.keys || deps.keys->chord_recording()) return;
    auto look = deps.keys->look(true);
    // A look of none (no engine, or its lock taken) just waits for the next ninth tick.
    if (!look) return;
    const std::string counts = std::to_string(look->raw_events) + " raw events, " + std::to_string(look->busy_skips) +
                               " busy skips";
    if (!look->missed.empty()) {
        log_line("hotkeys", "a key release was missed: let go now (machine " + hotkeys::bits_text(look->machine) +
                                ", system " + hotkeys::bits_text(look->system) + ", " + counts +
                                "); recent: " + deps.keys->recent_keys_text());
        // Missed releases go through the engine's own dispatch, and the held-pair check is skipped
        // on this tick.
        deps.keys->dispatch(look->missed);
        return;
    }
    if (!look->pair_held) return;
    auto started = deps.open_hold_started(w.number);
    if (!started) return;
    const auto secs = whole_seconds(now - *started);
    if (secs < 10) return;
    // At most one line per 2000 engine ms: with the last line at 5000 and engine_ms at 6500 the
    // gap is 1500, so nothing is logged. The min keeps the unsigned subtraction from wrapping if
    // engine_ms reads lower than the stored value.
    if (w.pair_line_at && look->engine_ms - std::min(look->engine_ms, *w.pair_line_at) < 2000) return;
    log_line("hotkeys", "the pair reads as held " + std::to_string(secs) + " s in: machine " +
                            hotkeys::bits_text(look->machine) + ", system " + hotkeys::bits_text(look->system) + ", " +
                            counts);
    w.pair_line_at = look->engine_ms;
}

// For example, fixed(0.5f, 2) gives "0.50"; 32 bytes are ample for levels in 0..1.
std::string fixed(float x, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, double(x));
    return text;
}

}  // namespace

bool watch_tick(HoldWatch& w, WatchClock::time_point now, const WatcherPorts& deps) {
    ++w.ticks;
    // At the default 16 ms period, the ninth-tick work runs every 144 ms.
    const bool ninth = w.ticks % 9 == 0;
    if (ninth) release_check(w, now, deps);

    auto started = deps.open_hold_started(w.number);
    // The hold is gone, whether ended elsewhere or by an earlier stop, so the pause summary is
    // logged once and the thread ends.
    if (!started) {
        log_line("dictation", "voice: longest pause " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(w.longest_pause).count()) +
                                  " ms in this hold");
        return false;
    }
    if (deps.esc_down && deps.esc_down()) {
        log_line("dictation", "Esc is down: cancelling");
        deps.stop(w.number, hotkeys::StopHow::Cancel);
        return false;
    }
    const auto held = whole_seconds(now - *started);
    // More than 299 whole seconds means 300 s or more has passed.
    if (held > 299) {
        log_line("dictation", "the five-minute ceiling: stopping");
        deps.stop(w.number, hotkeys::StopHow::Keep);
        return false;
    }
    if (w.buffer->ended.load()) {
        // Nothing more can be heard: what was said so far goes on as if the keys were let go,
        // rather than the pill listening to nothing until they are.
        log_line("dictation", "the microphone stopped: ending the hold as let go");
        deps.stop(w.number, hotkeys::StopHow::Keep);
        return false;
    }

    const float rms = w.buffer->rms.load();
    const float peak = w.buffer->peak.load();
    w.loudest = std::max(w.loudest, rms);
    // The bar follows the loudest rms so far. After a tick at 0.5, a tick counts as voiced only at
    // 0.03 or more; until the hold gets loud, kVoiceFloor sets the bar.
    if (rms >= std::max(w.loudest * 0.06f, kVoiceFloor)) {
        // A pause is the gap between two voiced ticks, so silence before the first voice or after
        // the last is never counted.
        if (w.last_voiced) w.longest_pause = std::max(w.longest_pause, now - *w.last_voiced);
        w.last_voiced = now;
        w.voice_heard = true;
    }

    // The stuck-key rule needs a keys port, heard voice, no hands-free mode and at least 15 s
    // held. For example, last voice at 20 s and now 31 s gives quiet = 11, which stops with Keep
    // if the pair still reads as held.
    if (ninth && deps.keys && w.voice_heard && w.last_voiced && !(deps.hands_free && deps.hands_free()) && held >= 15) {
        const auto quiet = whole_seconds(now - *w.last_voiced);
        if (quiet >= 10) {
            auto look = deps.keys->look(false);
            if (look && look->pair_held) {
                log_line("dictation", "the key still reads as held, but nothing was said for " + std::to_string(quiet) +
                                          " s: ending the hold as let go; recent keys: " + deps.keys->recent_keys_text());
                deps.stop(w.number, hotkeys::StopHow::Keep);
                return false;
            }
        }
    }

    emit_event("dictation://level", level_event(rms, peak));
    if (pill_page_ready()) eval_in_pill(level_script(rms, peak, level_bands(*w.buffer)));
    return true;
}

// The sleep comes before each tick, so the first tick runs one full period after the start.
void watch_hold(HoldWatch watch, WatcherPorts deps, std::chrono::milliseconds period) {
    for (;;) {
        std::this_thread::sleep_for(period);
        if (!watch_tick(watch, WatchClock::now(), deps)) return;
    }
}

void spawn_hold_watcher(HoldWatch watch, WatcherPorts deps) {
    // The detached thread owns its moved copies of watch and deps.
    std::thread([watch = std::move(watch), deps = std::move(deps)]() mutable {
        watch_hold(std::move(watch), std::move(deps));
    }).detach();
}

EngineWatchKeys::EngineWatchKeys(std::function<std::shared_ptr<hotkeys::Hotkeys>()> engine) : engine_(std::move(engine)) {}

bool EngineWatchKeys::chord_recording() {
    // The engine getter is called on every use, so an engine set up later is seen; without one,
    // each method answers false, none, nothing done or empty text.
    auto hk = engine_();
    return hk && hk->chord_recording();
}

std::optional<KeysLook> EngineWatchKeys::look(bool find_releases) {
    auto hk = engine_();
    return hk ? hk->watch_look(find_releases) : std::nullopt;
}

void EngineWatchKeys::dispatch(const std::vector<hotkeys::FiredAction>& actions) {
    if (auto hk = engine_()) hk->dispatch_actions(actions);
}

std::string EngineWatchKeys::recent_keys_text() {
    auto hk = engine_();
    return hk ? hk->recent_keys_text() : std::string();
}

float sample_level(float x) {
    // The !(x > 0) form also sends NaN and negative values to 0, before log10 is reached.
    if (!(x > 0.0f)) return 0.0f;
    // For example, x = 0.1 is -20 dB, giving (-20 + 50) / 44 ≈ 0.68.
    return std::clamp((20.0f * std::log10(x) + 50.0f) / 44.0f, 0.0f, 1.0f);
}

std::array<float, 24> level_bands_of(std::span<const float> x, std::uint32_t rate) {
    std::array<float, 24> bands{};
    // With no rate or fewer than 64 samples, every band stays 0.
    if (rate == 0 || x.size() < 64) return bands;
    const float n = float(x.size());
    const float fr = float(rate);
    // Keeps the top band below Nyquist and at most 6000 Hz: a 16000 Hz rate gives 6000, and an
    // 8000 Hz rate gives 3999.
    const float top = std::min(fr * 0.5f - 1.0f, 6000.0f);
    const float base = top / 80.0f;
    constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
    // The Hann window is the same for every band: weigh the samples once.
    std::vector<float> weighed(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) weighed[j] = (0.5f - 0.5f * std::cos(two_pi * float(j) / n)) * x[j];
    for (std::size_t i = 0; i < bands.size(); ++i) {
        // Centres are log-spaced from 80 Hz: with top 6000 (base 75), band 0 sits near 87 Hz and
        // band 23 near 5480 Hz.
        const float f = 80.0f * std::pow(base, (float(i) + 0.5f) / 24.0f);
        const float c = 2.0f * std::cos(two_pi * f / fr);
        float q1 = 0.0f, q2 = 0.0f;
        for (float w : weighed) {
            // Goertzel recurrence: q0 = c·q1 − q2 + w, with c = 2cos(2πf/rate).
            const float q0 = c * q1 + w - q2;
            q2 = q1;
            q1 = q0;
        }
        // Squared magnitude of the bin, taken from the last two states; rounding can push it
        // slightly below zero, hence the max before sqrt.
        const float power = q1 * q1 + q2 * q2 - c * q1 * q2;
        // Dividing by n/4 brings a sine of amplitude A back to about A: the DFT gives A·n/2, and
        // the Hann window's mean of 1/2 halves that.
        bands[i] = sample_level(std::sqrt(std::max(power, 0.0f)) / (n * 0.25f));
    }
    return bands;
}

std::array<float, 24> level_bands(CaptureBuffer& buffer) {
    const std::uint32_t rate = buffer.rate.load();
    const std::size_t size = buffer.samples.size();
    // Copies the last min(size, 512) samples, so a short buffer gives all it has.
    return level_bands_of(buffer.samples.copy(size - std::min<std::size_t>(size, 512), size), rate);
}

std::string level_script(float rms, float peak, const std::array<float, 24>& bands) {
    std::string b;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        if (i) b += ',';
        b += fixed(bands[i], 2);
    }
    // The && guard lets a page without vexoLevel ignore the script.
    return "window.vexoLevel&&window.vexoLevel(" + fixed(sample_level(rms), 3) + "," + fixed(sample_level(peak), 3) +
           ",[" + b + "])";
}

Json level_event(float rms, float peak) {
    auto level = [](float x) -> Json {
        const float l = sample_level(x);
        return std::isfinite(l) ? Json(double(l)) : Json(nullptr);
    };
    return Json{{"rms", level(rms)}, {"peak", level(peak)}};
}

}  // namespace vexo
