#pragma once
// A simulated microphone host: devices fed from prepared samples (a WAV file or a generator) or
// from chunks pushed by a test, paced in real time on a thread of the stream's own, with
// injectable failures at every step.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace vexo::platform::sim {

// What Windows answers when the privacy settings keep programs from the microphone.
inline constexpr const char* kAccessDenied = "Access is denied. (0x80070005)";

struct WavClip {
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
    std::vector<float> samples;  // interleaved, -1..1
};

// PCM 8/16/24/32-bit or IEEE float 32-bit WAV files; the error says what was wrong.
Result<WavClip> read_wav(const std::string& path);
Result<WavClip> parse_wav(std::span<const std::uint8_t> bytes);
// 16-bit mono PCM WAV bytes (for fixtures written at test time).
std::vector<std::uint8_t> wav_bytes_i16(std::span<const std::int16_t> samples, std::uint32_t rate);

// Mono generators at `rate`.
std::vector<float> generate_zeros(std::uint32_t rate, double seconds);
// A room's faint noise floor: never exactly zero.
std::vector<float> generate_silence(std::uint32_t rate, double seconds, std::uint32_t seed = 1);
std::vector<float> generate_tone(std::uint32_t rate, double seconds, double hz, double amplitude);
// Voiced bursts (a buzz with syllable-rate swells) separated by pauses of room noise:
// pattern = {voice s, pause s, voice s, pause s, ...}.
std::vector<float> generate_speech_like(std::uint32_t rate, const std::vector<double>& pattern,
                                        double amplitude = 0.3, std::uint32_t seed = 7);
// Repeats each mono sample over `channels` channels.
std::vector<float> interleave(const std::vector<float>& mono, std::uint16_t channels);

struct SimMicFailures {
    std::optional<std::string> name;       // the friendly name cannot be read
    std::optional<std::string> config;     // default configuration cannot be read
    std::optional<std::string> build;      // stream cannot be built
    std::optional<std::string> play;       // stream cannot be started
    // Reported through the error callback once this many ms of audio were delivered.
    std::optional<std::uint32_t> error_after_ms;
    std::string error_text = "the device was removed";
    // The error ends the stream (`on_ended`, then no more chunks), as an unplugged device does.
    bool error_ends_stream = false;
};

class SimMicrophone : public AudioDevice {
public:
    SimMicrophone(std::string name, AudioConfig config);

    // Interleaved samples (-1..1) played from the stream's start; afterwards digital zeros
    // keep coming unless `stop_after_signal` is set.
    void set_signal(std::vector<float> interleaved, bool stop_after_signal = false);
    // A chunk delivered on the stream thread as one callback, after any prepared signal.
    void push(std::vector<float> interleaved);
    void set_failures(SimMicFailures failures);
    // 1.0 is real time; larger plays faster.
    void set_speed(double speed);
    // 10 ms by default.
    void set_chunk_ms(std::uint32_t ms);
    // Streams started from now on wait in `play` until `finish_opening`, as a sound server slow to
    // open a device keeps its client waiting.
    void keep_opening();
    void finish_opening();
    // Streams waiting in `play` now.
    int openings_waiting() const;

    int running_streams() const { return running_->load(); }
    int streams_built() const { return built_.load(); }

    Result<std::string> name() const override;
    Result<AudioConfig> default_input_config() const override;
    Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioConfig& config,
                                                            StreamCallbacks callbacks) override;

    struct Feed {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<float> signal;
        bool stop_after_signal = false;
        std::deque<std::vector<float>> pushed;
        double speed = 1.0;
        std::uint32_t chunk_ms = 10;
        bool opening_held = false;
        int openings_waiting = 0;
    };

private:
    std::string name_;
    AudioConfig config_;
    SimMicFailures failures_;
    std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
    std::atomic<int> built_{0};
};

class SimAudio : public Audio {
public:
    // Devices in enumeration order; the default is the first unless set.
    void add_device(std::shared_ptr<SimMicrophone> device, bool make_default = false);
    void remove_all_devices();
    void set_enumeration_error(std::optional<std::string> error);

    Result<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override;
    std::shared_ptr<AudioDevice> default_input_device() override;

private:
    std::mutex lock_;
    std::vector<std::shared_ptr<SimMicrophone>> devices_;
    std::shared_ptr<SimMicrophone> default_;
    std::optional<std::string> enumeration_error_;
};

}  // namespace vexo::platform::sim
