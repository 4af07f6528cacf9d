#include "dictation/hold_session.hpp"

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "dictation/capture.hpp"
#include "dictation/ports.hpp"
#include "shared/network_watcher.hpp"
#include "shared/prefs.hpp"

namespace vexo {
namespace {

using namespace std::chrono_literals;

void dlog(const std::string& text) { log_line("dictation", text); }

}  // namespace

// A refused start leaves no hands-free request behind for the next plain hold.
void HoldSession::refuse_start(const std::string& line) {
    dlog(line);
    ports_.flags->hands_free_requested = false;
}

void HoldSession::fail_at_microphone(std::unique_lock<std::mutex>& session, LiveSessionPtr& live,
                                     const NoticeKind& kind, std::uint64_t number) {
    ports_.track_event("dictation.failed", Json{{"reason", notice_code(kind)}});
    throw_away_live_session(live);
    session.unlock();
    ports_.flags->recording = false;
    ports_.notices->show_notice(kind, number);
}

void HoldSession::start() {
    auto& f = *ports_.flags;
    std::unique_lock session(session_);
    if (hold_) return refuse_start("start ignored: a session is already open");
    if (f.words_pending.load()) {
        if (!f.upload_in_flight.load()) return refuse_start("start ignored: still typing the last words");
        dlog("start: the earlier hold is still waiting on the server; its words are kept and follow");
        f.words_pending = false;
    }
    dlog("start");
    const HoldPorts d = ports_.ports();
    {
        std::lock_guard guard(start_times_lock_);
        if (!admit_start(start_times_, d.clock_ms()))
            return refuse_start("stopped: 5 starts in 10 s with nothing said; the key may be stuck");
    }

    f.recording = true;
    f.set_key_down_at(d.now());
    auto target = d.foreground();
    const std::uint64_t number = f.hold_number.fetch_add(1) + 1;
    f.words_came_back = false;
    const bool hands_free = f.hands_free_requested.exchange(false);
    f.hold_hands_free = hands_free;

    Json press{{"state", "press"},
               {"locked", hands_free},
               {"sounds", ports_.sounds_on()},
               {"volume", prefs_snapshot().volume},
               {"offline", !online.load()}};
    ports_.show_pill_for_hold(press, target, number);

    auto buffer = std::make_shared<CaptureBuffer>();
    auto [stop_sender, stop_receiver] = capture_stop_channel();
    auto [report_sender, report_receiver] = capture_report_channel();
    std::thread(d.run_capture, buffer, std::move(stop_receiver), std::move(report_sender)).detach();

    LiveSessionPtr live = ports_.live->take_live_session_for_hold(d.api_origin);
    live->attach(CaptureAudioSource{buffer}, ports_.text_sink(number));

    auto report = report_receiver.wait_for(d.mic_wait);
    if (!report) {
        dlog("the microphone did not open within 3 s");
        return fail_at_microphone(session, live, NoticeKind::NoMic, number);
    }
    if (!*report) {
        dlog("the microphone did not open: " + report->error());
        auto kind = classify_mic_error(report->error(), [&] { return d.system && microphone_consent_denied(*d.system); });
        return fail_at_microphone(session, live, kind, number);
    }
    dlog("microphone open");
    wait_for_first_sound(*buffer, d.first_sound_wait, 5ms,
                         [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
    hold_ = Hold{target, std::move(stop_sender), d.now(), buffer, number, std::move(live)};
    f.hold_open = true;
    session.unlock();
    ports_.track_event("dictation.started", Json::object());
    emit_dictation_phase("listening");
    d.watch(number, buffer);
}

void HoldSession::end(Hold hold, hotkeys::StopHow how) {
    const bool cancel = how == hotkeys::StopHow::Cancel;
    auto& f = *ports_.flags;
    auto& live = *ports_.live;
    f.recording = false;
    const HoldPorts d = ports_.ports();
    const auto held = std::uint64_t(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(d.now() - hold.started_at).count()));
    dlog(std::string(cancel ? "cancelled" : "stop") + " after " + std::to_string(held) + " ms");

    if (cancel) {
        hold.live->hold_ended = true;
        hold.live->failed = true;
        hold.stop.send();
        emit_dictation_phase("cancelled");
        ports_.track_event("dictation.failed", Json{{"reason", "cancelled"}, {"durationMs", held}});
        send_pill_state(Json{{"state", "cancel"}});
        live.park_live_session(d.api_origin);
        return;
    }

    const bool came_back = f.words_came_back.load();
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
            ports_.track_event("dictation.failed", Json{{"reason", notice_code(NoticeKind::NoMic)}});
            ports_.notices->show_notice(NoticeKind::NoMic, hold.number);
            live.park_live_session(d.api_origin);
            return;
        }
        auto count = count_silence(verdict, f.silent_holds.load());
        f.silent_holds = count.next;
        if (count.mic_dead) {
            dlog("the microphone gave only silence 3 holds running: said once");
            ports_.notices->show_notice(NoticeKind::MicDead, hold.number);
        } else {
            send_pill_state(Json{{"state", "cancel"}, {"kind", "quiet"}});
        }
        live.park_live_session(d.api_origin);
        return;
    }

    f.silent_holds = 0;
    hold.mic_lost = hold.buffer->ended.load();
    bool typing_shown = true;
    if (!came_back) typing_shown = !trim_to_speech(hold.clip).empty();
    f.words_pending = true;
    f.cancel_requested = false;
    if (typing_shown) {
        send_pill_state(Json{{"state", "typing"}});
        emit_dictation_phase("writing");
    }
    live.park_live_session(d.api_origin);
    d.finish(std::move(hold), typing_shown, held);
}

// Takes the open hold out when `number` matches it (any number when none is given).
std::optional<Hold> HoldSession::take(std::optional<std::uint64_t> number) {
    std::lock_guard session(session_);
    if (!hold_ || (number && hold_->number != *number)) return std::nullopt;
    std::optional<Hold> out = std::move(hold_);
    hold_.reset();
    ports_.flags->hold_open = false;
    return out;
}

void HoldSession::stop(std::optional<std::uint64_t> number, hotkeys::StopHow how) {
    const bool cancel = how == hotkeys::StopHow::Cancel;
    auto hold = take(number);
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

void HoldSession::clear_start_times() {
    std::lock_guard guard(start_times_lock_);
    start_times_.clear();
}

}  // namespace vexo
