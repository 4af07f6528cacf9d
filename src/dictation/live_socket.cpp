#include "dictation/live_socket.hpp"

#include "base/gcc12_coroutines.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/websocket.hpp"
#include "dictation/capture.hpp"

namespace vexo {

namespace asio = boost::asio;

namespace {

void dlog(const std::string& text) { log_line("dictation", text); }

std::int64_t ms_between(LiveTime a, LiveTime b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// How long a failed send waits for the reader to say why the connection went down.
constexpr std::chrono::milliseconds kFinalEventWait{1000};

std::string span_text(LiveTime opened_at, const LiveAudio& audio) {
    return socket_span_text(std::chrono::milliseconds(ms_between(opened_at, LiveClock::now())), audio);
}

// One connected socket's steps, each ending the socket by giving an outcome. The state between
// them is the socket's alone; the session's fields are reached under their locks as before.
class SocketRun {
public:
    SocketRun(const LiveKeeper& keeper, LiveSession& s, LiveAudio& audio, std::shared_ptr<WsClient> ws,
              LiveTime opened_at)
        : keeper_(keeper), s_(s), audio_(audio), ws_(std::move(ws)), opened_at_(opened_at) {}

    // Resends what the service has not made final, with the commits where they were.
    asio::awaitable<std::optional<SocketOutcome>> resend_unfinished();
    // Ticks and reads until the socket ends.
    asio::awaitable<SocketOutcome> loop();

private:
    asio::awaitable<std::optional<SocketOutcome>> on_tick();
    asio::awaitable<std::optional<SocketOutcome>> held_tick(LiveTime now);
    asio::awaitable<std::optional<SocketOutcome>> parked_tick_step(LiveTime now);
    LiveTime parked_wake_at_now();
    std::uint64_t idle_seconds();
    // Not a coroutine: it never waits, and it runs for every message the service sends.
    std::optional<SocketOutcome> on_event(WsEvent ev);
    std::optional<SocketOutcome> on_text(std::string data);
    asio::awaitable<SocketOutcome> after_failed_send(std::string error, std::string log);

    SocketOutcome leave(SocketOutcome outcome) {
        ws_->drop();
        return outcome;
    }
    std::string span() const { return span_text(opened_at_, audio_); }

    const LiveKeeper& keeper_;
    LiveSession& s_;
    LiveAudio& audio_;
    std::shared_ptr<WsClient> ws_;
    const std::chrono::milliseconds wd_ = keeper_.timings.write_deadline;
    const LiveTime opened_at_;
    LiveTime started_at_{};
    std::optional<LiveTime> ready_at_;
    LiveTime last_ping_at_{};
    LiveTime next_tick_{};
    bool beating_ = false;  // the 40 ms beat runs once a hold is attached
    bool end_flag_ = false;
    LiveTime ended_at_{};
    std::vector<std::int16_t> fresh_;  // each tick's new samples, in the same memory every tick
    // The last message applied when it was interim words. A service that has heard nothing new
    // sends the same interim words again; those bytes again would change nothing, so they are
    // not read a second time.
    std::string last_interim_;
};

asio::awaitable<std::optional<SocketOutcome>> SocketRun::resend_unfinished() {
    for (const auto& step : resend_plan(audio_)) {
        if (step.to > step.from) {
            const auto samples = audio_.samples.copy(step.from, step.to);
            std::vector<std::uint8_t> scratch;
            auto sent = co_await ws_->send_binary(pcm_bytes_view(samples, scratch), wd_);
            if (!sent) co_return leave(SocketOutcome::retry(sent.error()));
        }
        if (step.commit) (void)co_await ws_->send_text(kCommitMessage, wd_);
    }
    co_return std::nullopt;
}

asio::awaitable<SocketOutcome> SocketRun::loop() {
    started_at_ = LiveClock::now();
    if (s_.ready.load()) ready_at_ = started_at_;
    last_ping_at_ = started_at_;
    next_tick_ = started_at_;
    for (;;) {
        // Checked at every turn, so a server that keeps talking after the end cannot hold the
        // socket open.
        if (end_flag_ && end_limit_passed(ended_at_, LiveClock::now(), keeper_.timings.end_limit)) {
            dlog("live socket closed from here 15 s after the hold ended: the server had not (" + log_stamp() + ")");
            ws_->close_now();
            co_return SocketOutcome::clean();
        }
        if (!end_flag_) {
            // Parked, nothing is due before the next ping or limit: the socket sleeps until then,
            // or until a hold attaching or ending wakes it.
            const LiveTime wake_at = s_.hold_attached() ? next_tick_ : parked_wake_at_now();
            std::optional<SocketOutcome> out;
            if (auto got = co_await ws_->next_event_until(wake_at)) out = on_event(std::move(*got));
            else out = co_await on_tick();
            if (out) co_return *out;
        } else {
            // 250 ms of silence: the end limit is looked at above.
            auto got = co_await ws_->next_event_until(LiveClock::now() + kEndQuiet);
            if (!got) continue;
            if (auto out = on_event(std::move(*got))) co_return *out;
        }
    }
}

asio::awaitable<std::optional<SocketOutcome>> SocketRun::on_tick() {
    // What the reader already queued comes before the tick's sends: a close waiting there is
    // read, not run into.
    while (auto queued = ws_->queued_event()) {
        if (auto out = on_event(std::move(*queued))) co_return out;
    }
    const LiveTime now = LiveClock::now();
    if (s_.hold_attached()) {
        // The beat starts when a hold attaches (this tick takes the audio at once), not at the
        // parked socket's last look.
        if (!beating_) next_tick_ = now;
        beating_ = true;
        // A wake-up at the hold's end comes between ticks and leaves their beat alone.
        if (now >= next_tick_) next_tick_ += kLiveTick;
        co_return co_await held_tick(now);
    }
    co_return co_await parked_tick_step(now);
}

asio::awaitable<std::optional<SocketOutcome>> SocketRun::held_tick(LiveTime now) {
    bool no_words;
    {
        std::lock_guard guard(s_.words_lock);
        no_words = no_words_due(s_.words, s_.hold_ended.load(), audio_, started_at_, ready_at_, now);
    }
    if (no_words) {
        dlog(no_words_line(audio_, started_at_, ready_at_, now, log_stamp()));
        co_return leave(SocketOutcome::retry("no words came on this socket"));
    }
    fresh_.clear();
    {
        std::lock_guard guard(s_.callbacks_lock);
        if (s_.callbacks && s_.callbacks->audio) s_.callbacks->audio(fresh_);
    }
    if (!fresh_.empty()) {
        auto step = detect_voice(audio_, fresh_, now);
        if (step.first_voice_ms) dlog("first voice " + std::to_string(*step.first_voice_ms) + " ms into the clip");
        std::vector<std::uint8_t> scratch;
        auto sent = co_await ws_->send_binary(pcm_bytes_view(fresh_, scratch), wd_);
        if (!sent) {
            co_return co_await after_failed_send(sent.error(), "live socket reset while sending: " + log_peer(sent.error()) +
                                                                   " after " + span() + " (" + log_stamp() + ")");
        }
        if (step.commit_due) (void)co_await ws_->send_text(kCommitMessage, wd_);
    }
    if (s_.hold_ended.load()) {
        end_flag_ = true;
        ended_at_ = LiveClock::now();
        {
            std::lock_guard guard(s_.words_lock);
            s_.words.end_sent = true;
        }
        (void)co_await ws_->send_text(kEndMessage, wd_);
    }
    co_return std::nullopt;
}

std::uint64_t SocketRun::idle_seconds() {
    // With the sessions gone, the parked one was thrown away anyway.
    if (auto owner = keeper_.owner.lock()) return owner->idle_seconds();
    return 0;
}

LiveTime SocketRun::parked_wake_at_now() {
    return parked_wake_at(started_at_, last_ping_at_, ready_at_, idle_seconds(), LiveClock::now());
}

asio::awaitable<std::optional<SocketOutcome>> SocketRun::parked_tick_step(LiveTime now) {
    auto pt = parked_tick(started_at_, last_ping_at_, ready_at_, s_.hold_ended.load(), idle_seconds(), now, log_stamp());
    switch (pt.action) {
        case ParkedTick::Action::Nothing:
            break;
        case ParkedTick::Action::Close:
            if (pt.idle_close) {
                if (auto owner = keeper_.owner.lock()) owner->deferred_warm = true;
            }
            if (!pt.log.empty()) dlog(pt.log);
            ws_->close_now();
            co_return SocketOutcome::clean();
        case ParkedTick::Action::Drop:
            dlog(pt.log);
            co_return leave(SocketOutcome::retry("the parked socket never became ready"));
        case ParkedTick::Action::Ping: {
            last_ping_at_ = now;
            auto sent = co_await ws_->send_text(kPingMessage, wd_);
            if (!sent) {
                co_return co_await after_failed_send("parked socket lost: " + sent.error(),
                                                     "parked live socket lost: " + log_peer(sent.error()) + " after " +
                                                         span() + " (" + log_stamp() + ")");
            }
            break;
        }
    }
    co_return std::nullopt;
}

std::optional<SocketOutcome> SocketRun::on_event(WsEvent ev) {
    switch (ev.kind) {
        case WsEvent::Kind::Binary:
            return std::nullopt;
        case WsEvent::Kind::Text:
            return on_text(std::move(ev.data));
        case WsEvent::Kind::Close: {
            auto d = end_on_close(end_flag_, ev.code, ev.reason, span(), log_stamp());
            if (!d.log.empty()) dlog(d.log);
            return leave(d.outcome);
        }
        case WsEvent::Kind::Eof: {
            auto d = end_on_eof(end_flag_, span(), log_stamp());
            if (!d.log.empty()) dlog(d.log);
            return leave(d.outcome);
        }
        case WsEvent::Kind::Error: {
            bool done;
            {
                std::lock_guard guard(s_.words_lock);
                done = s_.words.done;
            }
            auto d = end_on_read_error(end_flag_, done, ev.data, span(), log_stamp());
            if (!d.log.empty()) dlog(d.log);
            return leave(d.outcome);
        }
    }
    return std::nullopt;
}

std::optional<SocketOutcome> SocketRun::on_text(std::string data) {
    if (!last_interim_.empty() && data == last_interim_) return std::nullopt;
    MessageEffect fx;
    std::string live;
    {
        std::lock_guard guard(s_.words_lock);
        fx = apply_server_message(data, s_.words, log_stamp());
        if (fx.kind == MessageEffect::Kind::Words && fx.changed) live = compose_live_text(s_.words);
    }
    if (fx.kind == MessageEffect::Kind::Words && fx.interim) last_interim_ = std::move(data);
    else last_interim_.clear();
    for (const auto& line : fx.log) dlog(line);
    if (fx.kind == MessageEffect::Kind::Ready) {
        {
            std::lock_guard guard(s_.model_lock);
            s_.model = fx.model;
        }
        s_.ready = true;
        if (!ready_at_) ready_at_ = LiveClock::now();
        dlog("live ready " + std::to_string(ms_between(opened_at_, LiveClock::now())) + " ms after the socket opened; server " +
             log_peer(fx.server_ms) + " (" + log_stamp() + ")");
    } else if (fx.kind == MessageEffect::Kind::Refused) {
        if (fx.minute_refusal) {
            if (auto owner = keeper_.owner.lock()) owner->start_server_minute();
        }
        return leave(*fx.outcome);
    } else if (fx.kind == MessageEffect::Kind::Words && fx.changed && !s_.failed.load()) {
        // A thrown-away session's late words reach nobody.
        std::lock_guard guard(s_.callbacks_lock);
        if (s_.callbacks && s_.callbacks->sink) s_.callbacks->sink(live, fx.polished);
    }
    return std::nullopt;
}

// A send fails when the connection is going down, and also while the library answers a close the
// server sent (it holds the write side until the server's TCP close). What happened is the
// reader's to say: its close, end or error decides, if it comes within a short wait.
asio::awaitable<SocketOutcome> SocketRun::after_failed_send(std::string error, std::string log) {
    const LiveTime until = LiveClock::now() + kFinalEventWait;
    while (LiveClock::now() < until) {
        auto ev = co_await ws_->next_event_until(until);
        if (!ev) continue;  // the deadline, or a wake-up at the hold's end
        if (auto out = on_event(std::move(*ev))) co_return *out;
    }
    dlog(log);
    co_return leave(SocketOutcome::retry(std::move(error)));
}

}  // namespace

asio::any_io_executor own_live_executor() {
    // Process-wide and never destroyed: one thread, started on first use, whose keepers may still be
    // closing sockets while the process exits.
    static asio::io_context* ctx = [] {
        auto* c = new asio::io_context(1);
        static auto guard = asio::make_work_guard(*c);
        std::thread([c] { c->run(); }).detach();
        return c;
    }();
    return ctx->get_executor();
}

asio::awaitable<SocketOutcome> run_live_socket(const LiveKeeper& keeper, std::string origin, LiveSessionPtr s,
                                               LiveAudio& audio) {
    const LiveTimings& timings = keeper.timings;
    auto ex = co_await asio::this_coro::executor;

    auto token = co_await live_access_token(keeper.ports, origin);
    if (!token) co_return SocketOutcome::fatal("signed out");
    auto language = live_language(keeper.ports);
    auto url = live_socket_url(origin, s->feature,
                               language ? std::optional<std::string_view>(*language) : std::nullopt);
    std::string authorization = "Bearer " + *token;
    if (!header_value_ok(authorization)) co_return SocketOutcome::fatal("failed to parse header value");

    const LiveTime opened_at = LiveClock::now();
    auto conn = co_await WsClient::connect(url, authorization, timings.connect_deadline);
    if (!conn) {
        if (conn.error().timed_out) co_return SocketOutcome::retry("no answer within 8 s");
        co_return SocketOutcome::retry("could not open: " + conn.error().text);
    }
    auto ws = *conn;
    s->connected = true;
    {
        std::lock_guard guard(s->wake_lock);
        s->wake_socket = [weak = std::weak_ptr(ws)] {
            if (auto socket = weak.lock()) socket->wake();
        };
    }
    struct Unwake {
        LiveSession& s;
        ~Unwake() {
            std::lock_guard guard(s.wake_lock);
            s.wake_socket = nullptr;
        }
    } unwake{*s};
    dlog("live socket connected " + std::to_string(ms_between(opened_at, LiveClock::now())) + " ms after open (" +
         log_stamp() + ")");

    SocketRun run{keeper, *s, audio, std::move(ws), opened_at};
    if (auto out = co_await run.resend_unfinished()) co_return *out;
    co_return co_await run.loop();
}

asio::awaitable<void> keep_live_session(LiveKeeper keeper, std::string origin, std::string feature, LiveSessionPtr s) {
    LiveAudio audio;
    std::uint32_t n = 0;
    std::optional<std::string> error;
    for (;;) {
        SocketOutcome out = co_await run_live_socket(keeper, origin, s, audio);
        if (out.kind == SocketOutcome::Kind::Clean) break;
        if (out.kind == SocketOutcome::Kind::Fatal) {
            error = out.text;
            break;
        }
        // Only throwing the session away marks it failed while its keeper runs: nobody waits for
        // its words any more, so no socket replaces the lost one.
        if (s->failed.load()) break;
        bool attached = s->hold_attached();
        bool done;
        {
            std::lock_guard guard(s->words_lock);
            done = s->words.done;
        }
        if (!attached) {
            s->parked_lost = true;
            if (!done) error = out.text;
            break;
        }
        if (done) break;
        if (n >= 3) {
            error = out.text;
            break;
        }
        ++n;
        s->reconnects = n;
        s->ready = false;
        std::size_t ms;
        {
            std::lock_guard guard(s->words_lock);
            ms = after_reconnect(s->words, audio);
        }
        dlog("live reconnect " + std::to_string(n) + ": " + log_peer(out.text) + "; resending " + std::to_string(ms) +
             " ms after the last final words (" + log_stamp() + ")");
    }
    audio = LiveAudio{};
    if (error) {
        dlog("live words unavailable: " + log_peer(*error) + " (" + log_stamp() + ")");
        set_live_error(*s, *error);
        s->failed = true;
    }
    s->closed = true;

    if (s->hold_attached() || !s->parked_lost.load() || s->hold_ended.load() || feature != kDesktopDictation) co_return;
    std::uint32_t k = 0;
    std::uint64_t generation = 0;
    {
        // Not held across the wait below: a retry waiting never keeps the sessions alive.
        auto owner = keeper.owner.lock();
        if (!owner || owner->server_minute_running()) co_return;
        k = owner->parked_losses.fetch_add(1) + 1;
        generation = owner->parked_generation.load();
    }
    if (k <= 3) {
        std::uint32_t w = std::min<std::uint32_t>(1u << k, 60);
        dlog("live: the parked socket was lost; another opens in " + std::to_string(w) + " s");
        asio::steady_timer wait(co_await asio::this_coro::executor, keeper.timings.parked_retry_unit * w);
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto owner = keeper.owner.lock();
        if (owner && owner->parked_generation.load() == generation) owner->park_live_session(origin);
    } else {
        dlog("live: the parked socket was lost " + std::to_string(k) + " times in a row; the next hold opens one");
    }
}

}  // namespace vexo
