#pragma once
// The live speech socket's decisions, kept free of I/O and of the clock: the URL, the voice
// detector that places commits at pauses, the deadlines, what each server message does to the
// words, and how each way of ending maps to an outcome. The socket shell (live_socket.cpp) only
// feeds them events and the time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/live_text.hpp"
#include "dictation/sample_chunks.hpp"

namespace vexo {

using LiveClock = std::chrono::steady_clock;
using LiveTime = LiveClock::time_point;

inline constexpr std::uint32_t kLiveRate = 16000;
inline constexpr auto kLiveTick = std::chrono::milliseconds(40);
inline constexpr auto kConnectDeadline = std::chrono::seconds(8);
// A write that does not finish in this time counts as a reset of the socket.
inline constexpr auto kWriteDeadline = std::chrono::seconds(8);
inline constexpr auto kEndQuiet = std::chrono::milliseconds(250);
inline constexpr auto kEndLimit = std::chrono::seconds(15);
inline constexpr std::size_t kResendFrameSamples = 8000;

inline constexpr std::string_view kCommitMessage = R"({"type":"vexo.commit"})";
inline constexpr std::string_view kEndMessage = R"({"type":"vexo.end"})";
inline constexpr std::string_view kPingMessage = R"({"type":"vexo.ping"})";

// Audio of a session, kept by its keeper across sockets.
struct LiveAudio {
    SampleChunks<std::int16_t> samples;  // a long hold grows it without moving what it holds
    std::vector<std::size_t> pauses;
    std::optional<LiveTime> first_voice_at;
    std::size_t quiet_run = 0;
    float peak = 0.0f;
    bool voiced = false;
    std::size_t resend_from = 0;
};

struct SocketOutcome {
    enum class Kind { Clean, Retry, Fatal };
    Kind kind = Kind::Clean;
    std::string text;
    static SocketOutcome clean() { return {Kind::Clean, {}}; }
    static SocketOutcome retry(std::string t) { return {Kind::Retry, std::move(t)}; }
    static SocketOutcome fatal(std::string t) { return {Kind::Fatal, std::move(t)}; }
    bool operator==(const SocketOutcome&) const = default;
};

// The socket URL for an API origin; the language is left out unless it is made only of ASCII
// letters, digits and "-".
std::string live_socket_url(std::string_view origin, std::string_view feature, std::optional<std::string_view> language);

// Whether a text can stand as an HTTP header value (visible ASCII, space and tab).
bool header_value_ok(std::string_view value);

// "HH:MM:SS.mmmZ" of a wall-clock instant (milliseconds since 1970; 0 for before).
std::string log_stamp_at(std::uint64_t ms_since_epoch);
std::string log_stamp();
std::string socket_span_text(std::chrono::milliseconds open_for, const LiveAudio& audio);

LiveTime no_words_deadline(std::optional<LiveTime> first_voice_at, LiveTime started_at, std::optional<LiveTime> ready_at);

// One tick's new samples through the voice detector: appends them, moves the detector's state,
// pushes one pause point when a pause was found. `first_voice` is set when voice was heard for
// the first time in this tick (the log line's ms into the clip).
struct DetectorStep {
    bool commit_due = false;
    std::optional<std::size_t> first_voice_ms;
};
DetectorStep detect_voice(LiveAudio& audio, std::span<const std::int16_t> fresh, LiveTime now);

// The frames and commits that a new socket sends before its loop: audio from `resend_from` in
// frames of at most 8000 samples, a commit after each earlier pause point.
struct ResendStep {
    std::size_t from = 0;
    std::size_t to = 0;
    bool commit = false;  // a commit follows this frame
};
std::vector<ResendStep> resend_plan(const LiveAudio& audio);

// What a session keeps when one of its sockets is replaced: the leading final words of the lost
// socket (their polish where there is one) join `committed`, everything else the socket said is
// forgotten but for `heard` (what the words read as, for a hold that ends before the new socket
// says anything), and `resend_from` moves past the audio the service committed for those words (2 bytes
// a sample, never past the audio held). Without final words nothing moves: all the audio since
// `resend_from` goes again. Returns the ms of audio the new socket resends.
std::size_t after_reconnect(LiveWords& words, LiveAudio& audio);

// The no-words check of a tick with a hold attached: whether the socket must go, and then the
// log text. A tick asks `no_words_due` alone and makes the text, with its stamp, only then.
bool no_words_due(const LiveWords& words, bool hold_ended, const LiveAudio& audio, LiveTime started_at,
                  std::optional<LiveTime> ready_at, LiveTime now);
std::string no_words_line(const LiveAudio& audio, LiveTime started_at, std::optional<LiveTime> ready_at, LiveTime now,
                          std::string_view stamp);
std::optional<std::string> no_words_check(const LiveWords& words, bool hold_ended, const LiveAudio& audio,
                                          LiveTime started_at, std::optional<LiveTime> ready_at, LiveTime now,
                                          std::string_view stamp);

// A tick while parked (no hold attached).
struct ParkedTick {
    enum class Action { Nothing, Close, Drop, Ping } action = Action::Nothing;
    bool idle_close = false;  // closed for idleness: the next warm-up waits for input
    std::string log;          // without the "[dictation] " tag; empty when none
};
ParkedTick parked_tick(LiveTime started_at, LiveTime last_ping_at, std::optional<LiveTime> ready_at, bool hold_ended,
                       std::uint64_t idle_seconds, LiveTime now, std::string_view stamp);
// When a parked socket next has something to do: its next ping, the end of its wait for ready,
// or the earliest moment the computer can have been untouched long enough to close it (the idle
// time grows by at most a second a second). Until then it sleeps; a hold attaching or ending
// wakes it sooner. Never before `now`.
LiveTime parked_wake_at(LiveTime started_at, LiveTime last_ping_at, std::optional<LiveTime> ready_at,
                        std::uint64_t idle_seconds, LiveTime now);

// After the end: whether the socket closes itself now (checked at every turn).
bool end_limit_passed(LiveTime ended_at, LiveTime now, LiveClock::duration limit = kEndLimit);

// What one server text message does.
struct MessageEffect {
    enum class Kind { Ignored, Ready, Refused, Words } kind = Kind::Ignored;
    std::string model;      // Ready
    std::string server_ms;  // Ready: the JSON text of "ms"
    std::optional<SocketOutcome> outcome;  // Refused
    bool minute_refusal = false;           // Refused: no socket opens for 60 s
    bool changed = false;                  // Words: the words differ from before
    bool polished = false;                 // Words: the message was a polish message
    // Words: a message that was not final, which applied again at once changes nothing (its
    // text, segments and byte count are simply taken again, or the same text is kept again).
    bool interim = false;
    std::vector<std::string> log;          // lines without the "[dictation] " tag
};
// Applies one message to the words (the caller holds the words lock).
MessageEffect apply_server_message(std::string_view text, LiveWords& words, std::string_view stamp);

// How reading ends, when not by a message; `log` empty when nothing is logged.
struct EndDecision {
    SocketOutcome outcome;
    std::string log;
};
EndDecision end_on_close(bool end_flag, std::uint16_t code, std::string_view reason, std::string_view span,
                         std::string_view stamp);
EndDecision end_on_eof(bool end_flag, std::string_view span, std::string_view stamp);
EndDecision end_on_read_error(bool end_flag, bool done, std::string_view error, std::string_view span,
                              std::string_view stamp);

}  // namespace vexo
