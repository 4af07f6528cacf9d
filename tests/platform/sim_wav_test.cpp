/*
 * Checks parse_wav against WAV files built in memory by wav(). That helper writes a 44-byte
 * little-endian header for one channel at 16000 Hz, followed by the given data bytes. The cases
 * cover 8-bit, 16-bit and 32-bit float samples, float data too short for one sample, an
 * unsupported float width, and files that are not RIFF or are cut short.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim/sim_audio.hpp"

namespace vexo::platform::sim {
namespace {

// A RIFF/WAVE file with one format chunk and one data chunk of the given bytes.
std::vector<std::uint8_t> wav(std::uint16_t format, std::uint16_t bits, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    auto put = [&](std::uint64_t v, int bytes) {
        // Writes v little-endian, low byte first, in the given number of bytes.
        for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto tag = [&](std::string_view t) {
        for (char c : t) out.push_back(std::uint8_t(c));
    };
    tag("RIFF");
    // 36 covers WAVE (4), the fmt chunk (8 + 16) and the data header (8): everything after this
    // size field except the data itself.
    put(36 + data.size(), 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(format, 2);
    put(1, 2);       // channels
    put(16000, 4);   // rate
    // Byte rate for one channel: 16000 times 2 bytes gives 32000 for 16-bit samples.
    put(16000 * bits / 8, 4);
    put(bits / 8, 2);
    put(bits, 2);
    tag("data");
    put(data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(SimWav, ReadsSampleFormatsAndRefusesBrokenFiles) {
    float one = 1.0f;
    std::vector<std::uint8_t> float_one(4);
    std::memcpy(float_one.data(), &one, 4);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::size_t> samples;  // none: refused
    } cases[] = {
        {"16-bit", wav(1, 16, {0x00, 0x40, 0x00, 0xC0}), 2},
        {"8-bit", wav(1, 8, {128, 255}), 2},
        {"float", wav(3, 32, float_one), 1},
        // Float data chunks too short for one sample read as no samples.
        {"float, empty", wav(3, 32, {}), 0},
        {"float, 1 byte", wav(3, 32, {1}), 0},
        {"float, 3 bytes", wav(3, 32, {1, 2, 3}), 0},
        {"float 64-bit", wav(3, 64, {}), std::nullopt},
        {"not RIFF", {'R', 'I', 'F', 'X'}, std::nullopt},
    };
    auto cut = wav(1, 16, {0, 0, 0, 0});
    // Dropping 2 bytes leaves 2 of the 4 data bytes the header announces.
    cut.resize(cut.size() - 2);  // the data chunk claims more than the file holds
    for (const auto& c : cases) {
        auto clip = parse_wav(c.bytes);
        ASSERT_EQ(clip.has_value(), c.samples.has_value()) << c.name;
        if (clip) {
            EXPECT_EQ(clip->samples.size(), *c.samples) << c.name;
        }
    }
    EXPECT_FALSE(parse_wav(cut).has_value());
    auto read = parse_wav(wav(1, 16, {0x00, 0x40, 0x00, 0xC0})).value();
    // The bytes 00 40 read as 0x4000, which is 16384, half of 32768, so the sample is 0.5; 0xC000
    // reads as -0.5.
    EXPECT_FLOAT_EQ(read.samples[0], 0.5f);
    EXPECT_FLOAT_EQ(read.samples[1], -0.5f);
    EXPECT_FLOAT_EQ(parse_wav(wav(3, 32, float_one))->samples[0], 1.0f);
}

}  // namespace
}  // namespace vexo::platform::sim
