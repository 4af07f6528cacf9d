/*
 * Reads a PCM 16-bit WAV into mono 16 kHz samples and paces such samples out as if spoken.
 * find_wav_data walks the RIFF chunks through a ReadAt callback, so the in-memory reader and the
 * file reader share one set of checks. It answers where the data chunk lies and in what format.
 * clip_samples then decodes the little-endian samples, downmixes and resamples them.
 * PacedClipSource hands out on each call the samples that came due since the previous call,
 * keeping its position between calls.
 */
#include "app/self_test_clip.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "dictation/capture.hpp"

namespace vexo {
namespace {

// Little-endian; the caller keeps at + 1 inside b, and u32_at needs at + 3 inside.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Compares the four bytes at `at` with the tag's four letters; the tag's terminating NUL is not
// compared.
bool tag_is(std::span<const std::uint8_t> b, std::uint64_t at, const char (&tag)[5]) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

struct Format {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

// Where the samples are: the data chunk's bytes (cut at the end of the file) and their format.
struct WavData {
    Format format;
    // Byte offset of the samples in the file; length is counted in bytes too.
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// Reads up to `into.size()` bytes at `at`; answers how many it read (fewer only at the end).
using ReadAt = std::function<std::size_t(std::uint64_t at, std::span<std::uint8_t> into)>;

// Walks the chunks of a file of `size` bytes, reading only their headers and the fmt chunk, and
// refuses from them what it can: not a WAVE file, not PCM 16-bit, longer than an hour.
Result<WavData> find_wav_data(std::uint64_t size, const ReadAt& read_at) {
    // Offsets are 64-bit: a chunk size near 4 GiB must end the walk, not wrap it back to the start.
    std::uint8_t riff[12];
    // Under 20 bytes there is no room for the 12-byte RIFF header plus one 8-byte chunk header.
    if (size < 20 || read_at(0, riff) != sizeof riff || !tag_is(riff, 0, "RIFF") || !tag_is(riff, 8, "WAVE"))
        return fail("not a RIFF WAVE file");
    std::optional<Format> format;
    // The walk stops once fewer than eight bytes remain for a chunk header.
    for (std::uint64_t pos = 12; pos + 8 <= size;) {
        std::uint8_t header[8];
        if (read_at(pos, header) != sizeof header) return fail("the file could not be read");
        const std::uint64_t declared = u32_at(header, 4);
        const std::uint64_t start = pos + 8;
        // A declared size past the file's end is cut there. For example, pos 100, a declared
        // 0xFFFFFFF0 and size 200 give end 200, and the loop ends.
        const std::uint64_t end = std::min(start + declared, size);
        // A fmt chunk shorter than 16 bytes is passed over like any other chunk; a later fmt chunk
        // replaces an earlier one.
        if (tag_is(header, 0, "fmt ") && end - start >= 16) {
            std::uint8_t fmt[16];
            if (read_at(start, fmt) != sizeof fmt) return fail("the file could not be read");
            if (auto code = u16_at(fmt, 0); code != 1) return fail("format code " + std::to_string(code) + " is not plain PCM");
            // Channels at byte 2, rate at 4, bits per sample at 14; the byte rate and block align
            // between them are not read.
            format = Format{u16_at(fmt, 2), u32_at(fmt, 4), u16_at(fmt, 14)};
        } else if (tag_is(header, 0, "data")) {
            if (!format) return fail("the data chunk comes before any fmt chunk");
            if (format->bits != 16) return fail(std::to_string(format->bits) + " bits per sample, not 16");
            if (format->channels == 0) return fail("no channels");
            if (format->rate == 0) return fail("a sample rate of 0");
            // For example, 64000 bytes of stereo are 16000 frames; at 8000 Hz they become 32000
            // samples at 16 kHz, well under the limit.
            const std::uint64_t frames = (end - start) / 2 / format->channels;
            if (frames * 16'000 / format->rate > kMaxClipSamples) return fail("longer than an hour at 16 kHz");
            // The first data chunk ends the walk, and a truncated file is taken as far as it goes.
            return WavData{*format, start, end - start};
        }
        // Chunks are padded to an even length, so an odd declared size skips one pad byte.
        pos = end + (declared & 1);
    }
    return fail("no data chunk");
}

// The data chunk's bytes as mono 16 kHz samples.
std::vector<std::int16_t> clip_samples(const Format& format, std::span<const std::uint8_t> data) {
    // An odd trailing byte is dropped; each pair is read little-endian, then taken as signed.
    const std::size_t count = data.size() / 2;
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(u16_at(data, 2 * i));
    auto mono = downmix_to_mono(i16_to_f32(samples), format.channels);
    return f32_to_i16(resample_to_16k(mono, format.rate));
}

}  // namespace

Result<std::vector<std::int16_t>> read_wav_clip(std::span<const std::uint8_t> file) {
    auto data = find_wav_data(file.size(), [&](std::uint64_t at, std::span<std::uint8_t> into) -> std::size_t {
        // Past the end it answers 0, and near the end only what remains, as ReadAt requires.
        if (at >= file.size()) return 0;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), file.size() - at));
        std::memcpy(into.data(), file.data() + at, n);
        return n;
    });
    if (!data) return fail(data.error());
    // The subspan is in range because find_wav_data cut the length at the file size.
    return clip_samples(data->format, file.subspan(data->start, data->length));
}

Result<std::vector<std::int16_t>> read_wav_clip_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("the clip could not be opened");
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return fail("the clip's size could not be read: " + ec.message());
    auto read_at = [&](std::uint64_t at, std::span<std::uint8_t> into) -> std::size_t {
        // Clears the eof or fail state left by an earlier short read, else the seek and the read
        // would fail.
        in.clear();
        if (!in.seekg(static_cast<std::streamoff>(at))) return 0;
        in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
        return static_cast<std::size_t>(in.gcount());
    };
    auto data = find_wav_data(size, read_at);
    if (!data) return fail(data.error());
    // Only the samples are read, in one go.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(data->length));
    // A short read of the samples fails the whole clip rather than converting part of it.
    if (read_at(data->start, bytes) != bytes.size()) return fail("the clip could not be read");
    return clip_samples(data->format, bytes);
}

std::vector<std::int16_t> PacedClipSource::operator()() {
    std::vector<std::int16_t> out;
    (*this)(out);
    return out;
}

void PacedClipSource::operator()(std::vector<std::int16_t>& fresh) {
    // Whole milliseconds since `started`; before `started` this is negative and nothing is due.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
    const std::size_t length = clip ? clip->size() : 0;
    const std::size_t due =
        elapsed <= 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t(elapsed) * 16, length));
    // With nothing new, or no clip (length 0), fresh is cleared rather than left holding the
    // previous batch.
    if (due <= position) {
        fresh.clear();
        return;
    }
    // Only the slice from position to due is copied, so successive calls hand out every sample
    // once, in order.
    fresh.assign(clip->begin() + std::ptrdiff_t(position), clip->begin() + std::ptrdiff_t(due));
    position = due;
}

PacedClipSource paced_clip_source(std::shared_ptr<const std::vector<std::int16_t>> clip,
                                  std::chrono::steady_clock::time_point started, SelfTestClock now) {
    return PacedClipSource{std::move(clip), started, std::move(now), 0};
}

void discard_text_sink(const std::string&, bool) {}

}  // namespace vexo
