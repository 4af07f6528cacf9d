/*
 * Tests the dictation capture path, from the sample maths up to the capture thread. The pure
 * functions convert float and 16-bit samples, downmix interleaved frames, resample to 16 kHz,
 * measure block levels, lay out little-endian PCM and trim a clip to its speech. on_samples feeds
 * a CaptureBuffer, whose SampleChunks store is read back by copy, view, capture_snapshot and
 * clip_16k, and by the CaptureAudioSource, which hands out only what arrived since its last call.
 * run_capture runs on its own thread against simulated microphones: it sends one report when it
 * opens a device or fails, and ends once a stop is sent or every stop sender is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/log.hpp"
#include "dictation/capture.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

using namespace vexo;
using namespace std::chrono_literals;
namespace sim = vexo::platform::sim;
using platform::AudioConfig;
using platform::SampleFormat;

TEST(Capture, ConversionsRoundHalfAwayClampAndZeroNaN) {
    struct Case {
        float in;
        std::int16_t out;
    } cases[] = {{1.0f, 32767},        {-1.0f, -32768},       {0.5f, 16384},         {NAN, 0},
                 {2.0f, 32767},        {-3.0f, -32768},       {0.5f / 32768, 1},     {-0.5f / 32768, -1},
                 {1.5f / 32768, 2},    {0.49f / 32768, 0},    {0.0f, 0}};
    for (auto c : cases) {
        float x = c.in;
        EXPECT_EQ(f32_to_i16(std::span(&x, 1))[0], c.out) << c.in;
    }
    // Dividing by 32768 maps the lowest sample exactly onto -1.0.
    std::int16_t lo = -32768;
    EXPECT_EQ(i16_to_f32(std::span(&lo, 1))[0], -1.0f);
}

// With two channels the seven samples form three whole frames, (1+0)/2, (0.5+0.5)/2 and (-1+1)/2,
// and the lone 0.9 is dropped; one or zero channels return the input unchanged.
TEST(Capture, DownmixAveragesWholeFramesAndDropsTheRest) {
    std::vector<float> st = {1, 0, 0.5f, 0.5f, -1, 1, 0.9f};
    EXPECT_EQ(downmix_to_mono(st, 2), (std::vector<float>{0.5f, 0.5f, 0.0f}));
    EXPECT_EQ(downmix_to_mono(st, 1), st);
    EXPECT_EQ(downmix_to_mono(st, 0), st);
}

TEST(Capture, ResampleTable) {
    // The ramp's values equal their indices, so each output shows which inputs it averaged.
    std::vector<float> ramp(48);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    // 48 kHz: every 3 samples become their mean.
    auto r48 = resample_to_16k(ramp, 48000);
    ASSERT_EQ(r48.size(), 16u);
    // The first block is 0, 1 and 2, mean 1; the last is 45, 46 and 47, mean 46.
    EXPECT_FLOAT_EQ(r48[0], 1.0f);
    EXPECT_FLOAT_EQ(r48[15], 46.0f);
    // 44.1 kHz: blocks of 2 or 3 samples, mostly 3.
    std::vector<float> ones(441, 1.0f);
    // 441 samples at a ratio of 2.75625 give exactly 160 outputs, and a constant input stays
    // constant whatever the block lengths.
    auto r44 = resample_to_16k(ones, 44100);
    EXPECT_EQ(r44.size(), 160u);
    for (float x : r44) EXPECT_FLOAT_EQ(x, 1.0f);
    std::vector<float> idx(12);
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = float(i);
    auto r44b = resample_to_16k(idx, 44100);  // ratio 2.75625: [0,2) [2,5) [5,8) [8,11)
    // The block ends are the floors of 2.75625, 5.5125, 8.26875 and 11.025; sample 11 does not
    // fill a fifth block, so only four outputs come out.
    ASSERT_EQ(r44b.size(), 4u);
    EXPECT_FLOAT_EQ(r44b[0], 0.5f);
    EXPECT_FLOAT_EQ(r44b[1], 3.0f);
    EXPECT_FLOAT_EQ(r44b[2], 6.0f);
    EXPECT_FLOAT_EQ(r44b[3], 9.0f);
    // 8 kHz: linear interpolation to twice the length, the last sample held.
    std::vector<float> up = {0, 2, 4};
    // Each new sample lies midway between its neighbours, so 0 and 2 give 1; after the last input
    // there is no neighbour, so 4 is repeated.
    EXPECT_EQ(resample_to_16k(up, 8000), (std::vector<float>{0, 1, 2, 3, 4, 4}));
    // 16 kHz, empty input and rate 0 pass through.
    EXPECT_EQ(resample_to_16k(up, 16000), up);
    EXPECT_EQ(resample_to_16k(up, 0), up);
    EXPECT_TRUE(resample_to_16k({}, 48000).empty());
}

TEST(Capture, BlockLevelsAndPcmBytes) {
    std::vector<std::int16_t> s = {3, -4, 3, -4, 10};
    // Each level is the RMS of a block of two, (9 + 16) / 2 = 12.5 for the first; the last block
    // holds only 10, so a short tail block still counts.
    auto lv = block_levels(s, 2);
    ASSERT_EQ(lv.size(), 3u);
    EXPECT_DOUBLE_EQ(lv[0], std::sqrt(12.5));
    EXPECT_DOUBLE_EQ(lv[2], 10.0);
    std::vector<std::int16_t> p = {1, -2, 0x1234};
    // Bytes come out low byte first: -2 is 0xFFFE, written FE FF, and 0x1234 is written 34 12.
    EXPECT_EQ(pcm_bytes(p), (std::vector<std::uint8_t>{0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12}));
    std::vector<std::uint8_t> scratch;
    // The view, backed by the scratch vector, must hold the same bytes as the owned copy.
    auto view = pcm_bytes_view(p, scratch);
    EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), pcm_bytes(p));
}

namespace {
// Builds a 16 kHz clip of alternating ±3 noise, with a sine of amplitude 3000 over each [start,
// end) span given in seconds.
std::vector<std::int16_t> clip(double seconds, std::vector<std::pair<double, double>> speech) {
    std::vector<std::int16_t> out(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i % 2) ? 3 : -3;  // faint noise
    for (auto [a, b] : speech)
        for (std::size_t i = std::size_t(a * 16000); i < std::size_t(b * 16000); ++i)
            out[i] = std::int16_t(3000 * std::sin(double(i) * 0.05));
    return out;
}
}  // namespace

TEST(Capture, TrimToSpeechTable) {
    auto ten = clip(10, {{4.0, 5.0}});
    auto t = trim_to_speech(ten);
    // One second of speech from 4.0 s is widened to start 0.3 s earlier, at 3.7 s, and to end 0.4
    // s later, at 5.4 s.
    EXPECT_EQ(t.data() - ten.data(), 3.7 * 16000);
    EXPECT_EQ(t.size(), std::size_t((5.4 - 3.7) * 16000));

    // Too short a span: the whole clip from its first non-zero sample.
    auto five = clip(5, {{2.0, 2.3}});
    // Zeroing the first 100 samples shows that the fallback starts at the first non-zero sample,
    // not at sample 0.
    for (int i = 0; i < 100; ++i) five[i] = 0;
    auto t2 = trim_to_speech(five);
    EXPECT_EQ(t2.data() - five.data(), 100);
    EXPECT_EQ(t2.size(), five.size() - 100);

    // Noise alone, all zeros and an empty clip all trim to nothing.
    auto quiet = clip(3, {});
    EXPECT_TRUE(trim_to_speech(quiet).empty());
    std::vector<std::int16_t> zeros(16000, 0);
    EXPECT_TRUE(trim_to_speech(zeros).empty());
    EXPECT_TRUE(trim_to_speech({}).empty());
    // Speech at the very start cannot reach before the clip.
    auto early = clip(4, {{0.0, 2.0}});
    auto t3 = trim_to_speech(early);
    EXPECT_EQ(t3.data(), early.data());
    // Speech from 0.0 s to 2.0 s keeps its start at sample 0 and still gets the 0.4 s tail, 2.4 s
    // in all.
    EXPECT_EQ(t3.size(), std::size_t(2.4 * 16000));
}

TEST(Capture, TakeNewAudioHandsOutEachChunkOnce) {
    auto buf = std::make_shared<CaptureBuffer>();
    buf->rate = 48000;
    CaptureAudioSource source{buf};
    // A source over an empty buffer yields nothing.
    EXPECT_TRUE(source().empty());
    std::vector<float> st(960 * 2, 0.25f);  // 20 ms stereo at 48 kHz
    on_samples(*buf, 2, st);
    // on_samples sets both levels from the incoming audio: a constant 0.25 gives an RMS and a peak
    // of 0.25.
    EXPECT_FLOAT_EQ(buf->rms.load(), 0.25f);
    EXPECT_FLOAT_EQ(buf->peak.load(), 0.25f);
    auto a = source();
    // 960 stereo frames at 48 kHz downmix to 960 mono samples and resample by three to 320, and
    // 0.25 × 32768 is 8192.
    EXPECT_EQ(a.size(), 320u);
    EXPECT_EQ(a[0], 8192);
    EXPECT_TRUE(source().empty());
    // The snapshot keeps the mono samples at the device rate, not the 16 kHz form.
    auto snap = capture_snapshot(*buf);
    EXPECT_EQ(snap.samples.size(), 960u);
    EXPECT_EQ(snap.rate, 48000u);
    CaptureBuffer fresh;
    // A buffer whose rate was never set reports rate 1.
    EXPECT_EQ(capture_snapshot(fresh).rate, 1u);
}

// A hold longer than a chunk reads like one flat array, whatever the sizes of the callbacks and
// wherever a read starts; a store without spares allocates for itself.
TEST(Capture, ChunkedSamplesReadLikeOneArray) {
    constexpr std::size_t kChunk = SampleChunks<float>::kChunk;
    CaptureBuffer buffer;
    SampleChunks<float> bare;
    std::vector<float> flat;
    // The sizes straddle chunk ends on both sides and include an empty callback and one spanning
    // three whole chunks, so every boundary case is crossed.
    for (std::size_t n : {std::size_t(1), kChunk - 1, std::size_t(1), std::size_t(1), 3 * kChunk + 7, std::size_t(441),
                          std::size_t(0), kChunk}) {
        std::vector<float> piece(n);
        // Each sample's value is its index in the whole stream, so a sample put in the wrong slot
        // shows at once.
        for (auto& x : piece) x = float(flat.size() + std::size_t(&x - piece.data()));
        flat.insert(flat.end(), piece.begin(), piece.end());
        on_samples(buffer, 1, piece);
        bare.append(piece);
    }
    // The buffer's store, which draws on spares, and the bare store, which allocates its own
    // chunks, must read the same.
    for (const SampleChunks<float>* store : {&buffer.samples, &bare}) {
        const std::size_t size = flat.size();
        ASSERT_EQ(store->size(), size);
        EXPECT_EQ(store->copy(0, size), flat);
        // The start points cover both sides of a chunk end, the last sample, the end itself and a
        // point beyond it; a start past the end clamps to the size and copies nothing.
        for (std::size_t from : {std::size_t(0), kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 5, size - 1, size, size + 3}) {
            const std::size_t at = std::min(from, size);
            EXPECT_EQ(store->copy(from, size), std::vector<float>(flat.begin() + std::ptrdiff_t(at), flat.end())) << from;
            // The view is indexed by absolute sample position, not by the distance from its start.
            auto view = store->view(from);
            if (from < size) {
                EXPECT_EQ(view[from], flat[from]) << from;
            }
            EXPECT_EQ(view[size - 1], flat.back()) << from;
        }
    }
    // Six chunks used up the four spares; stocking refills them.
    EXPECT_TRUE(buffer.samples.wanted_stock());
    buffer.samples.stock();
    EXPECT_FALSE(buffer.samples.wanted_stock());
}

// Reading 16 kHz audio out of the chunks gives what the flat arithmetic gives, for whole and
// fractional ratios, across chunk ends, for the whole hold and for each tick's new part.
TEST(Capture, ChunkedResamplingMatchesTheFlatForm) {
    // Three whole chunks plus 1001 samples, so reads cross several chunk ends and end inside a
    // partial chunk.
    std::vector<float> flat(3 * SampleChunks<float>::kChunk + 1001);
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = float(std::sin(double(i) * 0.37) * 0.8);
    for (std::uint32_t rate : {48000u, 32000u, 96000u, 64000u, 44100u, 8000u, 16000u}) {
        auto buffer = std::make_shared<CaptureBuffer>();
        buffer->rate = rate;
        buffer->samples.append(flat);
        // For the whole hold, clip_16k reading the chunks must equal resampling and converting the
        // flat vector.
        EXPECT_EQ(clip_16k(*buffer), f32_to_i16(resample_to_16k(flat, rate))) << rate;

        auto ticks = std::make_shared<CaptureBuffer>();
        ticks->rate = rate;
        CaptureAudioSource source{ticks};
        // Pieces of 7001 samples, the last one shorter; each call to take_new_audio must give that
        // piece resampled on its own.
        for (std::size_t at = 0; at < flat.size(); at += 7001) {
            auto piece = std::span(flat).subspan(at, std::min<std::size_t>(7001, flat.size() - at));
            ticks->samples.append(piece);
            EXPECT_EQ(take_new_audio(source), f32_to_i16(resample_to_16k(piece, rate))) << rate << " at " << at;
        }

        // The hold's clip resampled at release and extended at the finish with what came after
        // is the whole resampled at once, whatever the pieces (odd sizes, across chunk ends).
        auto growing = std::make_shared<CaptureBuffer>();
        growing->rate = rate;
        std::vector<std::int16_t> clip;
        // The piece sizes run 1, 4, 13, 40, 121 and on, each three times the last plus one, so the
        // pieces end at uneven points.
        for (std::size_t at = 0, step = 1; at < flat.size(); at += step, step = step * 3 + 1) {
            growing->samples.append(std::span(flat).subspan(at, std::min(step, flat.size() - at)));
            extend_clip_16k(*growing, clip);
        }
        EXPECT_EQ(clip, clip_16k(*buffer)) << rate;
    }
}

// A finished store's chunks serve the next hold, whose readers see only what it wrote; the pool
// keeps no more than its bound.
TEST(Capture, FinishedStoresLendTheirChunksToTheNext) {
    constexpr std::size_t kChunk = SampleChunks<float>::kChunk;
    ChunkPool<float> pool;  // its own, so no other test's late store reaches it
    {
        // Dropping a store of three full chunks gives all three back to the pool.
        SampleChunks<float> first(0, 64, pool);
        first.append(std::vector<float>(3 * kChunk, 1.0f));
    }
    EXPECT_EQ(pool.size(), 3u);
    SampleChunks<float> next(0, 64, pool);
    next.append(std::vector<float>{2.0f, 3.0f});
    // The next store takes one pooled chunk, yet its copy reads only its own two samples, not the
    // 1.0 values the first store left there.
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_EQ(next.copy(0, 10), (std::vector<float>{2.0f, 3.0f}));

    std::vector<std::unique_ptr<float[]>> many;
    // The bound in chunks is the byte limit over one chunk's bytes; handing over five more than
    // that leaves the pool at the bound, and the vector handed in is emptied either way.
    const std::size_t limit = ChunkPool<float>::kLimitBytes / (kChunk * sizeof(float));
    for (std::size_t i = 0; i < limit + 5; ++i) many.push_back(std::make_unique_for_overwrite<float[]>(kChunk));
    pool.give(many, kChunk * sizeof(float));
    EXPECT_EQ(pool.size(), limit);
    EXPECT_TRUE(many.empty());
}

// The audio thread appends while the stocker refills and a reader copies: every sample the reader
// sees is the one written there.
TEST(Capture, ReadersAndTheStockerRunBesideTheWriter) {
    CaptureBuffer buffer;
    const std::size_t total = 40 * SampleChunks<float>::kChunk;
    // keep_stocked runs until the jthread's destructor requests a stop through its token.
    std::jthread stocker([&](std::stop_token stop) { buffer.keep_stocked(stop); });
    std::jthread writer([&] {
        std::vector<float> piece(441);
        for (std::size_t at = 0; at < total; at += piece.size()) {
            piece.resize(std::min<std::size_t>(441, total - at));
            // The values equal their stream indices, as in the chunk test, so any stale or
            // misplaced sample counts as wrong.
            for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = float(at + i);
            on_samples(buffer, 1, piece);
        }
    });
    std::size_t seen = 0, wrong = 0;
    while (seen < total) {
        // Each pass rereads the last 600 samples it has already seen along with anything new, so a
        // sample that changes after its first read is caught too.
        auto view = buffer.samples.view(seen > 600 ? seen - 600 : 0);
        for (std::size_t i = seen > 600 ? seen - 600 : 0; i < view.size(); ++i)
            if (view[i] != float(i)) ++wrong;
        // The loop ends once the view has grown to the whole stream.
        seen = view.size();
    }
    EXPECT_EQ(wrong, 0u);
}

namespace {
// Holds one capture run: the shared buffer, the stop sender, the first report and the thread that
// runs run_capture.
struct Captured {
    std::shared_ptr<CaptureBuffer> buffer = std::make_shared<CaptureBuffer>();
    std::optional<CaptureStopSender> stop;
    std::optional<Result<void>> report;
    std::jthread thread;
};

// Starts run_capture on a new thread and waits up to three seconds for its report, which stays
// empty if none arrives; the SimAudio is captured by reference and must outlive the thread.
std::unique_ptr<Captured> start(sim::SimAudio& audio, std::optional<std::string> mic = std::nullopt) {
    auto c = std::make_unique<Captured>();
    auto [tx, rx] = capture_stop_channel();
    auto [rtx, rrx] = capture_report_channel();
    c->stop.emplace(std::move(tx));
    c->thread = std::jthread([&audio, buf = c->buffer, rx = std::move(rx), rtx = std::move(rtx), mic]() mutable {
        run_capture(audio, buf, std::move(rx), std::move(rtx), mic);
    });
    c->report = rrx.wait_for(3s);
    return c;
}
}  // namespace

TEST(Capture, OpensThePreferredDeviceElseTheDefault) {
    sim::SimAudio audio;
    auto def = std::make_shared<sim::SimMicrophone>("Default mic", AudioConfig{1, 16000, SampleFormat::f32});
    auto usb = std::make_shared<sim::SimMicrophone>("USB mic", AudioConfig{2, 48000, SampleFormat::i16});
    auto broken = std::make_shared<sim::SimMicrophone>("USB mic", AudioConfig{1, 16000, SampleFormat::f32});
    sim::SimMicFailures nf;
    nf.name = "cannot read";
    broken->set_failures(nf);
    audio.add_device(def, true);
    // The broken device shares the preferred name but is set to fail on its name; the stream
    // running on the working one shows that it was passed over.
    audio.add_device(broken);
    audio.add_device(usb);
    usb->set_signal(sim::interleave(sim::generate_tone(48000, 0.2, 440, 0.5), 2), true);
    usb->set_speed(4);

    auto c = start(audio, "USB mic");
    ASSERT_TRUE(c->report && c->report->has_value());
    // The buffer carries the device's own rate, 48 kHz, not 16 kHz.
    EXPECT_EQ(c->buffer->rate.load(), 48000u);
    EXPECT_EQ(usb->running_streams(), 1);
    // Until the tone's loudest part has arrived (the stream thread may be slow to start under load).
    for (auto end = std::chrono::steady_clock::now() + 10s;
         c->buffer->peak.load() < 0.49f && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    // Sending a stop ends run_capture, which closes the stream, so no stream is left running
    // afterwards.
    c->stop->send();
    c->thread.join();
    EXPECT_EQ(usb->running_streams(), 0);
    EXPECT_GT(capture_snapshot(*c->buffer).samples.size(), 0u);
    // The tone's amplitude is 0.5, so the peak lands within 0.01 of it.
    EXPECT_NEAR(c->buffer->peak.load(), 0.5f, 0.01f);

    // A preference naming a device that is not there falls back to the default, silently.
    auto d = start(audio, "Gone mic");
    ASSERT_TRUE(d->report && d->report->has_value());
    EXPECT_EQ(def->running_streams(), 1);
    d->stop.reset();  // every sender gone also ends the capture
    d->thread.join();
    EXPECT_EQ(def->running_streams(), 0);
}

TEST(Capture, ReportsEachFailureAsItsText) {
    struct Case {
        const char* name;
        std::function<void(sim::SimAudio&, sim::SimMicrophone&)> setup;
        std::string error;
    } cases[] = {
        {"no device", [](sim::SimAudio& a, sim::SimMicrophone&) { a.remove_all_devices(); }, "there is no input device"},
        {"blocked", [](sim::SimAudio&, sim::SimMicrophone& m) { sim::SimMicFailures f;
             f.build = sim::kAccessDenied;
             m.set_failures(f); },
         sim::kAccessDenied},
        {"blocked at start", [](sim::SimAudio&, sim::SimMicrophone& m) { sim::SimMicFailures f;
             f.play = sim::kAccessDenied;
             m.set_failures(f); },
         sim::kAccessDenied},
        {"config", [](sim::SimAudio&, sim::SimMicrophone& m) { sim::SimMicFailures f;
             f.config = "not a capture endpoint";
             m.set_failures(f); },
         "not a capture endpoint"},
    };
    // Each case uses a fresh SimAudio holding one microphone, altered by that case's setup.
    for (auto& c : cases) {
        sim::SimAudio audio;
        auto mic = std::make_shared<sim::SimMicrophone>("m", AudioConfig{1, 16000, SampleFormat::f32});
        audio.add_device(mic);
        c.setup(audio, *mic);
        auto cap = start(audio);
        ASSERT_TRUE(cap->report) << c.name;
        ASSERT_FALSE(cap->report->has_value()) << c.name;
        EXPECT_EQ(cap->report->error(), c.error) << c.name;
        // The thread is joined without a stop being sent: after reporting a failure, run_capture
        // returns by itself.
        cap->thread.join();
    }
    sim::SimAudio audio;
    // The microphone is otherwise sound, and only its i32 sample format is refused.
    audio.add_device(std::make_shared<sim::SimMicrophone>("m", AudioConfig{1, 16000, SampleFormat::i32}));
    auto cap = start(audio);
    EXPECT_EQ(cap->report->error(), "the microphone records as i32, which is not supported");
}

TEST(Capture, UnsignedStreamsAreCentredAndStreamErrorsOnlyLog) {
    std::vector<std::string> lines;
    std::mutex m;
    // The sink gathers every log line under a mutex, since the capture threads write from threads
    // of their own.
    set_log_sink([&](std::string_view l) {
        std::lock_guard g(m);
        lines.emplace_back(l);
    });
    sim::SimAudio audio;
    auto mic = std::make_shared<sim::SimMicrophone>("m", AudioConfig{1, 16000, SampleFormat::u16});
    // u16 samples of a 0.5 signal must arrive centred back at 0.5.
    mic->set_signal(std::vector<float>(1600, 0.5f), true);
    mic->set_speed(8);
    sim::SimMicFailures f;
    f.error_after_ms = 50;
    // The newline in the error text must be logged escaped as a backslash and an n, so one error
    // stays one log line.
    f.error_text = "glitch\nforged";
    mic->set_failures(f);
    audio.add_device(mic);
    auto cap = start(audio);
    ASSERT_TRUE(cap->report->has_value());
    (void)testsupport::eventually([&] { return capture_snapshot(*cap->buffer).samples.size() >= 1600; }, 1s);
    cap->stop->send();
    cap->thread.join();
    // The sink is reset before the locals captured by its lambda go out of scope.
    set_log_sink(nullptr);
    auto snap = capture_snapshot(*cap->buffer);
    ASSERT_EQ(snap.samples.size(), 1600u);
    EXPECT_FLOAT_EQ(snap.samples[0], 0.5f);
    // The error is logged once, and the stream goes on delivering samples.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[dictation] microphone error: glitch\\nforged\n");
}

TEST(Capture, AStreamThatEndsForGoodMarksTheBufferAndKeepsWhatCameBefore) {
    testsupport::LogCapture log;
    sim::SimAudio audio;
    auto mic = std::make_shared<sim::SimMicrophone>("m", AudioConfig{1, 16000, SampleFormat::f32});
    mic->set_signal(std::vector<float>(16000, 0.25f));
    mic->set_speed(8);
    sim::SimMicFailures f;
    // At 16000 samples a second, the 100 ms before the error come to 1600 samples.
    f.error_after_ms = 100;
    f.error_text = "the device was unplugged";
    f.error_ends_stream = true;
    mic->set_failures(f);
    audio.add_device(mic);
    auto cap = start(audio);
    ASSERT_TRUE(cap->report->has_value());
    // ended is set once the stream ends for good.
    ASSERT_TRUE(testsupport::eventually([&] { return cap->buffer->ended.load(); }));
    const auto kept = capture_snapshot(*cap->buffer).samples;
    cap->stop->send();
    cap->thread.join();
    // Everything delivered before the end is kept; nothing comes after it.
    EXPECT_EQ(kept.size(), 1600u);
    // After the stop, the buffer holds no more than it did when ended was set.
    EXPECT_EQ(capture_snapshot(*cap->buffer).samples.size(), kept.size());
    EXPECT_TRUE(log.has("[dictation] microphone error: the device was unplugged\n"));
}
