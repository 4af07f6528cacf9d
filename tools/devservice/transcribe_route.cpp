/*
 * Takes multipart transcribe uploads apart and answers them on the dev service's POST route.
 * install registers a handler holding the route's shared pointer; handle parses each upload with
 * read_transcribe_upload, records it under the lock and wakes waiters, then answers with the
 * oldest scripted answer if one is queued. With none queued, it checks the bearer header, the
 * parse error and the audio's shape before answering the default words. Tests queue answers
 * through script, script_words and script_status, read uploads or wait for them, and clear both
 * the queue and the uploads while the defaults stay.
 */
#include "devservice/transcribe_route.hpp"

#include "devservice/routes.hpp"

namespace vexo::devservice {
namespace {

// Trims spaces and tabs only, not CR or LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of `key="..."` (or key=token) inside a header value; none when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
    // Only text after a ';' is searched, so the leading media type never matches, and the key must
    // be followed directly by '=': in `multipart/form-data; boundary="abc"` the boundary is abc,
    // and in `boundary=x; a=1` nothing is found. An unclosed quote gives none.
    std::size_t at = 0;
    while ((at = value.find(';', at)) != std::string_view::npos) {
        ++at;
        auto rest = trim(value.substr(at));
        if (rest.substr(0, key.size()) != key || rest.substr(key.size(), 1) != "=") continue;
        rest.remove_prefix(key.size() + 1);
        if (!rest.empty() && rest.front() == '"') {
            auto end = rest.find('"', 1);
            if (end == std::string_view::npos) return std::nullopt;
            return std::string(rest.substr(1, end - 1));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return std::nullopt;
}

}  // namespace

TranscribeSeen read_transcribe_upload(const Request& request) {
    TranscribeSeen seen;
    if (auto v = request.header("Authorization")) seen.authorization = std::string(*v);
    if (auto v = request.header("Idempotency-Key")) seen.idempotency_key = std::string(*v);
    seen.content_type = std::string(request.header("Content-Type").value_or(""));
    // rfind from position 0 is a prefix test; a missing header reads as "" and fails it.
    if (seen.content_type.rfind("multipart/form-data", 0) != 0) {
        seen.error = "the body is not multipart/form-data";
        return seen;
    }
    seen.boundary = header_param(seen.content_type, "boundary").value_or("");
    if (seen.boundary.empty()) {
        seen.error = "the content type names no boundary";
        return seen;
    }
    const std::string_view body = request.body;
    const std::string delimiter = "--" + seen.boundary;
    // The body must open with the delimiter itself; any preamble is refused.
    if (body.substr(0, delimiter.size()) != delimiter) {
        seen.error = "the body does not start with the boundary";
        return seen;
    }
    // After each delimiter comes either "--\r\n" ending exactly at the body's end (success) or
    // "\r\n" and a part; anything else falls to the malformed error, e.g. a closing "--" with no
    // CRLF.
    std::size_t at = delimiter.size();
    for (;;) {
        if (body.substr(at, 4) == "--\r\n" && at + 4 == body.size()) return seen;
        if (body.substr(at, 2) != "\r\n") break;
        at += 2;
        // A part's headers end at the first blank line; its data runs up to the next CRLF plus
        // delimiter, which is not included.
        auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) break;
        auto head = body.substr(at, head_end - at);
        auto data_start = head_end + 4;
        auto next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string_view::npos) break;
        auto data = body.substr(data_start, next - data_start);

        std::optional<std::string> name, filename, type;
        std::size_t line_start = 0;
        // Header lines are split on CRLF; the last line has none, so it ends the scan.
        while (line_start <= head.size()) {
            auto line_end = head.find("\r\n", line_start);
            auto line = head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                     : line_end - line_start);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                auto field = line.substr(0, colon);
                auto value = trim(line.substr(colon + 1));
                // Only a form-data disposition sets name and filename; a later such line
                // overwrites them.
                if (field == "Content-Disposition" && value.substr(0, 9) == "form-data") {
                    name = header_param(value, "name");
                    filename = header_param(value, "filename");
                } else if (field == "Content-Type") {
                    type = std::string(value);
                }
            }
            if (line_end == std::string_view::npos) break;
            line_start = line_end + 2;
        }
        // A nameless part stops parsing with an error; earlier parts stay recorded.
        if (!name) {
            seen.error = "a part has no name";
            return seen;
        }
        seen.part_names.push_back(*name);
        // A second audio part overwrites the first, and a repeated field name keeps the last
        // value, while part_names lists every occurrence.
        if (*name == "audio") {
            seen.audio = std::string(data);
            seen.audio_filename = filename;
            seen.audio_type = type;
        } else {
            seen.fields[*name] = std::string(data);
        }
        // Skips the CRLF and delimiter, leaving at on the suffix that the top of the loop checks.
        at = next + 2 + delimiter.size();
    }
    seen.error = "the body is not well-formed multipart";
    return seen;
}

std::shared_ptr<TranscribeRoute> TranscribeRoute::install(DevService& service) {
    auto route = std::make_shared<TranscribeRoute>();
    // The handler's lambda holds the route's shared pointer, so the route lives as long as the
    // service keeps the handler.
    service.route("POST", std::string(kTranscribePath), [route](const Request& r) { return route->handle(r); });
    return route;
}

void add_transcribe_routes(DevService& service) { (void)TranscribeRoute::install(service); }

void TranscribeRoute::script(Answer answer) {
    std::lock_guard guard(lock_);
    scripted_.push_back(std::move(answer));
}

void TranscribeRoute::script_words(std::string text, std::string model) {
    script(Answer::json(200, Json{{"text", std::move(text)}, {"model", std::move(model)}}));
}

void TranscribeRoute::script_status(unsigned status, std::string code) {
    script(Answer::json(status, code.empty() ? Json::object() : Json{{"code", std::move(code)}}));
}

void TranscribeRoute::set_default_words(std::string text, std::string model) {
    std::lock_guard guard(lock_);
    default_text_ = std::move(text);
    default_model_ = std::move(model);
}

std::vector<TranscribeSeen> TranscribeRoute::uploads() const {
    std::lock_guard guard(lock_);
    return uploads_;
}

bool TranscribeRoute::wait_for_uploads(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    // The predicate is tested under the lock, so uploads that arrived before the call count at
    // once.
    return changed_.wait_for(guard, timeout, [&] { return uploads_.size() >= n; });
}

void TranscribeRoute::clear() {
    std::lock_guard guard(lock_);
    scripted_.clear();
    uploads_.clear();
}

// Parsing runs outside the lock; the upload is recorded even when a scripted answer is used, and a
// scripted answer skips every check below, e.g. a request with no Authorization still gets a
// scripted 200.
Answer TranscribeRoute::handle(const Request& request) {
    auto seen = read_transcribe_upload(request);
    std::lock_guard guard(lock_);
    uploads_.push_back(seen);
    changed_.notify_all();
    if (!scripted_.empty()) {
        auto answer = std::move(scripted_.front());
        scripted_.pop_front();
        return answer;
    }
    // Any header not starting with "Bearer " is refused as unauthorized before the parse error is
    // looked at.
    if (!seen.authorization || seen.authorization->rfind("Bearer ", 0) != 0)
        return Answer::json(401, Json{{"code", "unauthorized"}});
    if (!seen.error.empty()) return Answer::json(400, Json{{"code", "bad_request"}, {"detail", seen.error}});
    // The audio must be at least 44 bytes and start with "RIFF".
    if (seen.audio.size() < 44 || seen.audio.compare(0, 4, "RIFF") != 0)
        return Answer::json(400, Json{{"code", "bad_audio"}});
    return Answer::json(200, Json{{"text", default_text_}, {"model", default_model_}});
}

}  // namespace vexo::devservice
