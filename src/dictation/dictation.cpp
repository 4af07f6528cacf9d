// The pipeline object's own members: its entry points into the hold session and the notice
// board, the open hold's live words, and paste-last's keys and ports. The finish's ports are
// finish.cpp's.
#include "dictation/dictation.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "account/analytics.hpp"
#include "account/dictation_history.hpp"
#include "account/session_tokens.hpp"
#include "account/stats.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/seams.hpp"
#include "base/unicode.hpp"
#include "dictation/finish.hpp"
#include "dictation/offline.hpp"
#include "dictation/paste_last.hpp"
#include "dictation/ports.hpp"
#include "dictation/watcher.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/service.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "shared/helpers.hpp"
#include "shared/prefs.hpp"

namespace vexo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void dlog(const std::string& text) { log_line("dictation", text); }

// Every missing member filled from the platform and the program. The finish and the watcher
// reach the pipeline through `self`: the finish takes a share of it, the watcher only looks it up
// at each turn (a watcher still running never keeps a pipeline alive).
HoldPorts filled(HoldPorts d, Dictation* self) {
    const auto& p = self->facilities();
    if (!d.audio) d.audio = p.audio;
    if (!d.system) d.system = p.system;
    if (!d.keys) d.keys = p.input;
    if (!d.foreground) {
        d.foreground = [pipeline = self->weak_from_this()] {
            auto d = pipeline.lock();
            return d ? d->foreground_target() : std::nullopt;
        };
    }
    if (d.api_origin.empty()) d.api_origin = api_origin();
    if (!d.run_capture) {
        d.run_capture = [audio = d.audio](std::shared_ptr<CaptureBuffer> buffer, CaptureStopReceiver stop,
                                          CaptureReportSender report) {
            if (!audio) {
                report.send(fail("there is no input device"));
                return;
            }
            run_capture(*audio, std::move(buffer), std::move(stop), std::move(report), prefs_snapshot().microphone);
        };
    }
    if (!d.clock_ms) d.clock_ms = [] { return monotonic_ms(); };
    if (!d.now) d.now = [] { return Clock::now(); };
    if (!d.finish) d.finish = [self](Hold hold, bool typing_shown, std::uint64_t held_ms) {
        spawn_finish(self->shared_from_this(), std::move(hold), typing_shown, held_ms);
    };
    if (!d.watch) {
        auto keys_seen = d.watch_keys ? d.watch_keys
                                      : std::make_shared<EngineWatchKeys>([keys = self->hotkeys_slot()] { return keys->service(); });
        d.watch = [self, keys = d.keys, keys_seen](std::uint64_t number, std::shared_ptr<CaptureBuffer> buffer) {
            HoldWatch w;
            w.number = number;
            w.buffer = std::move(buffer);
            WatcherPorts wd;
            wd.keys = keys_seen;
            wd.esc_down = [keys] { return keys && keys->key_down(0x1B); };
            std::weak_ptr<Dictation> pipeline = self->weak_from_this();
            wd.open_hold_started = [pipeline](std::uint64_t n) -> std::optional<std::chrono::steady_clock::time_point> {
                if (auto d = pipeline.lock()) return d->open_hold_started(n);
                return std::nullopt;
            };
            wd.stop = [pipeline](std::uint64_t n, hotkeys::StopHow how) {
                if (auto d = pipeline.lock()) d->stop_dictation_for(n, how);
            };
            wd.hands_free = [pipeline] {
                auto d = pipeline.lock();
                return d && d->flags().hold_hands_free.load();
            };
            spawn_hold_watcher(std::move(w), std::move(wd));
        };
    }
    return d;
}

// The live sessions' own ports: the idle time of the facilities' system.
LivePorts live_ports_over(const platform::Platform& facilities) {
    LivePorts ports;
    if (auto* system = facilities.system) {
        ports.idle_seconds = [system]() -> std::optional<std::uint64_t> {
            if (auto idle = system->idle_seconds()) return *idle;
            return std::nullopt;
        };
    }
    return ports;
}

// The parts' ports reach this pipeline by a plain pointer: the board's and the session's
// entry points run only inside the pipeline's own, and the board's timers use none of them.
NoticePorts notice_ports(Dictation* self, std::shared_ptr<DictationFlags> flags, std::chrono::milliseconds step) {
    NoticePorts p;
    p.flags = std::move(flags);
    p.take_secure_field_words = [self] { return self->finish_ports().take_secure_field_words(); };
    p.foreground = [self] { return self->foreground_target(); };
    p.show_pill_for_hold = [self](const Json& state, std::optional<TargetWindow> target, std::uint64_t hold) {
        self->show_pill_for_hold(state, target, hold);
    };
    p.step = step;
    return p;
}

HoldSessionPorts hold_session_ports(Dictation* self, std::shared_ptr<DictationFlags> flags,
                                    std::shared_ptr<LiveSessions> live, std::shared_ptr<NoticeBoard> notices) {
    HoldSessionPorts p;
    p.flags = std::move(flags);
    p.live = std::move(live);
    p.notices = std::move(notices);
    p.ports = [self] { return self->ports(); };
    p.track_event = [self](const std::string& name, const Json& props) { self->track_event(name, props); };
    p.show_pill_for_hold = [self](const Json& state, std::optional<TargetWindow> target, std::uint64_t hold) {
        self->show_pill_for_hold(state, target, hold);
    };
    p.sounds_on = [self] { return self->sounds_on(); };
    p.text_sink = [self](std::uint64_t number) { return self->hold_text_sink(number); };
    return p;
}

}  // namespace

Dictation::Dictation(Made, DictationPorts ports, std::shared_ptr<DictationFlags> flags)
    : flags_(std::move(flags)),
      facilities_(ports.facilities),
      ports_(std::move(ports.hold)),
      finish_ports_(std::move(ports.finish)),
      finish_timings_(ports.finish_timings),
      surfaces_(std::move(ports.surfaces)),
      live_(ports.live ? std::move(ports.live) : LiveSessions::create(live_ports_over(ports.facilities))),
      hotkeys_(ports.hotkeys ? std::move(ports.hotkeys) : std::make_shared<hotkeys::HotkeysSlot>()),
      delivery_(std::move(ports.delivery)),
      stats_(ports.records.stats ? std::move(ports.records.stats) : Stats::create()),
      history_(ports.records.history ? std::move(ports.records.history) : DictationHistory::create()),
      analytics_(ports.records.analytics ? std::move(ports.records.analytics) : analytics::Analytics::create()),
      notices_(NoticeBoard::create(notice_ports(this, flags_, ports_.notice_step))),
      holds_(hold_session_ports(this, flags_, live_, notices_)) {}

void Dictation::track_event(const std::string& name, const Json& props) { analytics_->track_event(name, props); }

std::shared_ptr<TextDelivery> Dictation::delivery() const {
    std::lock_guard lock(delivery_lock_);
    if (!delivery_) delivery_ = make_platform_delivery(facilities_);
    return delivery_;
}

std::optional<TargetWindow> Dictation::foreground_target() const {
    auto typist = delivery();
    return typist ? typist->foreground_target() : std::nullopt;
}

// The filled members start holds and stop them: they reach the pipeline itself, not a view of it.
HoldPorts Dictation::ports() const { return filled(ports_, const_cast<Dictation*>(this)); }

void Dictation::start_dictation(hotkeys::KeyChange keys) {
    if (keys == hotkeys::KeyChange::Released) return stop_dictation(hotkeys::StopHow::Keep);
    holds_.start();
}

void Dictation::stop_dictation(hotkeys::StopHow how) { holds_.stop(std::nullopt, how); }

void Dictation::stop_dictation_for(std::uint64_t number, hotkeys::StopHow how) { holds_.stop(number, how); }

void Dictation::toggle_hands_free() {
    const bool stop = flags_->recording.load();
    dlog(std::string("toggle: ") + (stop ? "stop" : "start (hands-free)"));
    const auto delay = ports_.toggle_delay;
    std::thread([self = shared_from_this(), stop, delay] {
        if (stop) return self->start_dictation(hotkeys::KeyChange::Released);
        std::this_thread::sleep_for(delay);
        self->flags().hands_free_requested = true;
        self->start_dictation(hotkeys::KeyChange::Pressed);
    }).detach();
}

void Dictation::start_hands_free() {
    std::thread([self = shared_from_this()] {
        self->flags().hands_free_requested = true;
        self->start_dictation(hotkeys::KeyChange::Pressed);
    }).detach();
}

void Dictation::request_hands_free() { flags_->hands_free_requested = true; }

void Dictation::make_hold_hands_free() {
    flags_->hold_hands_free = true;
    send_pill_state(Json{{"state", "locked"}});
}

void Dictation::on_backup_key(hotkeys::KeyChange change) {
    if (change != hotkeys::KeyChange::Pressed) return;
    if (auto* hk = hotkeys(); hk && hk->chord_recording()) return;
    log_line("hotkeys", "backup key: dictation");
    toggle_hands_free();
}

void Dictation::show_ready_pill(bool show) {
    if (flags_->recording.load() || flags_->words_pending.load()) return;
    if (!show) return send_pill_state(Json{{"state", "retract"}});
    if (dictation_off_reason() || !is_signed_in()) return;
    const HoldPorts d = ports();
    live_->park_live_session(d.api_origin);
    auto target = d.foreground();
    show_pill_for_hold(Json{{"state", "ready"}, {"sounds", sounds_on()}, {"volume", prefs_snapshot().volume}}, target,
                       flags_->hold_number.load());
}

void Dictation::show_pill_for_hold(const Json& state, std::optional<TargetWindow> target, std::uint64_t hold) {
    const auto key_time = flags_->key_time_for_showing(ports().now());
    show_pill_for_hold_now(PillShowing{target, key_time, state, hold});
}

bool Dictation::sounds_on() {
    if (auto* system = ports().system)
        if (system->env_raw("VEXO_DICTATION_SOUNDS") == std::optional<std::string>("0")) return false;
    return prefs_snapshot().sounds;
}

std::optional<std::chrono::steady_clock::time_point> Dictation::open_hold_started(std::uint64_t number) {
    return holds_.open_hold_started(number);
}

void Dictation::clear_start_times() { holds_.clear_start_times(); }

void Dictation::show_notice(const NoticeKind& kind, std::uint64_t hold) { notices_->show_notice(kind, hold); }

void Dictation::show_note(const std::string& text, bool ok) { notices_->show_note(text, ok); }

namespace {

bool settings_records_keys(const hotkeys::Hotkeys* engine) { return engine && engine->chord_recording(); }

}  // namespace

void Dictation::show_partial_words(const std::string& text, bool polished) {
    // A polish that lands after the release goes to the caret only: the pill shows "typing" then.
    if (!(polished && !flags_->recording.load())) send_pill_state(Json{{"state", "partial"}, {"text", text}});
    if (trim(text).empty()) return;
    if (!flags_->words_came_back.exchange(true)) {
        auto down = flags_->key_down_at();
        auto ms = down ? std::chrono::duration_cast<std::chrono::milliseconds>(PillClock::now() - *down).count() : 0;
        log_line("dictation", "first words " + std::to_string(ms) + " ms after the key");
    }
    show_ghost_words(text, polished);
}

TextSink Dictation::hold_text_sink(std::uint64_t hold) {
    // The live session may outlive the pipeline that attached the hold (it is parked, or its
    // keeper is still closing it).
    return [pipeline = weak_from_this(), hold](const std::string& text, bool polished) {
        auto self = pipeline.lock();
        // Words that arrive once a newer hold has begun belong to nobody.
        if (!self || self->flags().hold_number.load() != hold) return;
        self->show_partial_words(text, polished);
    };
}

void Dictation::on_paste_last_key(hotkeys::KeyChange change) {
    const bool released = change == hotkeys::KeyChange::Released;
    const bool recording_keys = settings_records_keys(hotkeys());
    log_line("hotkeys", std::string("paste last ") + (released ? "let go" : "pressed") +
                            (recording_keys ? " (ignored: Settings is recording keys)" : ""));
    if (recording_keys || released) return;
    paste_last(PasteFrom::Keys);
}

void Dictation::paste_last(PasteFrom from) {
    const bool from_tray = from == PasteFrom::Tray;
    log_line("dictation", std::string("paste last: asked (") + (from_tray ? "from the tray" : "by its keys") + ")");
    finish_runtime().spawn(paste_last_task(paste_last_ports(), from));
}

PasteLastPorts Dictation::paste_last_ports() {
    PasteLastPorts p;
    p.finish = finish_ports();
    p.timings = finish_timings_;
    // The paste keeps the pipeline while it runs.
    auto self = shared_from_this();
    p.recording = [self] { return self->flags().recording.load(); };
    p.show_note = [self](const std::string& text, bool ok) { self->show_note(text, ok); };
    p.take_kept_target = [self] { return self->take_kept_target(); };
    p.offer_paste_chip = [self](const std::string& reason, std::optional<TargetWindow> target) {
        self->offer_paste_chip(reason, target);
    };
    return p;
}

bool Dictation::cancel_writing() {
    auto& f = *flags_;
    if (!f.words_pending.load() || f.recording.load()) return false;
    f.cancel_requested = true;
    log_line("dictation", "writing cancelled: the words are kept, not typed");
    emit_dictation_phase("cancelled", std::nullopt, "writing_cancelled");
    send_pill_state(Json{{"state", "cancel"}});
    return true;
}


// --- the finish's ports, surfaces and paste chip

namespace {

// A surface that is not there yet is said once, not at every hold.
void missing_once(std::atomic<bool>& said, const char* what) {
    if (!said.exchange(true)) log_line("dictation", std::string(what) + " is not joined yet");
}

}  // namespace

FinishPorts Dictation::finish_ports() const {
    FinishPorts d = finish_ports_;
    // Through the pipeline's delivery as it stands at each call (it is made on first use).
    std::weak_ptr<const Dictation> self = weak_from_this();
    const auto typist = [self] {
        auto pipeline = self.lock();
        return pipeline ? pipeline->delivery() : nullptr;
    };
    if (!d.deliver) {
        d.deliver = [typist](std::optional<TargetWindow> t, std::string_view text, FocusField field, UnheldWords unheld) {
            auto delivery = typist();
            return delivery ? delivery->deliver_text(t, text, field, unheld) : no_desktop_to_type_into();
        };
    }
    if (!d.focused_field) {
        d.focused_field = [typist] {
            auto delivery = typist();
            return delivery ? delivery->focused_field() : FocusField::Other;
        };
    }
    if (!d.copy_words) {
        d.copy_words = [typist](std::string_view text) -> Result<void> {
            auto delivery = typist();
            if (!delivery) return fail("no clipboard");
            return delivery->clipboard().copy_words(text);
        };
    }
    if (!d.take_secure_field_words) {
        d.take_secure_field_words = [typist]() -> std::optional<std::string> {
            auto delivery = typist();
            return delivery ? delivery->take_secure_field_words() : std::nullopt;
        };
    }
    if (!d.upload) d.upload = upload_clip;
    if (!d.api_origin) d.api_origin = [] { return api_origin(); };
    if (!d.save_clip) {
        d.save_clip = [queue = offline_](const std::vector<std::uint8_t>& wav, std::uint64_t ms,
                                         std::optional<TargetWindow> target) -> Result<Pending> {
            auto store = queue->pending_store();
            if (!store) return fail("the offline store cannot be opened");
            return save_clip(*store, wav, ms, target, now_ms());
        };
    }
    if (!d.record_to_history)
        d.record_to_history = [history = history_](std::string_view text) { return history->record_to_history(text); };
    if (!d.newest_history_text) d.newest_history_text = [history = history_] { return history->latest_kept_text(); };
    if (!d.desktop) d.desktop = facilities_.desktop;
    return d;
}

std::vector<std::string> Dictation::missing_finish_surfaces() const {
    const FinishSurfacePorts& s = surfaces_;
    UnjoinedNames unjoined;
    unjoined.check(s.fx_enabled, "fx_enabled");
    unjoined.check(s.send_fx, "send_fx");
    unjoined.check(s.show_ghost_awaiting, "show_ghost_awaiting");
    unjoined.check(s.dismiss_ghost, "dismiss_ghost");
    unjoined.check(s.caret_anchor, "caret_anchor");
    unjoined.check(s.flight_origin, "flight_origin");
    unjoined.check(s.refresh_resting_pill, "refresh_resting_pill");
    unjoined.check(s.add_account_words, "add_account_words");
    return unjoined.take();
}

void Dictation::refresh_resting_pill() {
    if (surfaces_.refresh_resting_pill)
        surfaces_.refresh_resting_pill();
    else
        missing_once(said_resting_, "the resting pill");
}

void Dictation::add_account_words(std::uint64_t words) {
    if (surfaces_.add_account_words)
        surfaces_.add_account_words(words);
    else
        missing_once(said_account_, "the account view's word count");
}

void Dictation::offer_paste_chip(const std::string& reason, std::optional<TargetWindow> target) {
    {
        std::lock_guard guard(kept_lock_);
        kept_.target = target;
        kept_.at = target ? std::optional(FinishClock::now()) : std::nullopt;
    }
    log_line("dictation", "not typed (" + reason + "): the chip offers Paste");
    std::string chord;
    if (auto* engine = hotkeys()) chord = engine->paste_last_chord_text();
    Json pointer = nullptr;
    if (auto at = pointer_position(facilities_)) pointer = Json{{"x", at->x}, {"y", at->y}};
    emit_event("dictation:not-typed", Json{{"reason", reason}, {"chord", chord}, {"pointer", pointer}});
}

KeptTarget Dictation::take_kept_target() {
    std::lock_guard guard(kept_lock_);
    return std::exchange(kept_, KeptTarget{});
}

}  // namespace vexo
