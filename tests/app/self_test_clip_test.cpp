// The self-test's WAV reader, fed files it builds chunk by chunk, and its paced audio source.
#include "app/self_test_clip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/self_test.hpp"
#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace vexo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the value little-endian, low byte first, so 0x1234 becomes 0x34 then 0x12, as WAV fields
// are laid out.
void put_u16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

// Splits the value into two 16-bit halves, low half first, so 0x00010002 is written as 02 00 01
// 00.
void put_u32(Bytes& b, std::uint32_t v) {
    put_u16(b, std::uint16_t(v));
    put_u16(b, std::uint16_t(v >> 16));
}

// One chunk: its tag, a declared size (the data's own size unless told otherwise) and its data,
// padded to an even length when the data is odd.
Bytes chunk(const char (&tag)[5], const Bytes& data, std::optional<std::uint32_t> declared = std::nullopt) {
    // Takes only the four tag characters and leaves out the string literal's closing NUL.
    Bytes b(tag, tag + 4);
    put_u32(b, declared.value_or(std::uint32_t(data.size())));
    b.insert(b.end(), data.begin(), data.end());
    // Pads only when no size is declared, so a chunk written with an explicit size stays unpadded.
    // For example, chunk("LIST", {'a','b','c'}) declares 3 and writes 4 data bytes.
    if (data.size() % 2 == 1 && !declared) b.push_back(0);
    return b;
}

// Builds the 16-byte fmt body: format code, channels, rate, byte rate, block align, bits. For (1,
// 2, 44100, 16) the byte rate is 44100·2·16/8 = 176400 and the block align is 4.
Bytes fmt(std::uint16_t code, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b;
    put_u16(b, code);
    put_u16(b, channels);
    put_u32(b, rate);
    put_u32(b, rate * channels * bits / 8);
    put_u16(b, std::uint16_t(channels * bits / 8));
    put_u16(b, bits);
    return b;
}

// The cast to uint16 keeps the two's-complement bits, so -1 is written as FF FF and -32768 as 00
// 80.
Bytes pcm(const std::vector<std::int16_t>& samples) {
    Bytes b;
    for (auto s : samples) put_u16(b, std::uint16_t(s));
    return b;
}

// The RIFF size counts "WAVE" and every chunk but not the 8-byte RIFF header itself. An empty
// mono16k gives 4 + 24 + 8 = 36.
Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes body{'W', 'A', 'V', 'E'};
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b{'R', 'I', 'F', 'F'};
    put_u32(b, std::uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The layout is 12 bytes of RIFF/WAVE, then a 24-byte fmt chunk, then the data tag at byte 36 and
// its size at bytes 40–43, which makes a 44-byte header before the samples.
Bytes mono16k(const std::vector<std::int16_t>& samples) {
    return riff({chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("data", pcm(samples))});
}

// A 440 Hz tone at `rate`, one value per frame.
std::vector<std::int16_t> tone(std::uint32_t rate, std::size_t frames) {
    std::vector<std::int16_t> out(frames);
    // An amplitude of 8000 stays well inside the int16 range, so the cast never clips.
    for (std::size_t i = 0; i < frames; ++i) out[i] = std::int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / rate));
    return out;
}

// Copies each sample into both channels, so the stereo file has as many frames as the mono one has
// samples.
std::vector<std::int16_t> interleave_twice(const std::vector<std::int16_t>& mono) {
    std::vector<std::int16_t> out;
    for (auto s : mono) out.insert(out.end(), {s, s});
    return out;
}

TEST(WavClip, ReadsPlainPcmAndConvertsTheRest) {
    const std::vector<std::int16_t> five{0, 1, -1, 32767, -32768};
    // Reading back a 16 kHz mono PCM16 file gives the very samples written, including both int16
    // extremes.
    EXPECT_EQ(read_wav_clip(mono16k(five)), five);
    EXPECT_EQ(read_wav_clip(mono16k({})), std::vector<std::int16_t>{}) << "an empty data chunk is an empty clip";

    // Stereo 44.1 kHz gives what its mono form gives; a second of it is 1000 ms at 16 kHz.
    auto second = tone(44100, 44100);
    // Both channels hold identical values, so reading them to mono must give what the mono file of
    // the same tone gives.
    auto stereo = read_wav_clip(riff({chunk("fmt ", fmt(1, 2, 44100, 16)), chunk("data", pcm(interleave_twice(second)))}));
    auto mono = read_wav_clip(riff({chunk("fmt ", fmt(1, 1, 44100, 16)), chunk("data", pcm(second))}));
    ASSERT_TRUE(stereo) << stereo.error();
    EXPECT_EQ(stereo, mono);
    // 44100 frames at 44.1 kHz become 16000 samples at 16 kHz, and at 16 samples a millisecond
    // that is 1000 ms.
    EXPECT_EQ(clip_ms(stereo->size()), 1000u);

    // 8 kHz doubles; a clip of 1599 samples is 99 ms.
    EXPECT_EQ(read_wav_clip(riff({chunk("fmt ", fmt(1, 1, 8000, 16)), chunk("data", pcm(tone(8000, 800)))}))->size(), 1600u);
    // 1599 / 16 = 99.94, so clip_ms rounds down to 99 rather than to the nearest millisecond.
    EXPECT_EQ(clip_ms(1599), 99u);
}

TEST(WavClip, ChunkWalk) {
    const std::vector<std::int16_t> four{100, -200, 300, -400};
    struct Case {
        const char* name;
        Bytes file;
        std::optional<std::vector<std::int16_t>> clip;  // none: not a PCM16 WAV
    };
    // The data chunk declares 1000 bytes but holds only 8, and the case below expects the 8 that
    // exist.
    Bytes past_end = riff({chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("data", pcm(four), 1000)});
    Bytes odd_data = mono16k(four);
    odd_data.push_back(0x7F);  // half a sample after the data, counted in the chunk's size
    // Byte 40 is the low byte of the data size, so it changes from 8 to 9 and counts the trailing
    // 0x7F, which is half a sample.
    odd_data[40] = 9;
    // Sizes whose next offset wraps at 32 bits: back onto the same chunk (a walk that never ends),
    // or onto chunks hidden inside the data.
    Bytes loops = riff({chunk("JUNK", {1, 2, 3, 4}, 0xFFFFFFF8), chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("data", pcm(four))});
    Bytes hidden = chunk("fmt ", fmt(1, 1, 16000, 16));
    auto hidden_data = chunk("data", pcm(four));
    hidden.insert(hidden.end(), hidden_data.begin(), hidden_data.end());
    // JUNK at offset 12 with an odd size plus its pad byte gives 12 + 8 + 0x100000000, which wraps
    // to 20, the start of the fmt chunk inside JUNK's own data. The reader must not find it there.
    Bytes lands_inside = riff({chunk("JUNK", hidden, 0xFFFFFFFF)});
    const Case cases[] = {
        {"padding after an odd chunk",
         riff({chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("LIST", {'a', 'b', 'c'}), chunk("data", pcm(four))}), four},
        {"fmt after other chunks", riff({chunk("JUNK", Bytes(10, 0)), chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("data", pcm(four))}),
         four},
        {"data runs past the end of the file", past_end, four},
        {"an odd byte count is rounded down", odd_data, four},
        {"only the first data chunk", riff({chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("data", pcm(four)), chunk("data", pcm({7}))}),
         four},
        {"a later fmt wins", riff({chunk("fmt ", fmt(1, 2, 8000, 8)), chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("data", pcm(four))}),
         four},
        {"a short fmt is passed over", riff({chunk("fmt ", Bytes(14, 1)), chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("data", pcm(four))}),
         four},
        {"8 bits", riff({chunk("fmt ", fmt(1, 1, 16000, 8)), chunk("data", pcm(four))}), std::nullopt},
        {"24 bits", riff({chunk("fmt ", fmt(1, 1, 16000, 24)), chunk("data", pcm(four))}), std::nullopt},
        {"float", riff({chunk("fmt ", fmt(3, 1, 16000, 16)), chunk("data", pcm(four))}), std::nullopt},
        {"extensible", riff({chunk("fmt ", fmt(0xFFFE, 1, 16000, 16)), chunk("data", pcm(four))}), std::nullopt},
        {"a bad format code fails at once",
         riff({chunk("fmt ", fmt(3, 1, 16000, 16)), chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("data", pcm(four))}), std::nullopt},
        {"data before fmt", riff({chunk("data", pcm(four)), chunk("fmt ", fmt(1, 1, 16000, 16))}), std::nullopt},
        {"only a short fmt", riff({chunk("fmt ", Bytes(14, 1)), chunk("data", pcm(four))}), std::nullopt},
        {"no channels", riff({chunk("fmt ", fmt(1, 0, 16000, 16)), chunk("data", pcm(four))}), std::nullopt},
        {"a sample rate of 0", riff({chunk("fmt ", fmt(1, 1, 0, 16)), chunk("data", pcm(four))}), std::nullopt},
        {"a rate so low the clip would last days", riff({chunk("fmt ", fmt(1, 1, 1, 16)), chunk("data", pcm(tone(8000, 4000)))}),
         std::nullopt},
        {"no data chunk", riff({chunk("fmt ", fmt(1, 1, 16000, 16))}), std::nullopt},
        {"a size that would wrap back to its own chunk", loops, std::nullopt},
        {"a size of 0xFFFFFFFF hides what follows", lands_inside, std::nullopt},
        {"a size of 0xFFFFFFFF after fmt", riff({chunk("fmt ", fmt(1, 1, 16000, 16)), chunk("JUNK", {1, 2}, 0xFFFFFFFF), chunk("data", pcm(four))}),
         std::nullopt},
        {"not RIFF", [&] { auto b = mono16k(four); b[0] = 'X'; return b; }(), std::nullopt},
        {"not WAVE", [&] { auto b = mono16k(four); b[11] = 'X'; return b; }(), std::nullopt},
        {"19 bytes", [&] { auto b = mono16k(four); b.resize(19); return b; }(), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    // Each case either yields the expected samples or is refused. The rows "a rate so low…" (4000
    // samples at 1 Hz is 4000 s, over an hour) and "a short fmt" (14 bytes, under the 16 that fmt
    // builds) cover limits rather than chunk order.
    for (const auto& c : cases) {
        auto got = read_wav_clip(c.file);
        if (c.clip) {
            // The reader's error text is printed only when it failed, which helps tell apart cases
            // that were refused but should not have been.
            EXPECT_EQ(got, *c.clip) << c.name << ": " << (got ? "" : got.error());
        } else {
            EXPECT_FALSE(got) << c.name;
        }
    }
}

TEST(PacedClipSource, SixteenSamplesAMillisecondAndNeverPastTheEnd) {
    // 100 samples at 16 samples a millisecond last 6.25 ms, so the source runs out partway through
    // its seventh millisecond.
    auto clip = std::make_shared<const std::vector<std::int16_t>>(tone(16000, 100));
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto now = t0;
    // The clock is a lambda reading `now` by reference, so moving `now` forward moves the source's
    // time without sleeping.
    auto source = paced_clip_source(clip, t0, [&] { return now; });

    std::vector<std::int16_t> played;
    auto take = [&] {
        auto fresh = source();
        played.insert(played.end(), fresh.begin(), fresh.end());
        return fresh.size();
    };
    EXPECT_EQ(take(), 0u) << "nothing is due at the start";
    // At 999 µs no whole millisecond has passed, so nothing is due.
    now += std::chrono::microseconds(999);
    EXPECT_EQ(take(), 0u) << "only whole milliseconds count";
    now += std::chrono::microseconds(1);
    // 1 ms elapsed is 16 samples due.
    EXPECT_EQ(take(), 16u);
    EXPECT_EQ(take(), 0u) << "nothing twice";
    now += std::chrono::milliseconds(3);
    // At 4 ms, 64 samples are due; 16 already went out, so 48 are new.
    EXPECT_EQ(take(), 48u);
    now += std::chrono::milliseconds(100);
    // At 104 ms, 1664 samples would be due, but only 100 − 64 = 36 remain.
    EXPECT_EQ(take(), 36u) << "the rest, and no more";
    now += std::chrono::milliseconds(100);
    EXPECT_EQ(take(), 0u);
    // The pieces put together equal the clip, so nothing was skipped or repeated.
    EXPECT_EQ(played, *clip);

    auto early = paced_clip_source(clip, t0, [&] { return t0 - std::chrono::milliseconds(5); });
    EXPECT_TRUE(early().empty()) << "a clock before the start hands out nothing";
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    // Binary mode, so the bytes reach the file unchanged on every platform.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(SelfTestClipFile, ReadsAsTheBytesReaderDoes) {
    testsupport::TempDir dir;
    const auto file = mono16k(tone(16000, 1600));
    write_bytes(dir.path() / "clip.wav", file);
    EXPECT_EQ(read_wav_clip_file(dir.path() / "clip.wav"), read_wav_clip(file));
    // A junk chunk before the format, and a data chunk that says more than the file holds.
    const auto cut = riff({chunk("JUNK", Bytes(7, 1)), chunk("fmt ", fmt(1, 2, 44100, 16)),
                           chunk("data", pcm(interleave_twice(tone(44100, 441))), 1'000'000)});
    write_bytes(dir.path() / "cut.wav", cut);
    EXPECT_EQ(read_wav_clip_file(dir.path() / "cut.wav"), read_wav_clip(cut));
    // A file that does not exist is an error, not an empty clip.
    EXPECT_FALSE(read_wav_clip_file(dir.path() / "missing.wav"));
}

// What this process has read through the system so far, in bytes.
std::uint64_t bytes_read_so_far() {
    // On Linux, /proc/self/io reports this process's I/O counters, and rchar counts the bytes
    // returned by read calls. The function gives 0 if the file or the key is absent.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Gigabyte files that the header already refuses: not a WAVE file, and a WAVE file whose data
// chunk is longer than an hour. The self-test refuses them having read only their headers.
TEST(SelfTestClipFile, AFileTheHeaderRefusesIsNotRead) {
    testsupport::TempDir dir;
    const auto not_wave = dir.path() / "not-wave.wav", too_long = dir.path() / "too-long.wav";
    write_bytes(not_wave, Bytes{'M', 'Z', 0, 0});
    // A 2 GiB file whose contents past the first four bytes read as zeros.
    std::filesystem::resize_file(not_wave, 2ull << 30);  // sparse: no disk is used
    Bytes header = riff({chunk("fmt ", fmt(1, 1, 16000, 16))});
    // 0xFFFFFFF0 bytes is 2147483640 samples, which at 16 kHz is about 134218 s (some 37 hours),
    // far over an hour. The chunk itself writes no samples.
    const auto data = chunk("data", {}, 0xFFFF'FFF0u);
    header.insert(header.end(), data.begin(), data.end());
    write_bytes(too_long, header);
    std::filesystem::resize_file(too_long, 3ull << 30);

    const auto before = bytes_read_so_far();
    for (const auto& file : {not_wave, too_long})
        EXPECT_EQ(self_test(file.string(), "Vorlo test"), clip_error_verdict()) << file;
    EXPECT_EQ(read_wav_clip_file(not_wave).error(), "not a RIFF WAVE file");
    EXPECT_EQ(read_wav_clip_file(too_long).error(), "longer than an hour at 16 kHz");
    // All four reads together must take under 1 MiB, against 5 GiB of file.
    EXPECT_LT(bytes_read_so_far() - before, 1u << 20) << "only the headers were read";
}

}  // namespace
}  // namespace vexo
