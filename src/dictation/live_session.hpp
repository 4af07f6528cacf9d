#pragma once
// The live session: the shared record of live dictation for one hold. A keeper task runs live
// sockets for it (reconnecting while a hold is attached) and writes what the service says into
// it; the pipeline attaches the hold's audio and words callbacks, marks the end of the hold and
// reads the words. A session can be opened before any hold and parked for the next one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    // A hold (or the self-test) attaches its callbacks; the socket takes audio at its next tick.
    void attach(AudioSource audio, TextSink sink);
    bool hold_attached();
    LiveWords words_now();
    std::string live_text();
    std::string error_text();
    std::string model_name();
    bool usable() const { return !closed.load() && !failed.load(); }
};
using LiveSessionPtr = std::shared_ptr<LiveSession>;

// What the live session takes from the rest of the program. Each may be replaced (tests, and
// the app before its own pieces exist); an empty function keeps the default.
struct LivePorts {
    std::function<std::optional<std::string>()> access_token;  // default: access_token_for_request
    std::function<std::optional<std::string>()> language;      // default: the dictation language
    std::function<std::optional<std::uint64_t>()> idle_seconds;  // default: the system's idle time
};
void set_live_hooks(LivePorts hooks);

// Timing seams for tests; the defaults are the protocol's.
struct LiveTimings {
    std::chrono::milliseconds connect_deadline = kConnectDeadline;
    std::chrono::milliseconds write_deadline = kWriteDeadline;
    std::chrono::milliseconds end_limit = kEndLimit;
    std::chrono::milliseconds parked_retry_unit = std::chrono::seconds(1);  // waits are 2^k of these
};
void set_live_timings(LiveTimings timings);
LiveTimings live_timings();

// A new session whose keeper starts at once on the live runtime.
LiveSessionPtr open_live_session(std::string origin, std::string feature);
// Already failed and closed, never a keeper: the service's per-minute refusal runs.
LiveSessionPtr refused_live_session(std::string feature);
// Gives up one share (the pointer becomes empty).
void release_live_session(LiveSessionPtr& session);
// Marks the session over and failed, then gives up the share.
void throw_away_live_session(LiveSessionPtr& session);
void set_live_error(LiveSession& session, std::string text);

// Makes sure a usable session waits in the parked slot.
void park_live_session(std::string origin);
struct ParkedSlot {
    LiveSessionPtr session;
    LiveTime parked_at{};
};
// A guard over the parked slot; the start of a hold takes the session through it.
class ParkedSlotGuard {
public:
    ParkedSlotGuard();
    ParkedSlot& operator*();
    ParkedSlot* operator->();

private:
    std::unique_lock<std::mutex> lock_;
};
ParkedSlotGuard lock_parked_session();
// The start of a hold: takes the parked session when usable (ready, or parked under 12 s ago),
// else opens one (or a refused one while the per-minute refusal runs), then parks a fresh one.
LiveSessionPtr take_live_session_for_hold(const std::string& origin);
// Whether the start of a hold takes the parked session: usable, and ready or parked under 12 s ago.
bool parked_session_usable(bool usable, bool ready, LiveClock::duration parked_for);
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

extern std::atomic<bool> deferred_warm;
extern std::atomic<std::uint32_t> parked_losses;
// Bumped whenever the parked session is thrown away on purpose (sign-out, a new language): a retry
// that was waiting from before then does not park another one.
extern std::atomic<std::uint64_t> parked_generation;

// Test seams: forget the parked slot, the per-minute refusal and the process-wide counters.
void reset_live_state_for_tests();

}  // namespace vexo
