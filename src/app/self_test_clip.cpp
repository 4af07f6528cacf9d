#include "app/self_test_clip.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "dictation/capture.hpp"

namespace vexo {
namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool tag_at(std::span<const std::uint8_t> b, std::uint64_t at, const char (&tag)[5]) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

struct Format {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
};

}  // namespace

Result<std::vector<std::int16_t>> read_wav_clip(std::span<const std::uint8_t> file) {
    // Offsets are 64-bit: a chunk size near 4 GiB must end the walk, not wrap it back to the start.
    const std::uint64_t size = file.size();
    if (size < 20 || !tag_at(file, 0, "RIFF") || !tag_at(file, 8, "WAVE")) return fail("not a RIFF WAVE file");

    std::optional<Format> format;
    for (std::uint64_t pos = 12; pos + 8 <= size;) {
        const std::uint64_t declared = u32_at(file, pos + 4);
        const std::uint64_t start = pos + 8;
        const std::uint64_t end = std::min(start + declared, size);
        if (tag_at(file, pos, "fmt ") && end - start >= 16) {
            if (auto code = u16_at(file, start); code != 1) return fail("format code " + std::to_string(code) + " is not plain PCM");
            format = Format{u16_at(file, start + 2), u32_at(file, start + 4), u16_at(file, start + 14)};
        } else if (tag_at(file, pos, "data")) {
            if (!format) return fail("the data chunk comes before any fmt chunk");
            if (format->bits != 16) return fail(std::to_string(format->bits) + " bits per sample, not 16");
            if (format->channels == 0) return fail("no channels");
            if (format->rate == 0) return fail("a sample rate of 0");

            const std::uint64_t count = (end - start) / 2;
            const std::uint64_t frames = count / format->channels;
            if (frames * 16'000 / format->rate > kMaxClipSamples) return fail("longer than an hour at 16 kHz");
            std::vector<std::int16_t> samples(count);
            for (std::uint64_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(u16_at(file, start + 2 * i));
            auto mono = downmix_to_mono(i16_to_f32(samples), format->channels);
            return f32_to_i16(resample_to_16k(mono, format->rate));
        }
        pos = end + (declared & 1);
    }
    return fail("no data chunk");
}

std::vector<std::int16_t> PacedClipSource::operator()() {
    std::vector<std::int16_t> out;
    (*this)(out);
    return out;
}

void PacedClipSource::operator()(std::vector<std::int16_t>& fresh) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
    const std::size_t length = clip ? clip->size() : 0;
    const std::size_t due =
        elapsed <= 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t(elapsed) * 16, length));
    if (due <= position) {
        fresh.clear();
        return;
    }
    fresh.assign(clip->begin() + std::ptrdiff_t(position), clip->begin() + std::ptrdiff_t(due));
    position = due;
}

PacedClipSource paced_clip_source(std::shared_ptr<const std::vector<std::int16_t>> clip,
                                  std::chrono::steady_clock::time_point started, SelfTestClock now) {
    return PacedClipSource{std::move(clip), started, std::move(now), 0};
}

void discard_text_sink(const std::string&, bool) {}

}  // namespace vexo
