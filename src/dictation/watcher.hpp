#pragma once
// The hold watcher: every 16 ms while a hold records it drives the pill's level meter, measures the
// pauses in the voice, catches key releases the raw-input path missed, and ends the hold on Esc, at
// the five-minute ceiling, or when the keys still read as held long after the voice stopped.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "dictation/capture.hpp"
#include "hotkeys/ports.hpp"
#include "hotkeys/types.hpp"

namespace vexo {

using WatchClock = std::chrono::steady_clock;

// The watcher's own record of one hold.
struct HoldWatch {
    std::uint64_t number = 0;
    std::shared_ptr<CaptureBuffer> buffer;
    std::uint32_t ticks = 0;
    float loudest = 0.0f;
    std::optional<WatchClock::time_point> last_voiced;
    bool voice_heard = false;
    WatchClock::duration longest_pause{};
    std::optional<std::uint64_t> pair_line_at;  // engine ms of the last "pair reads as held" line
};

using KeysLook = hotkeys::EngineLook;

// What the watcher reads of the hotkey engine; it never waits for it.
class WatchKeys {
public:
    virtual ~WatchKeys() = default;
    virtual bool chord_recording() = 0;
    // None when the engine is not set up or its lock is taken.
    virtual std::optional<KeysLook> look(bool find_releases) = 0;
    virtual void dispatch(const std::vector<hotkeys::FiredAction>& actions) = 0;
    virtual std::string recent_keys_text() = 0;
};

namespace hotkeys {
class Hotkeys;
}

// The hotkey engine as the watcher sees it.
class EngineWatchKeys final : public WatchKeys {
public:
    explicit EngineWatchKeys(std::function<std::shared_ptr<hotkeys::Hotkeys>()> engine);
    bool chord_recording() override;
    std::optional<KeysLook> look(bool find_releases) override;
    void dispatch(const std::vector<hotkeys::FiredAction>& actions) override;
    std::string recent_keys_text() override;

private:
    std::function<std::shared_ptr<hotkeys::Hotkeys>()> engine_;
};

struct WatcherPorts {
    std::shared_ptr<WatchKeys> keys;  // none: no release check and no stuck-key rule
    std::function<bool()> esc_down;
    // When the open hold with this number began recording; none when it is gone.
    std::function<std::optional<WatchClock::time_point>(std::uint64_t number)> open_hold_started;
    std::function<void(std::uint64_t number, hotkeys::StopHow how)> stop;
    std::function<bool()> hands_free;
};

// One tick (after its 16 ms sleep): answers false when the watcher ends.
bool watch_tick(HoldWatch& watch, WatchClock::time_point now, const WatcherPorts& deps);
// The thread: ticks every `period` until the hold is gone or was ended.
void watch_hold(HoldWatch watch, WatcherPorts deps, std::chrono::milliseconds period = std::chrono::milliseconds(16));
void spawn_hold_watcher(HoldWatch watch, WatcherPorts deps);

// The level scale of an amplitude: -50 dB and below 0, -6 dB and above 1.
float sample_level(float x);
// 24 log-spaced band levels over the last 512 samples (Goertzel with a Hann window).
std::array<float, 24> level_bands(CaptureBuffer& buffer);
std::array<float, 24> level_bands_of(std::span<const float> samples, std::uint32_t rate);
// "window.vexoLevel&&window.vexoLevel(R,P,[B...])".
std::string level_script(float rms, float peak, const std::array<float, 24>& bands);
// {"rms": level, "peak": level}, null for a level that is not finite.
Json level_event(float rms, float peak);

}  // namespace vexo
