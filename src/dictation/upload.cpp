// Placeholder until the clip upload lands: every upload answers Offline.
#include "dictation/upload.hpp"

namespace vexo {

std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out;
    out.reserve(44 + 2 * samples.size());
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
    const auto data = static_cast<std::uint32_t>(2 * samples.size());
    text("RIFF"), put(36 + data, 4), text("WAVE"), text("fmt "), put(16, 4), put(1, 2), put(1, 2);
    put(16000, 4), put(32000, 4), put(2, 2), put(16, 2), text("data"), put(data, 4);
    for (std::int16_t s : samples) put(static_cast<std::uint16_t>(s), 2);
    return out;
}

Task<UploadOutcome> upload_clip(std::vector<std::uint8_t>, std::string, std::string, std::uint64_t) {
    co_return NoticeKind(NoticeKind::Offline);
}

}  // namespace vexo
