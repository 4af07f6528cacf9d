#pragma once
// The live session: the shared record of live dictation for one hold. A keeper task runs live
// sockets for it (reconnecting while a hold is attached) and writes what the service says into
// it; the pipeline attaches the hold's audio and words callbacks, marks the end of the hold and
// reads the words. A session can be opened before any hold and parked for the next one: the
// pipeline's `LiveSessions` keep the parked slot.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "dictation/live_protocol.hpp"
#include "dictation/live_text.hpp"

namespace vexo {

inline constexpr const char* kDesktopDictation = "desktop_dictation";
inline constexpr const char* kMinuteRefusal =
    "You have dictated more than this minute allows. Wait a moment and try again.";

struct LiveSession {
    explicit LiveSession(std::string feature_name) : feature(std::move(feature_name)) {}

    const std::string feature;

    struct Callbacks {
        AudioSource audio;
        TextSink sink;
    };
    std::mutex callbacks_lock;
    std::optional<Callbacks> callbacks;

    std::mutex words_lock;
    LiveWords words;

    std::mutex model_lock;
    std::string model;

    std::mutex error_lock;
    std::string error;

    std::atomic<std::uint32_t> reconnects{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> parked_lost{false};
    std::atomic<bool> hold_ended{false};

    // Marks the hold over and wakes the socket, so the end goes out now, not at the next tick.
    void end_hold();
    // Set by the socket while it is connected.
    std::mutex wake_lock;
    std::function<void()> wake_socket;

    // A hold (or the self-test) attaches its callbacks and wakes the socket, which takes the audio
    // at once (a parked one sleeps until it is due to ping) and then every tick.
    void attach(AudioSource audio, TextSink sink);
    bool hold_attached();
    LiveWords words_now();
    std::string live_text();
    std::string heard_text();
    std::string error_text();
    std::string model_name();
    bool usable() const { return !closed.load() && !failed.load(); }
};
using LiveSessionPtr = std::shared_ptr<LiveSession>;

// What the live sessions take from the rest of the program. An empty function keeps the program's
// own (tests replace them).
struct LivePorts {
    std::function<std::optional<std::string>()> access_token;  // default: access_token_for_request
    std::function<std::optional<std::string>()> language;      // default: the dictation language
    // The desktop's idle time; none, or no answer: the time since the last activity it saw.
    std::function<std::optional<std::uint64_t>()> idle_seconds;
    // Where keepers run: an executor that runs on one thread (the program's runtime's steady
    // thread); none: a thread kept for live sessions alone. Either way one thread, so a socket and
    // its reader never run at once, without a strand's queue and lock at every step.
    std::optional<Executor> executor;
};

// The socket's waits; the defaults are the protocol's (tests shorten them).
struct LiveTimings {
    std::chrono::milliseconds connect_deadline = kConnectDeadline;
    std::chrono::milliseconds write_deadline = kWriteDeadline;
    std::chrono::milliseconds end_limit = kEndLimit;
    std::chrono::milliseconds parked_retry_unit = std::chrono::seconds(1);  // waits are 2^k of these
};

// Already failed and closed, never a keeper: the service's per-minute refusal runs.
LiveSessionPtr refused_live_session(std::string feature);
// Gives up one share (the pointer becomes empty).
void release_live_session(LiveSessionPtr& session);
// Marks the session over and failed, then gives up the share.
void throw_away_live_session(LiveSessionPtr& session);
void set_live_error(LiveSession& session, std::string text);

struct ParkedSlot {
    LiveSessionPtr session;
    LiveTime parked_at{};
};
// A guard over a parked slot; the start of a hold takes the session through it.
class ParkedSlotGuard {
public:
    ParkedSlotGuard(std::mutex& lock, ParkedSlot& slot) : lock_(lock), slot_(slot) {}
    ParkedSlot& operator*() { return slot_; }
    ParkedSlot* operator->() { return &slot_; }

private:
    std::unique_lock<std::mutex> lock_;
    ParkedSlot& slot_;
};

// Whether the start of a hold takes the parked session: usable, and ready or parked under 12 s ago.
bool parked_session_usable(bool usable, bool ready, LiveClock::duration parked_for);

// The live sessions of one dictation pipeline: the parked slot, the service's per-minute refusal,
// the last activity seen, the warm-up waiting for input, and the ports and timings every session
// opened here runs with. The program makes one at set-up and hands it to its `Dictation`; tests make
// their own.
//
// Made by `create` only, always shared. A keeper (and the task that rewarms after idleness) holds it
// weakly: a socket still closing never keeps it alive, and once it is gone nothing parks again.
// Going, it throws the parked session away.
class LiveSessions : public std::enable_shared_from_this<LiveSessions> {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<LiveSessions> create(LivePorts ports = {}, LiveTimings timings = {}) {
        return std::make_shared<LiveSessions>(Made{}, std::move(ports), timings);
    }
    LiveSessions(Made, LivePorts ports, LiveTimings timings);
    ~LiveSessions();
    LiveSessions(const LiveSessions&) = delete;
    LiveSessions& operator=(const LiveSessions&) = delete;

    const LivePorts& ports() const { return ports_; }
    const LiveTimings& timings() const { return timings_; }
    // The executor a new keeper runs on (see `LivePorts::executor`).
    Executor executor() const;

    // A new session whose keeper starts at once.
    LiveSessionPtr open_live_session(std::string origin, std::string feature);

    // Makes sure a usable session waits in the parked slot.
    void park_live_session(std::string origin);
    ParkedSlotGuard lock_parked_session() { return ParkedSlotGuard(parked_lock_, parked_); }
    // The start of a hold: takes the parked session when usable (ready, or parked under 12 s ago),
    // else opens one (or a refused one while the per-minute refusal runs), then parks a fresh one.
    LiveSessionPtr take_live_session_for_hold(const std::string& origin);
    // Throws the parked session away whatever its state (its socket closes at once), so the next
    // hold cannot run under a previous account or language.
    void discard_parked_session();
    // A new dictation language: the parked session was opened with the old one. Throws it away and
    // parks a fresh one; with `only_if_parked` an empty slot stays empty, so a computer left idle
    // gets no socket.
    void replace_parked_session(std::string origin, bool only_if_parked = false);
    // Sign-out: the parked session goes and nothing warms another for the person who left (no
    // warm-up waits for the next input, and a parked retry already waiting does not park).
    void forget_parked_session_at_sign_out();

    std::uint64_t idle_seconds();
    bool server_minute_running();
    // Set by the socket at a per-minute refusal.
    void start_server_minute();
    void warm_live_if_active(std::string origin);
    // Starts the task that parks a session once someone is back at an idle computer.
    void start_rewarm_when_back(std::string origin);

    // A warm-up waits for the next input (the computer was idle).
    std::atomic<bool> deferred_warm{false};
    // Parked sockets lost in a row; a hold that takes a warm one ends the run.
    std::atomic<std::uint32_t> parked_losses{0};
    // Bumped whenever the parked session is thrown away on purpose (sign-out, a new language): a
    // retry that was waiting from before then does not park another one.
    std::atomic<std::uint64_t> parked_generation{0};

private:
    // Answers whether a session was parked.
    bool discard_parked();

    const LivePorts ports_;
    const LiveTimings timings_;

    std::mutex parked_lock_;
    ParkedSlot parked_;

    std::mutex minute_lock_;
    std::optional<LiveTime> minute_until_;

    std::mutex activity_lock_;
    std::optional<LiveTime> last_activity_;
};

}  // namespace vexo
