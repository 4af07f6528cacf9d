/*
 * Holds the state a dictation hold shares with its socket coroutine, and the pool that keeps one
 * warm session parked for the next press. A LiveSession is read by the hold through separate locks
 * for callbacks, words, error and model, and the hold wakes the socket through `wake_socket` when
 * it attaches or ends. LiveSessions opens sessions by spawning a detached keeper coroutine, hands
 * the parked one to a hold when it is still usable and parks a replacement, and refuses to open
 * anything while a server-imposed 60 s minute runs. Idleness, from a port or from the last park,
 * decides whether to warm now or wait for the user to come back.
 */
#include "dictation/live_session.hpp"

#include "base/gcc12_coroutines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/session_tokens.hpp"
#include "account/token_refresh.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "dictation/live_socket.hpp"
#include "dictation/ports.hpp"
#include "platform/system.hpp"

namespace vexo {

namespace asio = boost::asio;

namespace {

// Every line from here is logged under the "dictation" tag.
void dlog(const std::string& text) { log_line("dictation", text); }

}  // namespace

asio::awaitable<std::optional<std::string>> live_access_token(const LivePorts& ports, std::string origin) {
    // A port-supplied token takes precedence and is returned as given, with no refresh.
    if (ports.access_token) co_return ports.access_token();
    // The stored token while usable, else one refresh under the token-refresh lock.
    auto token = co_await access_token_for_request(std::move(origin));
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
}

std::optional<std::string> live_language(const LivePorts& ports) {
    // The language port, when set, replaces the system's dictation language.
    return ports.language ? ports.language() : dictation_language();
}

// The callbacks are stored before the wake, so a socket woken here already finds them; with no
// `wake_socket` set the callbacks are just stored.
void LiveSession::attach(AudioSource audio, TextSink sink) {
    {
        std::lock_guard guard(callbacks_lock);
        callbacks = Callbacks{std::move(audio), std::move(sink)};
    }
    // A parked socket sleeps until its next ping: woken, it takes the audio now.
    std::lock_guard guard(wake_lock);
    if (wake_socket) wake_socket();
}

void LiveSession::end_hold() {
    // Set before the wake, so the woken socket sees the hold as over.
    hold_ended = true;
    std::lock_guard guard(wake_lock);
    if (wake_socket) wake_socket();
}

bool LiveSession::hold_attached() {
    // True once attach has run; nothing here clears the callbacks again.
    std::lock_guard guard(callbacks_lock);
    return callbacks.has_value();
}

LiveWords LiveSession::words_now() {
    // Returns a copy taken under the lock, so the caller can read it without holding `words_lock`.
    std::lock_guard guard(words_lock);
    return words;
}

std::string LiveSession::live_text() {
    std::lock_guard guard(words_lock);
    return compose_live_text(words);
}

std::string LiveSession::heard_text() {
    std::lock_guard guard(words_lock);
    return vexo::heard_text(words);
}

std::string LiveSession::error_text() {
    std::lock_guard guard(error_lock);
    return error;
}

std::string LiveSession::model_name() {
    std::lock_guard guard(model_lock);
    return model;
}

// A session with no socket behind it: it is failed and closed from the start and carries the
// minute-refusal error for the hold to show.
LiveSessionPtr refused_live_session(std::string feature) {
    auto s = std::make_shared<LiveSession>(std::move(feature));
    s->error = kMinuteRefusal;
    s->failed = true;
    s->closed = true;
    return s;
}

// Drops only this reference; the keeper coroutine holds its own pointer to the session.
void release_live_session(LiveSessionPtr& session) { session.reset(); }

// A null pointer is left alone. Marking the session failed before ending the hold means the woken
// socket closes instead of waiting for a hold.
void throw_away_live_session(LiveSessionPtr& session) {
    if (!session) return;
    session->failed = true;
    // A parked socket sleeps until it is due to ping: woken, it closes now.
    session->end_hold();
    session.reset();
}

void set_live_error(LiveSession& session, std::string text) {
    std::lock_guard guard(session.error_lock);
    session.error = std::move(text);
}

LiveSessions::LiveSessions(Made, LivePorts ports, LiveTimings timings)
    : ports_(std::move(ports)), timings_(timings) {}

// Nobody can take the parked session any more: its socket closes now rather than pinging on.
LiveSessions::~LiveSessions() { (void)discard_parked(); }

// Falls back to the module's own executor when the ports give none.
Executor LiveSessions::executor() const {
    if (ports_.executor) return *ports_.executor;
    return own_live_executor();
}

LiveSessionPtr LiveSessions::open_live_session(std::string origin, std::string feature) {
    auto s = std::make_shared<LiveSession>(feature);
    // The keeper gets a weak pointer to the pool, so a running socket does not keep LiveSessions
    // alive; the session pointer is shared with it.
    asio::co_spawn(executor(),
                   keep_live_session(LiveKeeper{weak_from_this(), ports_, timings_}, std::move(origin), std::move(feature), s),
                   asio::detached);
    return s;
}

void LiveSessions::park_live_session(std::string origin) {
    {
        std::lock_guard guard(activity_lock_);
        last_activity_ = LiveClock::now();
    }
    // Any park counts as input for idleness and clears a deferred warm-up, even when nothing is
    // opened below.
    deferred_warm = false;
    if (server_minute_running()) return;
    auto slot = lock_parked_session();
    // A usable parked session is kept; only an unusable one is thrown away and replaced, stamped
    // with the time of parking.
    if (slot->session && slot->session->usable()) return;
    throw_away_live_session(slot->session);
    slot->session = open_live_session(std::move(origin), kDesktopDictation);
    slot->parked_at = LiveClock::now();
}

// Example: parked 11.9 s ago and not ready is still usable; at 12 s it is usable only once ready.
bool parked_session_usable(bool usable, bool ready, LiveClock::duration parked_for) {
    // Parked no more than 11 whole seconds ago, unless it is ready anyway.
    return usable && (ready || parked_for < std::chrono::seconds(12));
}

LiveSessionPtr LiveSessions::take_live_session_for_hold(const std::string& origin) {
    LiveSessionPtr s;
    bool warm = false;
    bool refused = false;
    {
        auto slot = lock_parked_session();
        s = std::move(slot->session);
        slot->session.reset();
        const auto parked_for = LiveClock::now() - slot->parked_at;
        // The parked slot is emptied either way; a session that fails the test is thrown away
        // here, inside the slot lock.
        if (s && parked_session_usable(s->usable(), s->ready.load(), parked_for)) {
            warm = true;
            dlog(std::string("live: a warm session (ready: ") + (s->ready.load() ? "true" : "false") + ", parked " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(parked_for).count()) + " s)");
        } else {
            throw_away_live_session(s);
            if (server_minute_running()) {
                dlog("live: not opened, the server's minute is still running");
                s = refused_live_session(kDesktopDictation);
                refused = true;
            } else {
                dlog(std::string("live: opening a session for ") + kDesktopDictation);
                s = open_live_session(origin, kDesktopDictation);
            }
        }
    }
    if (warm) parked_losses = 0;
    // Parking takes the slot again, so it runs after the block has released it; a refused session
    // parks nothing, as no socket may open during the minute.
    if (!refused) park_live_session(origin);
    return s;
}

bool LiveSessions::discard_parked() {
    // The generation moves on even when nothing is parked.
    parked_generation.fetch_add(1);
    auto slot = lock_parked_session();
    if (!slot->session) return false;
    slot->session->failed = true;
    // Wakes the socket: a parked socket whose hold is over closes at its next turn.
    slot->session->end_hold();
    release_live_session(slot->session);
    return true;
}

void LiveSessions::discard_parked_session() { (void)discard_parked(); }

void LiveSessions::replace_parked_session(std::string origin, bool only_if_parked) {
    // With only_if_parked, a new session opens only when one was parked; otherwise one opens
    // regardless.
    if (discard_parked() || !only_if_parked) park_live_session(std::move(origin));
}

void LiveSessions::forget_parked_session_at_sign_out() {
    discard_parked_session();
    deferred_warm = false;
}

// The port's idle time wins; without it the time since the last park counts, and the first call
// with no activity recorded starts the count at 0.
std::uint64_t LiveSessions::idle_seconds() {
    std::optional<std::uint64_t> idle;
    if (ports_.idle_seconds) idle = ports_.idle_seconds();
    if (idle) return *idle;
    std::lock_guard guard(activity_lock_);
    auto now = LiveClock::now();
    if (!last_activity_) {
        last_activity_ = now;
        return 0;
    }
    return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - *last_activity_).count());
}

bool LiveSessions::server_minute_running() {
    std::lock_guard guard(minute_lock_);
    // Unset means no refusal has started a minute yet.
    return minute_until_ && LiveClock::now() < *minute_until_;
}

void LiveSessions::start_server_minute() {
    std::lock_guard guard(minute_lock_);
    minute_until_ = LiveClock::now() + std::chrono::seconds(60);
}

void LiveSessions::warm_live_if_active(std::string origin) {
    auto i = idle_seconds();
    // Under 600 s idle a session parks at once; otherwise the warm-up waits for the rewarm loop to
    // see input.
    if (i < 600) {
        park_live_session(std::move(origin));
        return;
    }
    deferred_warm = true;
    dlog("live: started with the computer untouched for " + std::to_string(i) + " s; a session opens at the first input");
}

void LiveSessions::start_rewarm_when_back(std::string origin) {
    asio::co_spawn(
        executor(),
        [weak = weak_from_this(), origin = std::move(origin)]() -> asio::awaitable<void> {
            // Polls every 5 s for as long as the pool exists; the timer is the coroutine's own.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (;;) {
                timer.expires_after(std::chrono::seconds(5));
                co_await timer.async_wait(asio::use_awaitable);
                auto live = weak.lock();
                if (!live) co_return;  // the pipeline is gone: nobody presses for a session any more
                // Opens only for a deferred warm-up, with input in the last 5 s and no server
                // minute running; clearing the flag first keeps later polls from parking again.
                if (live->deferred_warm.load() && live->idle_seconds() < 5 && !live->server_minute_running()) {
                    live->deferred_warm = false;
                    dlog("live: someone is back at the computer; a session opens for the next press (" + log_stamp() + ")");
                    live->park_live_session(origin);
                }
            }
        },
        asio::detached);
}

}  // namespace vexo
