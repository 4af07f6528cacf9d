/*
 * Implements one hold's microphone capture: two small channels between threads, the capture
 * thread, the audio callbacks and the conversions readers apply to the captured samples. The stop
 * channel counts live senders under a lock, so the capture thread ends on a stop message or once
 * every sender is gone. The report channel keeps only the first report. `run_capture` opens a
 * device, installs a callback for its sample format, reports, then runs a restocking thread until
 * the stop. Callbacks mix to mono into `CaptureBuffer::samples`; readers turn those floats into 16
 * kHz 16-bit samples through `pcm_16k`, either handing out only new samples or extending an
 * earlier clip.
 */
#include "dictation/capture.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <thread>

#include "base/log.hpp"
#include "platform/audio.hpp"

namespace vexo {

// Each live sender is counted: the receiver's wait also ends when the count falls to zero.
CaptureStopSender::CaptureStopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {
    std::lock_guard guard(state_->lock);
    ++state_->senders;
}
// A copy is a further sender, so it takes the counting constructor.
CaptureStopSender::CaptureStopSender(const CaptureStopSender& other) : CaptureStopSender(other.state_) {}
// The old channel is released first, which may bring its count to zero and wake its receiver; the
// guard keeps a self-assignment from dropping its own count.
CaptureStopSender& CaptureStopSender::operator=(const CaptureStopSender& other) {
    if (this != &other) {
        release();
        state_ = other.state_;
        if (state_) {
            std::lock_guard guard(state_->lock);
            ++state_->senders;
        }
    }
    return *this;
}
// A move hands the same sender over without changing the count; the moved-from object has no
// state, so its `release` does nothing.
CaptureStopSender::CaptureStopSender(CaptureStopSender&& other) noexcept : state_(std::move(other.state_)) {}
CaptureStopSender& CaptureStopSender::operator=(CaptureStopSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}
CaptureStopSender::~CaptureStopSender() { release(); }

// Notifies after unlocking so a waiting receiver re-checks `senders == 0`.
void CaptureStopSender::release() {
    if (!state_) return;
    {
        std::lock_guard guard(state_->lock);
        --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
}

// The flag stays set, so sending again or before the receiver waits still ends the wait.
void CaptureStopSender::send() {
    if (!state_) return;
    {
        std::lock_guard guard(state_->lock);
        state_->stopped = true;
    }
    state_->changed.notify_all();
}

// The predicate is checked under the lock, so a stop sent before this call is not missed.
void CaptureStopReceiver::wait() {
    std::unique_lock guard(state_->lock);
    state_->changed.wait(guard, [&] { return state_->stopped || state_->senders == 0; });
}

std::pair<CaptureStopSender, CaptureStopReceiver> capture_stop_channel() {
    auto state = std::make_shared<detail::StopState>();
    return {CaptureStopSender(state), CaptureStopReceiver(state)};
}

// Only the first report is kept; any later send leaves it as it was.
void CaptureReportSender::send(Result<void> report) {
    {
        std::lock_guard guard(state_->lock);
        if (state_->report) return;
        state_->report = std::move(report);
    }
    state_->changed.notify_all();
}

// `wait_for` with a stop token returns false on a timeout or a stop request without a report; a
// report is returned as a copy, so waiting again gives the same one.
std::optional<Result<void>> CaptureReportReceiver::wait_for(std::chrono::milliseconds timeout,
                                                            std::stop_token give_up) {
    std::unique_lock guard(state_->lock);
    if (!state_->changed.wait_for(guard, give_up, timeout, [&] { return state_->report.has_value(); })) return std::nullopt;
    return state_->report;
}

std::pair<CaptureReportSender, CaptureReportReceiver> capture_report_channel() {
    auto state = std::make_shared<CaptureReportState>();
    return {CaptureReportSender(state), CaptureReportReceiver(state)};
}

// A named microphone must match a device name exactly; no match, or a failed listing, falls back
// to the default device. Each failure path sends one report and returns.
void run_capture(platform::Audio& audio, std::shared_ptr<CaptureBuffer> buffer, CaptureStopReceiver stop,
                 CaptureReportSender report, std::optional<std::string> microphone) {
    std::shared_ptr<platform::AudioDevice> device;
    if (microphone && !microphone->empty()) {
        if (auto devices = audio.input_devices()) {
            for (auto& d : *devices) {
                auto name = d->name();
                if (name && *name == *microphone) {
                    device = d;
                    break;
                }
            }
        }
    }
    if (!device) device = audio.default_input_device();
    if (!device) {
        report.send(fail("there is no input device"));
        return;
    }
    auto config = device->default_input_config();
    if (!config) {
        report.send(fail(config.error()));
        return;
    }
    // Stored before the stream is built, so it is in place before any callback appends samples.
    buffer->rate.store(config->sample_rate);

    const std::uint16_t channels = config->channels;
    platform::StreamCallbacks callbacks;
    // One callback is installed per stream format; any other format is refused before the stream
    // exists.
    switch (config->format) {
        case platform::SampleFormat::f32:
            callbacks.on_f32 = [buffer, channels](std::span<const float> chunk) { on_samples(*buffer, channels, chunk); };
            break;
        case platform::SampleFormat::i16:
            callbacks.on_i16 = [buffer, channels](std::span<const std::int16_t> chunk) { on_samples(*buffer, channels, chunk); };
            break;
        case platform::SampleFormat::u16:
            callbacks.on_u16 = [buffer, channels](std::span<const std::uint16_t> chunk) { on_samples(*buffer, channels, chunk); };
            break;
        default:
            report.send(fail("the microphone records as " + std::string(platform::sample_format_name(config->format)) +
                             ", which is not supported"));
            return;
    }
    // Stream errors are only logged; the capture goes on until the stop.
    callbacks.on_error = [](const std::string& description) {
        log_line("dictation", "microphone error: " + log_peer(description));
    };
    callbacks.on_ended = [buffer] { buffer->ended.store(true); };

    auto stream = device->build_input_stream(*config, std::move(callbacks));
    if (!stream) {
        report.send(fail(stream.error()));
        return;
    }
    if (auto played = (*stream)->play(); !played) {
        report.send(fail(played.error()));
        return;
    }
    // Success is reported only once the stream plays.
    report.send({});
    // The stocker is stopped and joined as the function returns, after the stream has been dropped
    // on the last line.
    std::jthread stocker([buffer](std::stop_token st) { buffer->keep_stocked(st); });
    stop.wait();
    stream->reset();
}

// The flag is cleared before unlocking, so a request made while `stock` runs sets it again and
// brings another round; `stock` runs unlocked so `want_stock` never waits on it. The wait returns
// false once `stop` is requested, ending the loop.
void CaptureBuffer::keep_stocked(std::stop_token stop) {
    std::unique_lock guard(stock_lock_);
    while (stock_wanted_.wait(guard, stop, [&] { return restock_; })) {
        restock_ = false;
        guard.unlock();
        samples.stock();
        guard.lock();
    }
}

// The flag keeps a request made while the stocker is busy from being lost.
void CaptureBuffer::want_stock() {
    {
        std::lock_guard guard(stock_lock_);
        restock_ = true;
    }
    stock_wanted_.notify_one();
}

namespace {

// Mixes whole frames of `Step` channels (0: `channels` of them, known only at run time) to mono
// straight into the buffer's chunks (a trailing part frame is dropped), then publishes the
// chunk's level. Mono and stereo get loops of their own: the callback's work is this loop.
template <std::size_t Step, class S, class ToFloat>
void append_frames(CaptureBuffer& buffer, std::size_t channels, std::span<const S> chunk, ToFloat to_float) {
    const std::size_t step = Step == 0 ? channels : Step;
    const std::size_t frames = chunk.size() / step;
    // With no whole frame the previous levels stay published.
    if (frames == 0) return;
    const std::size_t started = buffer.samples.chunks_started();
    double sum = 0;
    float peak = 0;
    for (std::size_t done = 0; done < frames;) {
        // `room` is the writable part of the current chunk; a callback chunk larger than it is
        // written over several chunks, committing each part.
        auto room = buffer.samples.room();
        const std::size_t n = std::min(room.size(), frames - done);
        const S* in = chunk.data() + done * step;
        for (std::size_t i = 0; i < n; ++i, in += step) {
            float x;
            if (step == 1) {
                x = to_float(in[0]);
            } else {
                float mix = 0;
                for (std::size_t c = 0; c < step; ++c) mix += to_float(in[c]);
                x = mix / float(step);
            }
            room[i] = x;
            sum += double(x) * double(x);
            float a = std::fabs(x);
            if (a > peak) peak = a;  // NaN never compares greater
        }
        buffer.samples.commit(n);
        done += n;
    }
    // The level covers the whole callback chunk: frames of 0.5 and -0.5 give an RMS of 0.5.
    buffer.rms.store(float(std::sqrt(sum / double(frames))));
    buffer.peak.store(peak);
    // A restock is wanted only when this call started a chunk.
    if (buffer.samples.chunks_started() != started) buffer.want_stock();
}

template <class S, class ToFloat>
void append_mono(CaptureBuffer& buffer, std::uint16_t channels, std::span<const S> chunk, ToFloat to_float) {
    // A channel count of 0 is treated as mono.
    if (channels < 2) return append_frames<1>(buffer, 1, chunk, to_float);
    if (channels == 2) return append_frames<2>(buffer, 2, chunk, to_float);
    append_frames<0>(buffer, channels, chunk, to_float);
}

// Scales by 32768 and clamps: 0.5 gives 16384, 1.0 gives 32767, -1.0 gives -32768; a value of
// -0.5/32768 gives v = -0.5, rounded to -1.
std::int16_t to_i16(float x) {
    if (std::isnan(x)) return 0;
    const double v = double(x) * 32768.0;  // exact: a float has 24 bits
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    // Halves away from zero; v ± 0.5 is exact in a double, and the conversion cuts toward zero.
    return std::int16_t(int(v < 0 ? v - 0.5 : v + 0.5));
}

// The output count is floor(n · 16000 / rate): 480 samples at 48 kHz give 160, 441 at 44.1 kHz
// give 160.
std::size_t resampled_size(std::size_t n, std::uint32_t rate) {
    if (rate == 16000 || n == 0 || rate == 0) return n;
    return std::size_t(double(n) / (double(rate) / 16000.0));  // floor: the quotient is not negative
}

// Resamples `n` samples read through `in(k)` to 16 kHz, handing each output from the `first` on
// to `put(i, value)`: block means when going down, linear steps when going up. Positions are
// never negative, so a conversion to an integer is their floor.
template <class In, class Put>
void resample_16k(In in, std::size_t n, std::uint32_t rate, Put put, std::size_t first = 0) {
    const std::size_t m = resampled_size(n, rate);
    if (rate == 16000 || n == 0 || rate == 0) {
        for (std::size_t i = first; i < n; ++i) put(i, in(i));
        return;
    }
    const double e = double(rate) / 16000.0;
    // Going down, output i is the mean of inputs [floor(i·e), floor((i+1)·e)): at e = 2.75625,
    // output 1 averages inputs 2, 3 and 4. The clamp keeps at least one input and stays inside
    // `n`.
    if (e > 1.0) {
        for (std::size_t i = first; i < m; ++i) {
            std::size_t start = std::size_t(double(i) * e);
            std::size_t end = std::size_t(double(i + 1) * e);
            end = std::clamp(end, start + 1, n);
            start = std::min(start, n - 1);
            float sum = 0;
            for (std::size_t k = start; k < end; ++k) sum += in(k);
            put(i, sum / float(end - start));
        }
    } else {
        // Going up, output i interpolates at p = i·e: at 8 kHz (e = 0.5), output 3 is the mean of
        // inputs 1 and 2; past the end the last input stands in for its missing neighbour.
        for (std::size_t i = first; i < m; ++i) {
            double p = double(i) * e;
            std::size_t k = std::size_t(p);
            float a = in(std::min(k, n - 1));
            float b = in(std::min(k + 1, n - 1));
            put(i, float(double(a) + double(b - a) * (p - double(k))));
        }
    }
}

// Samples [from, view's end) of a capture as 16 kHz 16-bit samples, in place of what `out` held
// from its `first` sample on (those before it are kept as they are).
// `pcm_16k` at a whole ratio `E` (0: `e`, known only when running; the usual ratios are known
// when compiling, so their sums are unrolled).
template <std::size_t E>
void pcm_16k_whole(const ChunkView<float>& view, std::size_t from, std::vector<std::int16_t>& out, std::size_t first,
                   std::size_t e = E) {
    if constexpr (E != 0) e = E;
    // Each block holds the inputs of `per_block` outputs: at e = 3, 1280 outputs from 3840 inputs.
    std::array<float, 3840> block;
    const std::size_t per_block = block.size() / e;
    for (std::size_t i = first; i < out.size();) {
        const std::size_t count = std::min(out.size() - i, per_block);
        // Read in place when the run lies in one chunk, as a tick's usually does.
        const float* src = view.contiguous(from + i * e, from + (i + count) * e);
        if (!src) {
            view.copy(from + i * e, from + (i + count) * e, block.data());
            src = block.data();
        }
        for (std::size_t j = 0; j < count; ++j) {
            float sum = 0;
            if constexpr (E != 0) {
                for (std::size_t k = 0; k < E; ++k) sum += src[j * E + k];
            } else {
                for (std::size_t k = 0; k < e; ++k) sum += src[j * e + k];
            }
            out[i + j] = to_i16(sum / float(e));
        }
        i += count;
    }
}

void pcm_16k(const ChunkView<float>& view, std::size_t from, std::uint32_t rate, std::vector<std::int16_t>& out,
             std::size_t first = 0) {
    // A `from` at or past the end gives no samples.
    const std::size_t n = view.size() > from ? view.size() - from : 0;
    // Resizing keeps the samples before `first`, which are not written again.
    out.resize(resampled_size(n, rate));
    first = std::min(first, out.size());
    if (rate > 16000 && rate % 16000 == 0) {
        // A whole ratio (48 kHz, 32 kHz...): each output is the mean of the next `e` inputs, the
        // same sums in the same order as below, read from flat blocks instead of through the
        // chunk table one sample at a time.
        switch (rate / 16000) {
            case 2: return pcm_16k_whole<2>(view, from, out, first);
            case 3: return pcm_16k_whole<3>(view, from, out, first);
            case 6: return pcm_16k_whole<6>(view, from, out, first);
            // Whole ratios other than 2, 3 and 6 take the same sums with `e` known only at run
            // time.
            default: return pcm_16k_whole<0>(view, from, out, first, rate / 16000);
        }
    }
    resample_16k([&](std::size_t k) { return view[from + k]; }, n, rate,
                 [&](std::size_t i, float x) { out[i] = to_i16(x); }, first);
}

// 0 means the rate is not stored yet; 1 is used in its place, as `CaptureSnapshot` defaults to.
std::uint32_t known_rate(const CaptureBuffer& buffer) {
    const std::uint32_t rate = buffer.rate.load();
    return rate == 0 ? 1 : rate;
}

}  // namespace

void on_samples(CaptureBuffer& buffer, std::uint16_t channels, std::span<const float> chunk) {
    append_mono(buffer, channels, chunk, [](float x) { return x; });
}
void on_samples(CaptureBuffer& buffer, std::uint16_t channels, std::span<const std::int16_t> chunk) {
    // Dividing by 32768 maps -32768 to -1.0 and 32767 just below 1.0.
    append_mono(buffer, channels, chunk, [](std::int16_t x) { return float(x) / 32768.0f; });
}
void on_samples(CaptureBuffer& buffer, std::uint16_t channels, std::span<const std::uint16_t> chunk) {
    // Unsigned samples are centred first: 0 gives -1.0, 32768 gives 0.
    append_mono(buffer, channels, chunk, [](std::uint16_t x) { return (float(x) - 32768.0f) / 32768.0f; });
}

// A trailing part frame is dropped, as in the callbacks.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
    if (channels < 2) return {samples.begin(), samples.end()};
    std::vector<float> out;
    out.reserve(samples.size() / channels);
    for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[i + c];
        out.push_back(sum / float(channels));
    }
    return out;
}

std::vector<float> resample_to_16k(std::span<const float> in, std::uint32_t rate) {
    std::vector<float> out(resampled_size(in.size(), rate));
    resample_16k([&](std::size_t k) { return in[k]; }, in.size(), rate, [&](std::size_t i, float x) { out[i] = x; });
    return out;
}

std::vector<std::int16_t> f32_to_i16(std::span<const float> samples) {
    std::vector<std::int16_t> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), to_i16);
    return out;
}

std::vector<float> i16_to_f32(std::span<const std::int16_t> samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = float(samples[i]) / 32768.0f;
    return out;
}

std::vector<std::int16_t> CaptureAudioSource::operator()() { return take_new_audio(*this); }
void CaptureAudioSource::operator()(std::vector<std::int16_t>& fresh) { take_new_audio(*this, fresh); }

std::vector<std::int16_t> take_new_audio(CaptureAudioSource& source) {
    std::vector<std::int16_t> fresh;
    take_new_audio(source, fresh);
    return fresh;
}

// `handed_out` is moved to the view's end, so the next call starts where this one stopped: at 48
// kHz, a view of 4800 samples hands out 1600, and a view of 9600 on the next call hands out the
// 1600 from 4800 on.
void take_new_audio(CaptureAudioSource& source, std::vector<std::int16_t>& fresh) {
    const std::uint32_t rate = known_rate(*source.buffer);
    auto& view = source.view;
    source.buffer->samples.view_into(view, source.handed_out);
    const std::size_t from = std::min(source.handed_out, view.size());
    source.handed_out = view.size();
    pcm_16k(view, from, rate, fresh);
}

// The samples are copied at the device rate, without conversion.
CaptureSnapshot capture_snapshot(const CaptureBuffer& buffer) {
    CaptureSnapshot snap;
    snap.samples = buffer.samples.copy(0, buffer.samples.size());
    snap.rate = known_rate(buffer);
    return snap;
}

std::vector<std::int16_t> clip_16k(const CaptureBuffer& buffer) {
    std::vector<std::int16_t> out;
    extend_clip_16k(buffer, out);
    return out;
}

// Going down, each earlier output i < m read only inputs below (i+1)·e ≤ n, all of which were
// present, so only the tail needs computing.
void extend_clip_16k(const CaptureBuffer& buffer, std::vector<std::int16_t>& clip) {
    const std::uint32_t rate = known_rate(buffer);
    std::size_t first = clip.size();
    // Going up, the last sample leaned on a neighbour that may have arrived since.
    if (rate < 16000 && first > 0) --first;
    pcm_16k(buffer.samples.view(), 0, rate, clip, first);
}

// Each block's RMS; the last block may be shorter, and a block size of 0 gives none.
std::vector<double> block_levels(std::span<const std::int16_t> samples, std::size_t block) {
    std::vector<double> out;
    if (block == 0) return out;
    for (std::size_t i = 0; i < samples.size(); i += block) {
        std::size_t end = std::min(samples.size(), i + block);
        double sum = 0;
        for (std::size_t k = i; k < end; ++k) sum += double(samples[k]) * double(samples[k]);
        out.push_back(std::sqrt(sum / double(end - i)));
    }
    return out;
}

// Blocks of 320 samples are 20 ms at 16 kHz. The noise floor is the 10th-percentile block level,
// and the threshold is four times it, held within [64, 500]: a floor of 30 gives 120. With one
// loud block at index 100, the span is [27200, 38720), under 24000 samples, so only the leading
// zero samples are cut instead.
std::span<const std::int16_t> trim_to_speech(std::span<const std::int16_t> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return {};
    auto levels = block_levels(samples, 320);
    auto sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    double noise = sorted[sorted.size() / 10];
    double threshold = std::min(std::max(noise * 4.0, 64.0), 500.0);
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] > threshold) {
            if (!first) first = i;
            last = i;
        }
    }
    if (!first) return {};
    std::size_t start = *first * 320 > 4800 ? *first * 320 - 4800 : 0;
    std::size_t end = std::min(n, (*last + 1) * 320 + 6400);
    if (end - start >= 24000) return samples.subspan(start, end - start);
    std::size_t nz = 0;
    while (nz < n && samples[nz] == 0) ++nz;
    if (nz == n) return samples;
    return samples.subspan(nz);
}

// Little-endian, low byte first: -2 becomes 0xFE then 0xFF.
std::vector<std::uint8_t> pcm_bytes(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out;
    out.reserve(samples.size() * 2);
    for (auto s : samples) {
        auto u = std::uint16_t(s);
        out.push_back(std::uint8_t(u & 0xFF));
        out.push_back(std::uint8_t(u >> 8));
    }
    return out;
}

// On a little-endian machine the samples' own memory already holds `pcm_bytes`'s layout, and
// `scratch` is left untouched.
std::span<const std::uint8_t> pcm_bytes_view(std::span<const std::int16_t> samples, std::vector<std::uint8_t>& scratch) {
    if constexpr (std::endian::native == std::endian::little) {
        return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
    } else {
        scratch = pcm_bytes(samples);
        return scratch;
    }
}

}  // namespace vexo
