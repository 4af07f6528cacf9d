#pragma once
// The clip upload: the WAV file made from a hold's trimmed clip, and the one request that
// carries it to the speech service.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime.hpp"
#include "dictation/notices.hpp"

namespace vexo {

// The words of a transcribed clip, and the model name for the log.
struct UploadText {
    std::string text;
    std::string model;
};

// Either the words, or exactly one notice (Offline, SignedOut or Server with code and status).
using UploadOutcome = std::variant<UploadText, NoticeKind>;

// 16 kHz signed 16-bit mono samples as a 44-byte-header PCM WAV file.
std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples);

// POSTs the clip to /api/v1/speech/transcribe with its idempotency key; takes the bytes.
Task<UploadOutcome> upload_clip(std::vector<std::uint8_t> wav, std::string api_origin, std::string feature,
                                std::uint64_t duration_ms);

}  // namespace vexo
