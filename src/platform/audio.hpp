#pragma once
// Audio capture: input devices by name, the default device and its configuration, and sample
// streams that call back with data and errors on the audio facility's own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vexo::platform {

enum class SampleFormat { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// Lower-case name: "i8", "i16", ... "f64".
std::string_view sample_format_name(SampleFormat format);

struct AudioConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 16000;
    SampleFormat format = SampleFormat::f32;
};

// Interleaved chunks in the stream's own format. Only the callback matching the stream's
// format is called; `on_error` reports a fault while the stream runs (it may go on). When the
// fault ends the stream for good (the device was unplugged, the sound server went away),
// `on_ended` follows it once and no chunk comes after.
struct StreamCallbacks {
    std::function<void(std::span<const float>)> on_f32;
    std::function<void(std::span<const std::int16_t>)> on_i16;
    std::function<void(std::span<const std::uint16_t>)> on_u16;
    std::function<void(const std::string&)> on_error;
    std::function<void()> on_ended;
};

// A built stream; destroying it stops the device and joins its callbacks.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual Result<void> play() = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // The friendly name; an error when it cannot be read.
    virtual Result<std::string> name() const = 0;
    virtual Result<AudioConfig> default_input_config() const = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioConfig& config,
                                                                    StreamCallbacks callbacks) = 0;
};

// A watch of the input devices; it ends when this is destroyed (not from its own callback).
class AudioWatch {
public:
    virtual ~AudioWatch() = default;
};

class Audio {
public:
    virtual ~Audio() = default;
    // Input devices in enumeration order.
    virtual Result<std::vector<std::shared_ptr<AudioDevice>>> input_devices() = 0;
    // None when the system has no input device.
    virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
    // Calls `changed` on a thread of the facility's own whenever an input device comes or goes or
    // the default one changes, sleeping in between; none where the system cannot tell (its devices
    // are then only seen by the next listing).
    virtual std::unique_ptr<AudioWatch> watch_input_devices(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }
};

}  // namespace vexo::platform
