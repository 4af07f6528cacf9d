#pragma once
// The clip upload of the stand-in service (POST /api/v1/speech/transcribe). It is not a
// recogniser: it answers scripted words (or a scripted status, a slow answer or a dropped
// connection) in order, then the default words, and records every upload it received with its
// multipart parts taken apart.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devservice/devservice.hpp"

namespace vexo::devservice {

inline constexpr std::string_view kTranscribePath = "/api/v1/speech/transcribe";

// One upload as the service took it apart.
struct TranscribeSeen {
    std::optional<std::string> authorization;
    std::optional<std::string> idempotency_key;
    std::string content_type;
    std::string boundary;               // empty when the content type names none
    std::vector<std::string> part_names;  // in body order
    std::map<std::string, std::string> fields;  // text parts by name
    std::optional<std::string> audio_filename;
    std::optional<std::string> audio_type;
    std::string audio;                  // the audio part's bytes
    std::string error;                  // why the body was refused; empty when it read
};

class TranscribeRoute {
public:
    // Installs the route on the service (replacing an earlier one); tests keep the answer to steer it.
    static std::shared_ptr<TranscribeRoute> install(DevService& service);

    // The next uploads answer these, in order; then the default words.
    void script(Answer answer);
    // A 200 answer {"text", "model"}.
    void script_words(std::string text, std::string model = "dev-upload-model");
    // A status answer with {"code": code} ({} when code is empty).
    void script_status(unsigned status, std::string code = "");
    void set_default_words(std::string text, std::string model = "dev-upload-model");

    std::vector<TranscribeSeen> uploads() const;
    // Waits until at least n uploads came; false when the time ran out.
    bool wait_for_uploads(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear();

    Answer handle(const Request& request);

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::deque<Answer> scripted_;
    std::string default_text_ = "Hello from the dev service.";
    std::string default_model_ = "dev-upload-model";
    std::vector<TranscribeSeen> uploads_;
};

// Takes a multipart/form-data body apart (no nested parts); the error text of a malformed body.
TranscribeSeen read_transcribe_upload(const Request& request);

}  // namespace vexo::devservice
