#pragma once
// Microphone capture for one hold: the shared sample buffer, the capture thread, and the sample
// arithmetic every later step shares (mono, 16 kHz, signed 16-bit).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dictation/sample_chunks.hpp"

namespace vexo::platform {
class Audio;
}

namespace vexo {

// One per hold: everything captured since the hold began, mono at the device's rate. The audio
// callback appends without a lock or an allocation of its own (spare chunks are kept stocked by
// `keep_stocked`); readers take views and copy out without holding the writer up.
struct CaptureBuffer {
    // Four spare chunks of 16384 samples: over a second of 48 kHz audio between restocks; the
    // table has room for about 6 minutes of 48 kHz audio before it grows.
    SampleChunks<float> samples{4, 1024};
    std::atomic<std::uint32_t> rate{0};  // written once before the stream starts
    std::atomic<float> rms{0.0f};     // of the latest chunk
    std::atomic<float> peak{0.0f};
    // The microphone's stream ended for good during the hold (unplugged, the sound server gone):
    // nothing more will arrive, and what is here is all the hold has.
    std::atomic<bool> ended{false};

    // The capture thread's side job while the stream runs: restocks the spare chunks whenever the
    // writer has started a chunk, until `stop`.
    void keep_stocked(std::stop_token stop);
    // The writer's call after starting a chunk.
    void want_stock();

private:
    std::mutex stock_lock_;
    std::condition_variable_any stock_wanted_;
    bool restock_ = false;
};

// The stop signal of the capture thread: any message, or every sender gone, ends the capture.
class CaptureStopSender;
class CaptureStopReceiver;
std::pair<CaptureStopSender, CaptureStopReceiver> capture_stop_channel();

namespace detail {
struct StopState {
    std::mutex lock;
    std::condition_variable changed;
    int senders = 0;
    bool stopped = false;
};
}  // namespace detail

class CaptureStopSender {
public:
    CaptureStopSender(const CaptureStopSender& other);
    CaptureStopSender& operator=(const CaptureStopSender& other);
    CaptureStopSender(CaptureStopSender&& other) noexcept;
    CaptureStopSender& operator=(CaptureStopSender&& other) noexcept;
    ~CaptureStopSender();
    void send();

private:
    friend std::pair<CaptureStopSender, CaptureStopReceiver> capture_stop_channel();
    explicit CaptureStopSender(std::shared_ptr<detail::StopState> state);
    void release();
    std::shared_ptr<detail::StopState> state_;
};

class CaptureStopReceiver {
public:
    // Blocks until a stop message arrives or every sender is gone.
    void wait();

private:
    friend std::pair<CaptureStopSender, CaptureStopReceiver> capture_stop_channel();
    explicit CaptureStopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StopState> state_;
};

// One result from the capture thread to the start of the hold: opened, or an error text.
// Sending works even when the receiver is gone (the report is then lost).
struct CaptureReportState {
    std::mutex lock;
    std::condition_variable_any changed;
    std::optional<Result<void>> report;
};
class CaptureReportSender {
public:
    explicit CaptureReportSender(std::shared_ptr<CaptureReportState> s) : state_(std::move(s)) {}
    void send(Result<void> report);

private:
    std::shared_ptr<CaptureReportState> state_;
};
class CaptureReportReceiver {
public:
    explicit CaptureReportReceiver(std::shared_ptr<CaptureReportState> s) : state_(std::move(s)) {}
    // None when no report came within the time, or once `give_up` was asked to stop (the hold
    // ended before its microphone answered).
    std::optional<Result<void>> wait_for(std::chrono::milliseconds timeout, std::stop_token give_up = {});

private:
    std::shared_ptr<CaptureReportState> state_;
};
std::pair<CaptureReportSender, CaptureReportReceiver> capture_report_channel();

// The capture thread's body: opens the chosen microphone (the `microphone` preference, else the
// default device), reports exactly once, then runs the stream until the stop.
void run_capture(platform::Audio& audio, std::shared_ptr<CaptureBuffer> buffer, CaptureStopReceiver stop,
                 CaptureReportSender report, std::optional<std::string> microphone);

// The data path of every stream format: mixed to mono straight into the buffer.
void on_samples(CaptureBuffer& buffer, std::uint16_t channels, std::span<const float> chunk);
void on_samples(CaptureBuffer& buffer, std::uint16_t channels, std::span<const std::int16_t> chunk);
void on_samples(CaptureBuffer& buffer, std::uint16_t channels, std::span<const std::uint16_t> chunk);

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);
std::vector<float> resample_to_16k(std::span<const float> mono, std::uint32_t rate);
std::vector<std::int16_t> f32_to_i16(std::span<const float> samples);
std::vector<float> i16_to_f32(std::span<const std::int16_t> samples);

// The hold's audio source for the live session: hands out, as 16 kHz 16-bit samples, what was
// captured since its previous call.
struct CaptureAudioSource {
    std::shared_ptr<CaptureBuffer> buffer;
    std::size_t handed_out = 0;
    ChunkView<float> view{};  // the last call's, kept for its memory
    std::vector<std::int16_t> operator()();
    void operator()(std::vector<std::int16_t>& fresh);  // into `fresh`, reusing its memory
};
std::vector<std::int16_t> take_new_audio(CaptureAudioSource& source);
void take_new_audio(CaptureAudioSource& source, std::vector<std::int16_t>& fresh);

struct CaptureSnapshot {
    std::vector<float> samples;
    std::uint32_t rate = 1;
};
CaptureSnapshot capture_snapshot(const CaptureBuffer& buffer);
// Everything captured so far as 16 kHz 16-bit samples, resampled straight from the chunks.
std::vector<std::int16_t> clip_16k(const CaptureBuffer& buffer);
// `clip` (the buffer's `clip_16k` of some time ago) made the buffer's `clip_16k` now, resampling
// only what arrived since: the same samples as resampling the whole again.
void extend_clip_16k(const CaptureBuffer& buffer, std::vector<std::int16_t>& clip);

std::vector<double> block_levels(std::span<const std::int16_t> samples, std::size_t block);

// The part of a 16 kHz clip that holds its speech (with 300 ms before and 400 ms after).
std::span<const std::int16_t> trim_to_speech(std::span<const std::int16_t> samples);

std::vector<std::uint8_t> pcm_bytes(std::span<const std::int16_t> samples);
// The same bytes without a copy where the machine itself is little-endian; elsewhere they are
// made in `scratch`. Valid while the samples (and `scratch`) are.
std::span<const std::uint8_t> pcm_bytes_view(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& scratch);

}  // namespace vexo
