#pragma once
// The clip upload: the WAV file made from a hold's trimmed clip, and the one request that
// carries it to the speech service.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The text parts of the request besides the audio.
struct UploadFields {
    std::uint64_t duration_ms = 0;
    std::string feature;
    std::optional<std::string> workspace_id;  // sent only when present and not empty
    std::optional<std::string> language;
};

// The first 16 bytes of the clip's SHA-256 as 32 lower-case hex digits: the same clip always
// carries the same key, so the service can tell a resend from a new dictation.
std::string upload_idempotency_key(std::span<const std::uint8_t> wav);
// The multipart body, built in one buffer.
std::string upload_body(std::string_view boundary, std::span<const std::uint8_t> wav, const UploadFields& fields);
// The text and model of a 2xx answer, or the notice of any other (with the wait its Retry-After
// header asks for); a 2xx body that is not JSON is Offline, so the clip is kept.
UploadOutcome read_upload_answer(unsigned status, std::string_view body,
                                 std::optional<std::string_view> retry_after = std::nullopt);
// A Retry-After value in seconds: its number of seconds (at most a day), or 0 for a date or
// anything else that is no number of seconds.
std::uint32_t retry_after_seconds(std::string_view value);

// POSTs the clip to /api/v1/speech/transcribe with its idempotency key; takes the bytes.
Task<UploadOutcome> upload_clip(std::vector<std::uint8_t> wav, std::string api_origin, std::string feature,
                                std::uint64_t duration_ms);

}  // namespace vexo
