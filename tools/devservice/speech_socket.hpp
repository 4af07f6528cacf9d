#pragma once
// The live speech socket of the dev service (GET /api/v1/speech/listen as a WebSocket server).
// It is not a recogniser: it answers words from a script, one final segment per commit, and
// records every frame, commit and header it received. Each connection takes the next script
// (the last one repeats), so a test can script a drop on the first socket and words on the next.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vexo::devservice {

struct SpeechRefusal {
    std::string type = "vexo.error";     // or "vexo.stop"
    std::optional<std::string> code_json;  // the "code" value as JSON text ("4502", "\"4502\"", "4502.0")
    std::optional<std::string> message;    // none: no "message" key
};

struct SpeechScript {
    bool answer_handshake = true;      // false: the upgrade request is never answered
    std::chrono::milliseconds handshake_delay{0};  // waited before answering the upgrade request
    bool stop_reading = false;         // after the handshake nothing more is read
    std::optional<int> http_status;    // an HTTP answer (e.g. 401) instead of the upgrade
    std::optional<int> ready_after_ms = 0;  // none: never ready
    std::string model = "dev-model";
    // One final segment per commit, in order; whatever is left joins the final words at the end.
    std::vector<std::string> words = {"Hello from the dev service.", "This is a scripted transcript."};
    bool interim = true;               // a non-final words message after each audio frame
    bool final_at_once = false;        // the first audio frame makes the next words final, as a commit would
    bool only_interim = false;         // commits make nothing final; the interim words are the next words whole
    std::optional<std::string> final_text;  // the final "text" after the end; default: all words
    enum class Polish { None, Unchanged, Changed, NotKept } polish = Polish::None;
    std::string polished_text;
    bool polish_early = false;
    bool segment_polish = false;       // a polished text for each final segment ("<words> (polished)")
    std::optional<SpeechRefusal> refuse_at_open;
    std::optional<std::size_t> refuse_after_frames;
    SpeechRefusal refusal;
    std::optional<std::size_t> drop_after_frames;   // the TCP connection goes, no close frame
    std::optional<std::size_t> close_after_frames;  // a close frame before the end
    std::uint16_t close_code = 1000;
    std::string close_reason;
    std::optional<std::uint16_t> close_after_end = 1000;  // none: dropped without a close frame
    bool drop_after_end = false;       // dropped at the end, before any final words
    bool ignore_end = false;           // never answers the end
    bool chatter_after_end = false;    // keeps sending words after the end
};

struct SpeechFrame {
    bool binary = false;
    std::string data;
};

struct SpeechConnection {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::vector<SpeechFrame> frames;
    std::vector<std::size_t> commits;  // audio bytes received before each commit
    std::size_t audio_bytes = 0;
    bool end_received = false;
    int pings = 0;
    bool closed_by_client = false;
    std::string audio() const;  // every binary payload in order
};

struct SpeechState;
inline constexpr std::string_view kSpeechPath = "/api/v1/speech/listen";

// Scripts and records of one speech socket.
class SpeechSocketControl {
public:
    explicit SpeechSocketControl(std::shared_ptr<SpeechState> state) : state_(std::move(state)) {}
    void set_scripts(std::vector<SpeechScript> scripts);
    std::vector<SpeechConnection> connections();
    // Forgets the records and goes back to the default script.
    void clear();
    // Waits until at least n connections came (true) or the time ran out.
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout);

private:
    std::shared_ptr<SpeechState> state_;
};

class DevService;
// The speech socket route of a dev service (installed with its other routes).
void add_speech_routes(DevService& service);
SpeechSocketControl speech_socket(DevService& service);

// The speech socket alone, on a listener of its own.
class SpeechSocketServer {
public:
    SpeechSocketServer();
    ~SpeechSocketServer();
    SpeechSocketServer(const SpeechSocketServer&) = delete;
    SpeechSocketServer& operator=(const SpeechSocketServer&) = delete;

    // Listens on 127.0.0.1 at an ephemeral port (or the one given).
    Result<void> start(std::uint16_t port = 0);
    void stop();
    std::uint16_t port() const;
    std::string origin() const;  // "http://127.0.0.1:<port>"

    void set_scripts(std::vector<SpeechScript> scripts);
    std::vector<SpeechConnection> connections();
    // Waits until at least n connections came (true) or the time ran out.
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout);
    SpeechSocketControl control();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vexo::devservice
