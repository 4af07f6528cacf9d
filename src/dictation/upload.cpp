/*
 * Turns a dictation's 16-bit samples into a WAV clip, wraps it with its fields in a multipart
 * form, posts it to the transcribe endpoint and reads the answer into text or a notice.
 * upload_clip gets an access token and derives an idempotency key from the clip, so both attempts
 * carry the same key. It makes at most two attempts: a send that does not get through waits 400 ms
 * and goes again, and a first 401 takes the refresh lock and either uses a token another task
 * stored or refreshes the session. Every other answer goes to read_upload_answer.
 */
#include "dictation/upload.hpp"

#include <random>

#include "account/session_tokens.hpp"
#include "account/token_refresh.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "shared/http_client.hpp"
#include "shared/org_config.hpp"

namespace vexo {
namespace {

// Joined to the caller's API origin by api_url to make the upload URL.
constexpr std::string_view transcribe_path = "/api/v1/speech/transcribe";

std::string random_boundary() {
    // Seeded once per thread, so concurrent uploads never share generator state.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::uint64_t n = generator();
    std::string out = "vexo-dictation-";
    // Shifts 60, 56, …, 0 take the sixteen 4-bit digits of the 64-bit number, most significant
    // first, so the boundary always ends in exactly 16 hex characters.
    for (int shift = 60; shift >= 0; shift -= 4) out += digits[(n >> shift) & 0xF];
    return out;
}

// The value is appended as it stands, with no escaping or encoding.
void add_text_part(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
    body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"").append(name);
    body.append("\"\r\n\r\n").append(value).append("\r\n");
}

NoticeKind session_notice(const SessionError& error) {
    // Only an ended session means signed out; every other session error is reported as offline.
    return error.kind == SessionError::Kind::Ended ? NoticeKind(NoticeKind::SignedOut) : NoticeKind(NoticeKind::Offline);
}

std::string string_or_empty(const Json& body, const char* key) {
    // An empty string covers three cases: the body is not an object, the key is missing, or its
    // value is not a string.
    if (!body.is_object()) return "";
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples) {
    // 44 header bytes plus two per sample; for example, 1000 samples give 2044 bytes.
    std::vector<std::uint8_t> out(44 + 2 * samples.size());
    std::size_t at = 0;
    // Writes the low `n` bytes of `v`, least significant first, which is the little-endian order
    // WAV expects.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto text = [&](std::string_view s) {
        for (char c : s) out[at++] = static_cast<std::uint8_t>(c);
    };
    // Both size fields keep only their low 32 bits, as the format has no room for more.
    const auto data = static_cast<std::uint32_t>(2 * samples.size());
    // PCM format 1 with one channel; the RIFF size is 36 plus the data size, e.g. 2036 for 2000
    // data bytes.
    text("RIFF"), put(36 + data, 4), text("WAVE"), text("fmt "), put(16, 4), put(1, 2), put(1, 2);
    // 16 kHz, a byte rate of 32000 (16000 samples times 2 bytes), 2-byte blocks and 16 bits per
    // sample.
    put(16000, 4), put(32000, 4), put(2, 2), put(16, 2), text("data"), put(data, 4);
    // The unsigned cast keeps the two's-complement bits, so -1 is written as FF FF.
    for (std::int16_t s : samples) put(static_cast<std::uint16_t>(s), 2);
    return out;
}

std::string upload_idempotency_key(std::span<const std::uint8_t> wav) {
    auto digest = sha256(wav);
    // The first 16 of the 32 digest bytes, giving a 32-character key that is the same for
    // identical clips.
    return hex_lower(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string upload_body(std::string_view boundary, std::span<const std::uint8_t> wav, const UploadFields& fields) {
    std::string body;
    // The 512 extra bytes cover the part headers and the short text fields.
    body.reserve(wav.size() + 512);
    add_text_part(body, boundary, "durationMs", std::to_string(fields.duration_ms));
    add_text_part(body, boundary, "feature", fields.feature);
    // An empty workspace id is left out just like an absent one.
    if (fields.workspace_id && !fields.workspace_id->empty())
        add_text_part(body, boundary, "workspaceId", *fields.workspace_id);
    if (fields.language) add_text_part(body, boundary, "language", *fields.language);
    body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"");
    body.append("dictation.wav\"\r\nContent-Type: audio/wav\r\n\r\n");
    body.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    // The boundary followed by "--" closes the form.
    body.append("\r\n--").append(boundary).append("--\r\n");
    return body;
}

std::uint32_t retry_after_seconds(std::string_view value) {
    constexpr std::uint64_t a_day = 86'400;
    value = trim(value);
    // Only plain digits are accepted; any other form, such as an HTTP date, gives 0.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::uint64_t seconds = 0;
    for (char c : value) {
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so a long digit string can never overflow: "100000" passes
        // 86400 at its sixth digit and gives 86400.
        if (seconds > a_day) return static_cast<std::uint32_t>(a_day);
    }
    return static_cast<std::uint32_t>(seconds);
}

UploadOutcome read_upload_answer(unsigned status, std::string_view body_text,
                                 std::optional<std::string_view> retry_after) {
    auto parsed = parse_json(body_text);
    const bool success = status >= 200 && status <= 299;
    if (success && !parsed) {
        // Words were paid for but cannot be read: keep the clip for the offline queue rather than
        // ending quiet, so the dictation is not lost.
        log_line("dictation", "the service answered " + std::to_string(status) +
                                  " with a body that is not JSON: the clip is kept (" +
                                  log_peer(body_text.substr(0, 120)) + ")");
        return NoticeKind(NoticeKind::Offline);
    }
    Json body = parsed ? std::move(*parsed) : Json(nullptr);
    if (success) return UploadText{string_or_empty(body, "text"), string_or_empty(body, "model")};
    std::string code;
    // A "code" key wins even when its value is not a string (the code is then empty); "error" is
    // read only when "code" is absent.
    if (body.is_object()) code = body.contains("code") ? string_or_empty(body, "code") : string_or_empty(body, "error");
    auto refusal = NoticeKind::server(std::move(code), static_cast<std::uint16_t>(status));
    if (retry_after) refusal.retry_after_s = retry_after_seconds(*retry_after);
    return refusal;
}

Task<UploadOutcome> upload_clip(std::vector<std::uint8_t> wav, std::string api_origin, std::string feature,
                                std::uint64_t duration_ms) {
    const std::string url = api_url(api_origin, transcribe_path);
    auto token_task = access_token_for_request(api_origin);
    auto first_token = co_await std::move(token_task);
    if (!first_token) co_return session_notice(first_token.error());
    std::string token = std::move(*first_token);

    UploadFields fields{duration_ms, std::move(feature), std::nullopt, dictation_language()};
    if (auto config = assist_config_snapshot()) fields.workspace_id = config->workspaceId;
    const std::string key = upload_idempotency_key(wav);
    auto client = http_client();
    if (!client) log_line("dictation", "upload: no HTTP client could be made");

    // A 401 on the second attempt is not refreshed again; it goes to read_upload_answer as a
    // refusal.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const std::string boundary = random_boundary();
        HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.header("Authorization", "Bearer " + token).header("Idempotency-Key", key);
        request.body = upload_body(boundary, wav, fields);
        request.content_type = "multipart/form-data; boundary=" + boundary;
        request.timeout = timeouts::clip_upload;

        // With no client, the attempt ends offline before sending anything.
        if (!client) co_return NoticeKind(NoticeKind::Offline);
        auto sent = client->send(std::move(request));
        HttpResult answer = co_await std::move(sent);
        if (!answer) {
            if (attempt == 2) co_return NoticeKind(NoticeKind::Offline);
            log_line("dictation", "upload did not get through (" + answer.error().text + "); once more");
            co_await sleep_for(std::chrono::milliseconds(400));
            continue;
        }
        if (answer->status == 401 && attempt == 1) {
            auto guard = co_await token_refresh_lock().lock();
            // Checked under the lock, so two tasks that both got a 401 refresh only once: the
            // later one picks up the earlier one's token.
            if (auto stored = stored_access_token(); stored && *stored != token) {
                token = std::move(*stored);  // another task refreshed meanwhile
                continue;
            }
            auto refresh = refresh_session(api_origin);
            auto refreshed = co_await std::move(refresh);
            if (!refreshed) {
                log_line("auth", log_peer(refreshed.error().message));
                co_return session_notice(refreshed.error());
            }
            token = std::move(*refreshed);
            continue;
        }
        co_return read_upload_answer(answer->status, answer->body, answer->header("Retry-After"));
    }
    co_return NoticeKind(NoticeKind::Offline);
}

}  // namespace vexo
