/*
 * Runs dictation holds one at a time through a mutex-guarded slot that is idle, holds a hold whose
 * microphone is still opening, or holds an open hold. `begin` checks the guards, starts the pill,
 * the capture thread and the live session, and puts the hold in `opening_`. `open` then waits for
 * the microphone's report and its first sound before moving the hold into `hold_` and starting the
 * watcher. `stop` takes the hold out by number, and `end` cancels it, drops it as quiet, or hands
 * a voiced hold to the finish. The shared `DictationFlags` carry state between holds, such as the
 * hold counter, the pending words and the silence count.
 */
#include "dictation/hold_session.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "account/analytics.hpp"
#include "account/session_tokens.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "dictation/capture.hpp"
#include "dictation/ports.hpp"
#include "dictation/watcher.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/service.hpp"
#include "platform/system.hpp"
#include "shared/helpers.hpp"
#include "shared/network_watcher.hpp"
#include "shared/prefs.hpp"

namespace vexo {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

void dlog(const std::string& text) { log_line("dictation", text); }

}  // namespace

std::shared_ptr<HoldSession> HoldSession::create(HoldSessionPorts ports) {
    auto session = std::make_shared<HoldSession>(Made{}, std::move(ports));
    // Filled here rather than in the constructor, because `with_defaults` calls `weak_from_this`,
    // which is still empty while `make_shared` is running the constructor.
    session->filled_ = session->with_defaults();
    return session;
}

std::string HoldSession::live_origin() const {
    // An empty origin in the hold ports falls back to the program's origin, which is read again at
    // every call.
    return filled_.api_origin.empty() ? api_origin() : filled_.api_origin;
}

// The watcher only looks the session up at each turn: a watcher still running never keeps a
// session alive.
HoldPorts HoldSession::with_defaults() {
    // Starts from a copy of the given ports, so only members left empty are filled and anything a
    // test sets is kept.
    HoldPorts d = ports_.hold;
    const auto& p = ports_.facilities;
    if (!d.audio) d.audio = p.audio;
    if (!d.system) d.system = p.system;
    if (!d.keys) d.keys = p.input;
    if (!d.foreground) d.foreground = foreground_of(ports_.delivery);
    if (!d.run_capture) {
        d.run_capture = [audio = d.audio](std::shared_ptr<CaptureBuffer> buffer, CaptureStopReceiver stop,
                                          CaptureReportSender report) {
            // With no audio device, an error is reported at once, so `open` classifies it instead
            // of waiting out `mic_wait`.
            if (!audio) {
                report.send(fail("there is no input device"));
                return;
            }
            // The microphone preference is read when the capture thread runs, so each hold uses
            // the current setting.
            run_capture(*audio, std::move(buffer), std::move(stop), std::move(report), prefs_snapshot().microphone);
        };
    }
    if (!d.clock_ms) d.clock_ms = [] { return monotonic_ms(); };
    if (!d.now) d.now = [] { return Clock::now(); };
    if (!d.finish) d.finish = [finish = ports_.finish](Hold hold, bool typing_shown, std::uint64_t held_ms) {
        spawn_finish(finish, std::move(hold), typing_shown, held_ms);
    };
    if (!d.watch) {
        // One key reader is made here and shared by every hold's watcher; by default it asks
        // `ports_.hotkeys` for the engine's service through the lambda.
        auto keys_seen = d.watch_keys ? d.watch_keys
                                      : std::make_shared<EngineWatchKeys>([keys = ports_.hotkeys] { return keys->service(); });
        // Each callback locks the weak session at every call: once the session is gone,
        // `open_hold_started` answers none, `stop` does nothing and `hands_free` answers false.
        d.watch = [session = weak_from_this(), keys = d.keys, keys_seen](std::uint64_t number,
                                                                         std::shared_ptr<CaptureBuffer> buffer) {
            HoldWatch w;
            w.number = number;
            w.buffer = std::move(buffer);
            WatcherPorts wd;
            wd.keys = keys_seen;
            wd.esc_down = [keys] { return keys && keys->key_down(0x1B); };
            wd.open_hold_started = [session](std::uint64_t n) -> std::optional<std::chrono::steady_clock::time_point> {
                if (auto s = session.lock()) return s->open_hold_started(n);
                return std::nullopt;
            };
            wd.stop = [session](std::uint64_t n, hotkeys::StopHow how) {
                if (auto s = session.lock()) s->stop_dictation_for(n, how);
            };
            wd.hands_free = [session] {
                auto s = session.lock();
                return s && s->flags().hold_hands_free.load();
            };
            spawn_hold_watcher(std::move(w), std::move(wd));
        };
    }
    return d;
}

// A refused start leaves no hands-free request behind for the next plain hold.
void HoldSession::refuse_start(const std::string& line) {
    dlog(line);
    // Consumes any pending hands-free request, so it does not carry over to the next start.
    ports_.flags->hands_free_requested = false;
}

// Under the session lock, with the opening hold in the slot: the hold ends before it began.
void HoldSession::fail_at_microphone(std::unique_lock<std::mutex>& session, const NoticeKind& kind) {
    Hold hold = std::move(*opening_);
    opening_.reset();
    ports_.flags->recording = false;
    ports_.analytics->track_event("dictation.failed", Json{{"reason", notice_code(kind)}});
    throw_away_live_session(hold.live);
    // The lock is released before the notice is shown, so the notice board is never called with
    // the session lock held.
    session.unlock();
    ports_.notices->show_notice(kind, hold.number);
}

std::optional<HoldSession::Opening> HoldSession::begin() {
    auto& f = *ports_.flags;
    std::lock_guard session(session_);
    // An opening hold counts as open, so a second press during the microphone wait is refused.
    if (hold_ || opening_) {
        refuse_start("start ignored: a session is already open");
        return std::nullopt;
    }
    // Pending words refuse the start unless their upload is still in flight. In that case the flag
    // is cleared and the new hold goes ahead while the earlier words follow.
    if (f.words_pending.load()) {
        if (!f.upload_in_flight.load()) {
            refuse_start("start ignored: still typing the last words");
            return std::nullopt;
        }
        dlog("start: the earlier hold is still waiting on the server; its words are kept and follow");
        f.words_pending = false;
    }
    dlog("start");
    const HoldPorts& d = filled_;
    // Example: starts at 0, 1, 2, 3 and 4 s are admitted, and one at 5 s finds 5 recent starts and
    // is refused. At 10 s the 0 s entry is 10 s old and is dropped, so 4 remain and the start is
    // admitted.
    if (!ports_.start_times->admit(d.clock_ms())) {
        refuse_start("stopped: 5 starts in 10 s with nothing said; the key may be stuck");
        return std::nullopt;
    }

    f.recording = true;
    f.set_key_down_at(d.now());
    auto target = d.foreground();
    // The number is the counter's new value, which `hold_text_sink` later compares the counter
    // against to tell whether the hold is still the latest.
    const std::uint64_t number = f.hold_number.fetch_add(1) + 1;
    f.words_came_back = false;
    // `exchange` takes the request and clears it in one step, so a single request makes only one
    // hold hands-free.
    const bool hands_free = f.hands_free_requested.exchange(false);
    f.hold_hands_free = hands_free;

    Json press{{"state", "press"},
               {"locked", hands_free},
               {"sounds", sounds_on()},
               {"volume", prefs_snapshot().volume},
               {"offline", !online.load()}};
    ports_.show_pill_for_hold(press, target, number);

    auto buffer = std::make_shared<CaptureBuffer>();
    auto [stop_sender, stop_receiver] = capture_stop_channel();
    auto [report_sender, report_receiver] = capture_report_channel();
    // The detached capture thread is kept running by the stop sender stored in the Hold, and it
    // tells `open` how the microphone went through the report channel.
    std::thread(d.run_capture, buffer, std::move(stop_receiver), std::move(report_sender)).detach();

    LiveSessionPtr live = ports_.live->take_live_session_for_hold(live_origin());
    // The words sink is bound to this hold's number, so text from this live session stops reaching
    // the pill once a newer hold begins.
    live->attach(CaptureAudioSource{buffer}, hold_text_sink(number));

    // The slot holds the hold from here on: a stop that comes while the microphone opens finds it.
    opening_ = Hold{target, std::move(stop_sender), d.now(), buffer, number, std::move(live)};
    // A fresh stop source, so a give-up already requested for an earlier opening does not end this
    // one.
    opening_stop_ = std::stop_source();
    return Opening{number, std::move(buffer), std::move(report_receiver), opening_stop_.get_token()};
}

void HoldSession::open(Opening opening) {
    auto& f = *ports_.flags;
    const HoldPorts& d = filled_;
    // Returns none on timeout or when `given_up` is requested; the checks below tell the two
    // apart.
    auto report = opening.report.wait_for(d.mic_wait, opening.given_up);
    std::unique_lock session(session_);
    // Let go or cancelled meanwhile: the stop ended the hold, and dropped the microphone with it.
    if (opening.given_up.stop_requested()) return;
    if (!report) {
        dlog("the microphone did not open within 3 s");
        return fail_at_microphone(session, NoticeKind::NoMic);
    }
    if (!*report) {
        dlog("the microphone did not open: " + report->error());
        // The consent lambda runs only when the error text leaves the kind undecided; with no
        // system port it answers false.
        auto kind = classify_mic_error(report->error(), [&] { return d.system && microphone_consent_denied(*d.system); });
        return fail_at_microphone(session, kind);
    }
    dlog("microphone open");
    // Unlocked during the first-sound wait so a stop can take `opening_` meanwhile.
    session.unlock();
    std::mutex sleeping;
    std::condition_variable_any woken;
    wait_for_first_sound(*opening.buffer, d.first_sound_wait, 5ms, [&](std::chrono::milliseconds ms) {
        std::unique_lock lock(sleeping);
        // The predicate never holds, so the sleep ends only when the step runs out or a stop is
        // requested. Answering false then ends `wait_for_first_sound` early.
        woken.wait_for(lock, opening.given_up, ms, [] { return false; });
        return !opening.given_up.stop_requested();
    });
    session.lock();
    // Checked again after relocking, since a stop between the unlock and the lock took the hold
    // and returned nothing here.
    if (opening.given_up.stop_requested()) return;
    hold_ = std::move(opening_);
    opening_.reset();
    // Held time is counted from here, after the first-sound wait. The hold opens even when no
    // sound came within `first_sound_wait`.
    hold_->started_at = d.now();
    f.hold_open = true;
    session.unlock();
    ports_.analytics->track_event("dictation.started", Json::object());
    emit_dictation_phase("listening");
    // The analytics, the phase and the watcher run outside the lock; the watcher gets the hold's
    // number so its stops reach only this hold.
    d.watch(opening.number, std::move(opening.buffer));
}

void HoldSession::end(Taken taken, hotkeys::StopHow how) {
    const bool cancel = how == hotkeys::StopHow::Cancel;
    auto& f = *ports_.flags;
    auto& live = *ports_.live;
    const HoldPorts& d = filled_;
    Hold& hold = taken.hold;
    // Zero when recording never began. A negative difference from an injected clock is clamped to
    // 0.
    const auto held = !taken.recorded ? std::uint64_t(0)
                                      : std::uint64_t(std::max<std::int64_t>(
                                            0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   d.now() - hold.started_at)
                                                   .count()));
    dlog(std::string(cancel ? "cancelled" : "stop") + " after " + std::to_string(held) + " ms");
    // The microphone ended in the middle of the hold, perhaps with the whole sound server: the
    // pill's page hears it before the hold's last state, whose sound must not be asked of a sound
    // engine that may have lost its server.
    if (hold.buffer->ended.load()) send_pill_state(Json{{"state", "sound_lost"}});

    // A cancel stops the capture and marks the live session as ended and failed before parking it.
    // No clip is taken and the silence count is left as it is.
    if (cancel) {
        hold.live->hold_ended = true;
        hold.live->failed = true;
        hold.stop.send();
        emit_dictation_phase("cancelled");
        ports_.analytics->track_event("dictation.failed", Json{{"reason", "cancelled"}, {"durationMs", held}});
        send_pill_state(Json{{"state", "cancel"}});
        live.park_live_session(live_origin());
        return;
    }

    const bool came_back = f.words_came_back.load();
    // The clip is extended with the audio after the release before the test, so the verdict sees
    // the whole hold.
    extend_clip_16k(*hold.buffer, hold.clip);
    const auto& clip = hold.clip;
    auto verdict = quiet_test(clip, held, came_back);
    if (verdict != HoldVerdict::Voiced) {
        hold.live->hold_ended = true;
        hold.live->failed = true;
        hold.stop.send();
        dlog("quiet hold (" + std::to_string(held) + " ms, peak " + std::to_string(peak_of(clip)) + "): ignored");
        emit_dictation_phase("cancelled");
        if (hold.buffer->ended.load()) {
            // The microphone went away before anything was said: that is what the person needs
            // to hear, not that the hold was quiet. It says nothing about the silence count.
            ports_.analytics->track_event("dictation.failed", Json{{"reason", notice_code(NoticeKind::NoMic)}});
            ports_.notices->show_notice(NoticeKind::NoMic, hold.number);
            live.park_live_session(live_origin());
            return;
        }
        // Example: with `silent_holds` at 2, a third quiet or silent hold reports `mic_dead`, and
        // the microphone notice replaces the quiet pill state.
        auto count = count_silence(verdict, f.silent_holds.load());
        f.silent_holds = count.next;
        if (count.mic_dead) {
            dlog("the microphone gave only silence 3 holds running: said once");
            ports_.notices->show_notice(NoticeKind::MicDead, hold.number);
        } else {
            send_pill_state(Json{{"state", "cancel"}, {"kind", "quiet"}});
        }
        live.park_live_session(live_origin());
        return;
    }

    // A voiced hold resets the run of silent holds.
    f.silent_holds = 0;
    hold.mic_lost = hold.buffer->ended.load();
    bool typing_shown = true;
    // When words already came back, typing is shown. Otherwise it is shown only if some speech is
    // left once the clip is trimmed to speech.
    if (!came_back) typing_shown = !trim_to_speech(hold.clip).empty();
    // Set before the hand-off, so `begin` sees the pending words and refuses a new start unless
    // their upload is in flight.
    f.words_pending = true;
    f.cancel_requested = false;
    if (typing_shown) {
        send_pill_state(Json{{"state", "typing"}});
        emit_dictation_phase("writing");
    }
    live.park_live_session(live_origin());
    // The live session is parked before the hold is moved into the finish, which now owns its
    // clip, stop sender and buffer.
    d.finish(std::move(hold), typing_shown, held);
}

// Takes the hold out when `number` matches it (any number when none is given), the one whose
// microphone still opens as well as the open one; the session is idle and nothing records after.
std::optional<HoldSession::Taken> HoldSession::take(std::optional<std::uint64_t> number, hotkeys::StopHow how) {
    std::lock_guard session(session_);
    // With no number given, any hold matches.
    auto matches = [&](const std::optional<Hold>& h) { return h && (!number || h->number == *number); };
    std::optional<Taken> out;
    if (matches(hold_)) {
        out = Taken{std::move(*hold_), true};
        hold_.reset();
        ports_.flags->hold_open = false;
    } else if (matches(opening_)) {
        // Its recording never began: no time was held, and its start gives up waiting.
        out = Taken{std::move(*opening_), false};
        opening_.reset();
        // Wakes `open`, which may be waiting on the report or sleeping in the first-sound wait, so
        // it returns without touching the slot.
        opening_stop_.request_stop();
        dlog(std::string(how == hotkeys::StopHow::Cancel ? "cancel" : "stop") +
             " while the microphone opens: the hold ends before it recorded");
    }
    // `recording` is cleared only when a hold was taken; a stop that finds nothing leaves the
    // flags as they are.
    if (out) ports_.flags->recording = false;
    return out;
}

void HoldSession::stop(std::optional<std::uint64_t> number, hotkeys::StopHow how) {
    const bool cancel = how == hotkeys::StopHow::Cancel;
    // `take` holds the lock only while it runs, so `end`'s notices, analytics and finish run
    // without the session lock.
    auto hold = take(number, how);
    if (!hold) {
        const std::string which = number ? "hold " + std::to_string(*number) + " is no longer open" : "no session open";
        dlog(std::string(cancel ? "cancel" : "stop") + ": " + which);
        return;
    }
    end(std::move(*hold), how);
}

std::optional<std::chrono::steady_clock::time_point> HoldSession::open_hold_started(std::uint64_t number) {
    std::lock_guard session(session_);
    if (!hold_ || hold_->number != number) return std::nullopt;
    return hold_->started_at;
}

void HoldSession::start_dictation(hotkeys::KeyChange keys) {
    // A press runs `begin` and `open` on the caller's thread and blocks until recording begins or
    // the start fails.
    if (keys == hotkeys::KeyChange::Released) return stop_dictation(hotkeys::StopHow::Keep);
    if (auto opening = begin()) open(std::move(*opening));
}

void HoldSession::start_dictation_without_waiting() {
    auto opening = begin();
    if (!opening) return;
    // The thread keeps a share of the session, so it stays alive through the microphone wait.
    std::thread([self = shared_from_this(), opening = std::move(*opening)]() mutable { self->open(std::move(opening)); })
        .detach();
}

void HoldSession::stop_dictation(hotkeys::StopHow how) { stop(std::nullopt, how); }

void HoldSession::stop_dictation_for(std::uint64_t number, hotkeys::StopHow how) { stop(number, how); }

void HoldSession::toggle_hands_free() {
    // The choice is made from `recording` at the moment of the call: a hold that is recording or
    // still opening gets stopped.
    const bool stop = ports_.flags->recording.load();
    dlog(std::string("toggle: ") + (stop ? "stop" : "start (hands-free)"));
    const auto delay = ports_.hold.toggle_delay;
    std::thread([self = shared_from_this(), stop, delay] {
        // The stop path runs at once, while the start path waits `toggle_delay` first.
        if (stop) return self->start_dictation(hotkeys::KeyChange::Released);
        std::this_thread::sleep_for(delay);
        self->flags().hands_free_requested = true;
        self->start_dictation(hotkeys::KeyChange::Pressed);
    }).detach();
}

void HoldSession::start_hands_free() {
    std::thread([self = shared_from_this()] {
        // Set just before the press; `begin` consumes it with `exchange`.
        self->flags().hands_free_requested = true;
        self->start_dictation(hotkeys::KeyChange::Pressed);
    }).detach();
}

void HoldSession::request_hands_free() { ports_.flags->hands_free_requested = true; }

void HoldSession::make_hold_hands_free() {
    ports_.flags->hold_hands_free = true;
    send_pill_state(Json{{"state", "locked"}});
}

void HoldSession::on_backup_key(hotkeys::KeyChange change) {
    if (change != hotkeys::KeyChange::Pressed) return;
    // The service may not exist yet; in that case the toggle still goes ahead.
    if (auto hk = ports_.hotkeys->service(); hk && hk->chord_recording()) return;
    log_line("hotkeys", "backup key: dictation");
    toggle_hands_free();
}

void HoldSession::show_ready_pill(bool show) {
    auto& f = *ports_.flags;
    // No ready dot while a hold records or its words are still being typed.
    if (f.recording.load() || f.words_pending.load()) return;
    if (!show) return send_pill_state(Json{{"state", "retract"}});
    // No ready dot while dictation is off or nobody is signed in.
    if (dictation_off_reason() || !is_signed_in()) return;
    ports_.live->park_live_session(live_origin());
    auto target = filled_.foreground();
    ports_.show_pill_for_hold(Json{{"state", "ready"}, {"sounds", sounds_on()}, {"volume", prefs_snapshot().volume}},
                              target, f.hold_number.load());
}

bool HoldSession::sounds_on() {
    if (auto* system = filled_.system)
        if (system->env_raw("VEXO_DICTATION_SOUNDS") == std::optional<std::string>("0")) return false;
    return prefs_snapshot().sounds;
}

void HoldSession::show_partial_words(const std::string& text, bool polished) {
    auto& f = *ports_.flags;
    // A polish that lands after the release goes to the caret only: the pill shows "typing" then.
    if (!(polished && !f.recording.load())) send_pill_state(Json{{"state", "partial"}, {"text", text}});
    // Blank text updates the pill but neither counts as words coming back nor reaches the ghost
    // words.
    if (trim(text).empty()) return;
    // `begin` resets the flag, so the exchange logs the first-words timing once per hold.
    if (!f.words_came_back.exchange(true)) {
        auto down = f.key_down_at();
        // With no key-down time recorded, the delay is logged as 0.
        auto ms = down ? std::chrono::duration_cast<std::chrono::milliseconds>(PillClock::now() - *down).count() : 0;
        log_line("dictation", "first words " + std::to_string(ms) + " ms after the key");
    }
    show_ghost_words(text, polished);
}

TextSink HoldSession::hold_text_sink(std::uint64_t hold) {
    // The live session may outlive the session that attached the hold (it is parked, or its
    // keeper is still closing it).
    return [session = weak_from_this(), hold](const std::string& text, bool polished) {
        auto self = session.lock();
        // Words that arrive once a newer hold has begun belong to nobody.
        if (!self || self->flags().hold_number.load() != hold) return;
        self->show_partial_words(text, polished);
    };
}

}  // namespace vexo
