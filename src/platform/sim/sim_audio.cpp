/*
 * These tools read and write WAV data, generate test signals and simulate microphone streams. A
 * SimMicrophone owns a `Feed` that every stream built from it shares: its setters and `push`
 * change the Feed under the Feed's mutex while stream threads read it. After a successful `play`,
 * each SimStream runs a jthread that takes a chunk from the prepared signal, then from pushed
 * chunks, then zeros. The thread waits until that chunk's audio would have been recorded, converts
 * it to the requested sample format and hands it to the callbacks. Failures are copied into a
 * stream when it is built, and SimAudio only keeps the device list and the default.
 */
#include "platform/sim/sim_audio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <thread>

namespace vexo::platform::sim {
namespace {

// Both readers assemble little-endian values byte by byte, whatever the host order.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

std::int16_t to_i16(float x) {
    if (std::isnan(x)) return 0;
    // The float is scaled by 32768 and clamped to the int16 range: 0.5 gives 16384, -1.0 gives
    // -32768, and 1.0 gives 32768, clamped to 32767.
    double v = std::round(double(x) * 32768.0);
    return std::int16_t(std::clamp(v, -32768.0, 32767.0));
}

class SimStream : public AudioStream {
public:
    SimStream(std::shared_ptr<SimMicrophone::Feed> feed, AudioConfig config, StreamCallbacks callbacks,
              SimMicFailures failures, std::shared_ptr<std::atomic<int>> running)
        : feed_(std::move(feed)), config_(config), callbacks_(std::move(callbacks)),
          failures_(std::move(failures)), running_(std::move(running)) {}

    ~SimStream() override {
        // Only a stream whose `play` started a thread has anything to stop. The notify wakes the
        // thread from its Feed wait, which does not watch the stop token by itself. The running
        // count drops only after the join.
        if (thread_.joinable()) {
            thread_.request_stop();
            feed_->changed.notify_all();
            thread_.join();
            running_->fetch_sub(1);
        }
    }

    Result<void> play() override {
        // An injected play failure wins even over a stream already running; a second `play` on a
        // running stream succeeds without doing anything.
        if (failures_.play) return fail(*failures_.play);
        if (thread_.joinable()) return {};
        {
            std::unique_lock guard(feed_->lock);
            // The stream counts itself in `openings_waiting` and notifies, then sleeps, with the
            // Feed lock released, for as long as `keep_opening` holds the gate.
            ++feed_->openings_waiting;
            feed_->changed.notify_all();
            feed_->changed.wait(guard, [&] { return !feed_->opening_held; });
            --feed_->openings_waiting;
        }
        running_->fetch_add(1);
        // The thread captures `this`; the destructor joins it before any member is destroyed.
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        return {};
    }

private:
    void deliver(std::span<const float> chunk) {
        // A chunk whose format has no callback is dropped. u16 is i16 shifted up by 32768, so 0.0
        // gives 32768, -1.0 gives 0 and 1.0 gives 65535.
        switch (config_.format) {
            case SampleFormat::f32:
                if (callbacks_.on_f32) callbacks_.on_f32(chunk);
                break;
            case SampleFormat::i16: {
                std::vector<std::int16_t> v(chunk.size());
                std::transform(chunk.begin(), chunk.end(), v.begin(), to_i16);
                if (callbacks_.on_i16) callbacks_.on_i16(v);
                break;
            }
            case SampleFormat::u16: {
                std::vector<std::uint16_t> v(chunk.size());
                std::transform(chunk.begin(), chunk.end(), v.begin(),
                               [](float x) { return std::uint16_t(int(to_i16(x)) + 32768); });
                if (callbacks_.on_u16) callbacks_.on_u16(v);
                break;
            }
            default:
                break;
        }
    }

    void run(std::stop_token stop) {
        using clock = std::chrono::steady_clock;
        auto next = clock::now();
        std::size_t pos = 0;
        std::uint64_t delivered_frames = 0;
        bool error_sent = false;
        // Zero channels are treated as one, so the frame counts below never divide by zero.
        const std::size_t channels = std::max<std::size_t>(1, config_.channels);
        while (!stop.stop_requested()) {
            std::vector<float> chunk;
            double speed;
            std::uint32_t chunk_ms;
            {
                std::unique_lock guard(feed_->lock);
                // Speed and chunk length are reread for every chunk, so changes apply from the
                // next chunk; a speed of zero or less counts as 1.0 and a chunk length of 0 as 1
                // ms.
                speed = feed_->speed > 0 ? feed_->speed : 1.0;
                chunk_ms = std::max<std::uint32_t>(1, feed_->chunk_ms);
                // At 16000 Hz and 10 ms, a chunk is 160 frames, or 320 samples in stereo. The last
                // piece of the signal may be shorter.
                const std::size_t frames = std::max<std::size_t>(1, config_.sample_rate * chunk_ms / 1000);
                if (pos < feed_->signal.size()) {
                    std::size_t n = std::min(frames * channels, feed_->signal.size() - pos);
                    chunk.assign(feed_->signal.begin() + std::ptrdiff_t(pos), feed_->signal.begin() + std::ptrdiff_t(pos + n));
                    pos += n;
                } else if (!feed_->pushed.empty()) {
                    chunk = std::move(feed_->pushed.front());
                    feed_->pushed.pop_front();
                } else if (!feed_->stop_after_signal) {
                    chunk.assign(frames * channels, 0.0f);
                } else {
                    // Once a signal with `stop_after_signal` has run out and nothing is pushed,
                    // the thread idles in slices of one chunk length and loops. `next` does not
                    // move meanwhile, so chunks after a pause are due at once until the schedule
                    // catches up.
                    feed_->changed.wait_for(guard, std::chrono::milliseconds(chunk_ms));
                    continue;
                }
            }
            // Pace the chunk as a device would: it arrives once its audio has been recorded.
            auto frames_in_chunk = chunk.size() / channels;
            // Deadlines accumulate from the start rather than from the last wakeup, so time spent
            // in callbacks does not drift the schedule. For example, 160 frames at 16000 Hz and
            // speed 2 add 5000 µs.
            next += std::chrono::microseconds(
                std::int64_t(double(frames_in_chunk) * 1e6 / double(std::max<std::uint32_t>(1, config_.sample_rate)) / speed));
            {
                std::unique_lock guard(feed_->lock);
                // Notifications from `push` or the gate re-check the predicate and keep waiting;
                // only the destructor's stop ends the wait early.
                feed_->changed.wait_until(guard, next, [&] { return stop.stop_requested(); });
            }
            // A chunk interrupted by stop is dropped, not delivered.
            if (stop.stop_requested()) break;
            deliver(chunk);
            delivered_frames += frames_in_chunk;
            // The threshold is compared without division: at 16000 Hz with `error_after_ms` 500,
            // the error fires after the chunk that brings delivered frames to 8000 or more, and
            // only once.
            if (!error_sent && failures_.error_after_ms &&
                delivered_frames * 1000 >= std::uint64_t(*failures_.error_after_ms) * config_.sample_rate) {
                error_sent = true;
                if (callbacks_.on_error) callbacks_.on_error(failures_.error_text);
                if (failures_.error_ends_stream) {
                    if (callbacks_.on_ended) callbacks_.on_ended();
                    // The thread ends here, but `running_streams` still counts the stream until it
                    // is destroyed.
                    return;
                }
            }
        }
    }

    std::shared_ptr<SimMicrophone::Feed> feed_;
    AudioConfig config_;
    StreamCallbacks callbacks_;
    SimMicFailures failures_;
    std::shared_ptr<std::atomic<int>> running_;
    std::jthread thread_;
};

}  // namespace

Result<WavClip> parse_wav(std::span<const std::uint8_t> b) {
    // A RIFF header is 12 bytes; after it, chunks follow, each with a 4-byte id and a 4-byte
    // little-endian size.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return fail("not a RIFF/WAVE file");
    std::size_t pos = 12;
    std::optional<std::uint16_t> format, channels, bits;
    std::uint32_t rate = 0;
    while (pos + 8 <= b.size()) {
        const std::uint8_t* h = b.data() + pos;
        std::uint32_t size = le32(h + 4);
        std::size_t body = pos + 8;
        // Subtracting from the size instead of adding to the position keeps a huge declared size
        // from overflowing the check.
        if (size > b.size() - body) return fail("a WAV chunk runs past the end of the file");
        if (std::memcmp(h, "fmt ", 4) == 0) {
            if (size < 16) return fail("the WAV format chunk is too short");
            format = le16(b.data() + body);
            channels = le16(b.data() + body + 2);
            rate = le32(b.data() + body + 4);
            bits = le16(b.data() + body + 14);
            // In an extensible format chunk, the real format code is the first two bytes of the
            // sub-format field, 24 bytes into the body.
            if (*format == 0xFFFE && size >= 26) format = le16(b.data() + body + 24);
        } else if (std::memcmp(h, "data", 4) == 0) {
            if (!format) return fail("the WAV data comes before its format");
            if (*channels == 0 || rate == 0) return fail("the WAV format has no channels or no rate");
            WavClip clip{rate, *channels, {}};
            const std::uint8_t* d = b.data() + body;
            // Integer PCM is scaled to -1..1. For 8-bit unsigned, 0 gives -1.0 and 128 gives 0.0.
            // For 24-bit, the three bytes go to the top of a 32-bit word and the C++20 arithmetic
            // right shift sign-extends them.
            if (*format == 1 && (*bits == 8 || *bits == 16 || *bits == 24 || *bits == 32)) {
                std::size_t w = *bits / 8;
                clip.samples.reserve(size / w);
                // A trailing partial sample is skipped, and multichannel data stays interleaved as
                // stored.
                for (std::size_t i = 0; i + w <= size; i += w) {
                    float x;
                    if (w == 1) x = (float(d[i]) - 128.0f) / 128.0f;
                    else if (w == 2) x = float(std::int16_t(le16(d + i))) / 32768.0f;
                    else if (w == 3) x = float(std::int32_t((std::uint32_t(d[i]) << 8 | std::uint32_t(d[i + 1]) << 16 | std::uint32_t(d[i + 2]) << 24)) >> 8) / 8388608.0f;
                    else x = float(double(std::int32_t(le32(d + i))) / 2147483648.0);
                    clip.samples.push_back(x);
                }
            } else if (*format == 3 && *bits == 32) {
                // Float samples are copied byte for byte, so this relies on the host's float being
                // little-endian IEEE 754.
                clip.samples.resize(size / 4);
                // A chunk of under four bytes holds no sample, and an empty vector's data() may be null.
                if (!clip.samples.empty()) std::memcpy(clip.samples.data(), d, clip.samples.size() * 4);
            } else {
                return fail("unsupported WAV sample format");
            }
            // Only the first data chunk is read; if several format chunks come before it, the last
            // one counts.
            return clip;
        }
        // Odd-sized chunks carry one pad byte, which is skipped to reach the next header.
        pos = body + size + (size & 1);
    }
    return fail("the WAV file has no data chunk");
}

Result<WavClip> read_wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path);
    // The whole file is read into memory; the extra parentheses keep this a variable declaration
    // and not a function declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_wav(bytes);
}

std::vector<std::uint8_t> wav_bytes_i16(std::span<const std::int16_t> samples, std::uint32_t rate) {
    std::vector<std::uint8_t> out;
    std::uint32_t data = std::uint32_t(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The header is 44 bytes, and the RIFF size counts everything after its own 8 bytes: 16000
    // samples give 32000 data bytes, a RIFF size of 32036 and a 32044-byte file.
    put32(out, 36 + data);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, rate);
    put32(out, rate * 2);
    put16(out, 2);
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, data);
    // Each sample is written as its two's-complement bit pattern, little-endian, which `parse_wav`
    // reads back as 16-bit PCM.
    for (auto s : samples) put16(out, std::uint16_t(s));
    return out;
}

std::vector<float> generate_zeros(std::uint32_t rate, double seconds) {
    // Negative durations give an empty vector, and lengths are truncated: 0.0105 s at 16000 Hz is
    // 168 samples.
    return std::vector<float>(std::size_t(std::max(0.0, seconds) * rate), 0.0f);
}

std::vector<float> generate_silence(std::uint32_t rate, double seconds, std::uint32_t seed) {
    // A fixed seed makes the noise repeat exactly from run to run; samples are uniform in ±0.0006.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> noise(-0.0006f, 0.0006f);
    std::vector<float> out(std::size_t(std::max(0.0, seconds) * rate));
    for (auto& x : out) x = noise(gen);
    return out;
}

std::vector<float> generate_tone(std::uint32_t rate, double seconds, double hz, double amplitude) {
    std::vector<float> out(std::size_t(std::max(0.0, seconds) * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

std::vector<float> generate_speech_like(std::uint32_t rate, const std::vector<double>& pattern, double amplitude,
                                        std::uint32_t seed) {
    std::vector<float> out;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> noise(-0.0006f, 0.0006f);
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        std::size_t n = std::size_t(std::max(0.0, pattern[k]) * rate);
        // Even entries of the pattern are voice and odd entries are pauses, so {1.0, 0.5} at 16000
        // Hz gives 16000 voiced samples and then 8000 samples of noise.
        bool voiced = k % 2 == 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Time restarts at zero in every segment, so each burst begins its swell at 0.55; the
            // swell stays between 0.1 and 1.0.
            double t = double(i) / rate;
            // Noise is drawn for every sample, voiced or not, so one seed always yields the same
            // output for a given pattern.
            float x = noise(gen);
            if (voiced) {
                // A 140 Hz buzz with a few harmonics, swelling at about 4 syllables a second and
                // never fully closing, so every 40 ms block of a burst carries voice.
                double swell = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4.0 * t);
                double buzz = 0.6 * std::sin(2 * std::numbers::pi * 140 * t) + 0.3 * std::sin(2 * std::numbers::pi * 280 * t) +
                              0.1 * std::sin(2 * std::numbers::pi * 420 * t);
                x += float(amplitude * swell * buzz);
            }
            out.push_back(x);
        }
    }
    return out;
}

std::vector<float> interleave(const std::vector<float>& mono, std::uint16_t channels) {
    std::vector<float> out;
    out.reserve(mono.size() * std::max<std::uint16_t>(1, channels));
    for (float x : mono)
        for (std::uint16_t c = 0; c < std::max<std::uint16_t>(1, channels); ++c) out.push_back(x);
    return out;
}

SimMicrophone::SimMicrophone(std::string name, AudioConfig config) : name_(std::move(name)), config_(config) {}

void SimMicrophone::set_signal(std::vector<float> interleaved, bool stop_after_signal) {
    std::lock_guard guard(feed_->lock);
    // Streams already running keep their own read position, so a replaced signal continues from
    // there. The flag applies to every stream sharing the Feed.
    feed_->signal = std::move(interleaved);
    feed_->stop_after_signal = stop_after_signal;
}

void SimMicrophone::push(std::vector<float> interleaved) {
    {
        std::lock_guard guard(feed_->lock);
        feed_->pushed.push_back(std::move(interleaved));
    }
    // The notify wakes a stream idling after its signal ran out, so the chunk is picked up without
    // waiting out the idle slice.
    feed_->changed.notify_all();
}

// This is not under the Feed lock. Streams copy the failures when built, so only later builds see
// the change, while `name` and `default_input_config` read it directly.
void SimMicrophone::set_failures(SimMicFailures failures) { failures_ = std::move(failures); }

void SimMicrophone::set_speed(double speed) {
    std::lock_guard guard(feed_->lock);
    feed_->speed = speed;
}

void SimMicrophone::set_chunk_ms(std::uint32_t ms) {
    std::lock_guard guard(feed_->lock);
    feed_->chunk_ms = ms;
}

void SimMicrophone::keep_opening() {
    std::lock_guard guard(feed_->lock);
    // No notify is needed: waiters only sleep while the gate is held.
    feed_->opening_held = true;
}

void SimMicrophone::finish_opening() {
    {
        std::lock_guard guard(feed_->lock);
        feed_->opening_held = false;
    }
    // This releases every stream waiting in `play` at once.
    feed_->changed.notify_all();
}

int SimMicrophone::openings_waiting() const {
    std::lock_guard guard(feed_->lock);
    return feed_->openings_waiting;
}

Result<std::string> SimMicrophone::name() const {
    if (failures_.name) return fail(*failures_.name);
    return name_;
}

Result<AudioConfig> SimMicrophone::default_input_config() const {
    if (failures_.config) return fail(*failures_.config);
    return config_;
}

Result<std::unique_ptr<AudioStream>> SimMicrophone::build_input_stream(const AudioConfig& config,
                                                                       StreamCallbacks callbacks) {
    if (failures_.build) return fail(*failures_.build);
    // Only formats that `deliver` can convert are accepted.
    if (config.format != SampleFormat::f32 && config.format != SampleFormat::i16 && config.format != SampleFormat::u16)
        return fail("The requested stream type is not supported by the device.");
    // This counts successful builds, whether or not the stream is ever played.
    built_.fetch_add(1);
    // The stream shares the Feed and the running counter through shared pointers, so both stay
    // alive if the stream outlives the microphone.
    return std::unique_ptr<AudioStream>(new SimStream(feed_, config, std::move(callbacks), failures_, running_));
}

void SimAudio::add_device(std::shared_ptr<SimMicrophone> device, bool make_default) {
    std::lock_guard guard(lock_);
    // The first device added becomes the default; a later device takes over only when
    // `make_default` is set.
    if (make_default || !default_) default_ = device;
    devices_.push_back(std::move(device));
}

void SimAudio::remove_all_devices() {
    std::lock_guard guard(lock_);
    devices_.clear();
    // After this, `default_input_device` returns null until a device is added again.
    default_.reset();
}

void SimAudio::set_enumeration_error(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    enumeration_error_ = std::move(error);
}

Result<std::vector<std::shared_ptr<AudioDevice>>> SimAudio::input_devices() {
    std::lock_guard guard(lock_);
    // The enumeration error affects only this list; `default_input_device` still answers.
    if (enumeration_error_) return fail(*enumeration_error_);
    return std::vector<std::shared_ptr<AudioDevice>>(devices_.begin(), devices_.end());
}

std::shared_ptr<AudioDevice> SimAudio::default_input_device() {
    std::lock_guard guard(lock_);
    return default_;
}

}  // namespace vexo::platform::sim
