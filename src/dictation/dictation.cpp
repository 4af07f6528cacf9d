// The pipeline's parts made one after the other, each over the ones made before it.
#include "dictation/dictation.hpp"

#include "account/analytics.hpp"
#include "account/dictation_history.hpp"
#include "account/stats.hpp"
#include "base/clock.hpp"
#include "dictation/ports.hpp"
#include "platform/system.hpp"
#include "shared/helpers.hpp"

namespace vexo {
namespace {

using Clock = std::chrono::steady_clock;

// The live sessions' own ports: the idle time of the facilities' system.
LivePorts live_ports_over(const platform::Platform& facilities) {
    // Without a system in the facilities, the idle-time port stays empty.
    LivePorts ports;
    if (auto* system = facilities.system) {
        // The lambda asks the system at each call rather than reading the idle time once; an
        // absent answer stays absent.
        ports.idle_seconds = [system]() -> std::optional<std::uint64_t> {
            if (auto idle = system->idle_seconds()) return *idle;
            return std::nullopt;
        };
    }
    return ports;
}

// Only empty members are replaced. The stats, history and analytics the program hands in are kept,
// so its pages and this pipeline share them.
RecordPorts filled(RecordPorts r) {
    if (!r.stats) r.stats = Stats::create();
    if (!r.history) r.history = DictationHistory::create();
    if (!r.analytics) r.analytics = analytics::Analytics::create();
    return r;
}

// The finish's ports with every member filled: the delivery's typing, focus look,
// clipboard and password slot, the program's upload and origin, the history and the desktop.
FinishPorts filled(FinishPorts d, const std::shared_ptr<TextDelivery>& delivery,
                   const std::shared_ptr<DictationHistory>& history, const platform::Platform& facilities) {
    // Each port is filled only when left empty, so scripted ports given by tests take precedence.
    // With no delivery, typing answers `no_desktop_to_type_into`, the focus look answers Other,
    // copying fails and no password-slot words are taken.
    if (!d.deliver) {
        d.deliver = [delivery](std::optional<TargetWindow> t, std::string_view text, FocusField field, UnheldWords unheld) {
            return delivery ? delivery->deliver_text(t, text, field, unheld) : no_desktop_to_type_into();
        };
    }
    if (!d.focused_field) {
        d.focused_field = [delivery] { return delivery ? delivery->focused_field() : FocusField::Other; };
    }
    if (!d.copy_words) {
        d.copy_words = [delivery](std::string_view text) -> Result<void> {
            if (!delivery) return fail("no clipboard");
            return delivery->clipboard().copy_words(text);
        };
    }
    if (!d.take_secure_field_words) {
        d.take_secure_field_words = [delivery]() -> std::optional<std::string> {
            return delivery ? delivery->take_secure_field_words() : std::nullopt;
        };
    }
    if (!d.upload) d.upload = upload_clip;
    if (!d.api_origin) d.api_origin = [] { return api_origin(); };
    // `history` is never null here: `create` fills the records before it fills these ports.
    if (!d.record_to_history)
        d.record_to_history = [history](std::string_view text) { return history->record_to_history(text); };
    if (!d.newest_history_text) d.newest_history_text = [history] { return history->latest_kept_text(); };
    if (!d.desktop) d.desktop = facilities.desktop;
    return d;
}

PillForHold pill_for_hold(std::shared_ptr<DictationFlags> flags, std::function<Clock::time_point()> now) {
    // The steady clock is the default when no clock is given; a caller can pass its own.
    if (!now) now = [] { return Clock::now(); };
    return [flags = std::move(flags), now = std::move(now)](const Json& state, std::optional<TargetWindow> target,
                                                            std::uint64_t hold) {
        // The clock is read at each showing, not when the callback is made.
        show_pill_for_hold_now(PillShowing{target, flags->key_time_for_showing(now()), state, hold});
    };
}

}  // namespace

std::shared_ptr<Dictation> Dictation::create(DictationPorts ports, std::shared_ptr<DictationFlags> flags) {
    auto made = std::make_shared<Dictation>();
    made->flags = std::move(flags);
    // A handed-in live set is used as is; otherwise a fresh one is made over the facilities' idle
    // time.
    made->live = ports.live ? std::move(ports.live) : LiveSessions::create(live_ports_over(ports.facilities));
    made->hotkeys = ports.hotkeys ? std::move(ports.hotkeys) : std::make_shared<hotkeys::HotkeysSlot>();
    made->delivery = ports.delivery ? std::move(ports.delivery) : make_platform_delivery(ports.facilities);
    // Records are filled before the finish ports because the history closures in those ports need
    // a non-null history.
    made->records = filled(std::move(ports.records));
    made->start_times = std::make_shared<StartTimes>();
    // One pill callback is made and shared by the notice board and the hold session.
    const PillForHold show_pill_for_hold = pill_for_hold(made->flags, ports.hold.now);
    FinishPorts finish = filled(std::move(ports.finish), made->delivery, made->records.history, ports.facilities);

    // The notice board comes first because the queue, the finish and the hold session all take it
    // when they are made.
    made->notices = NoticeBoard::create({
        .flags = made->flags,
        .take_secure_field_words = finish.take_secure_field_words,
        .foreground = foreground_of(made->delivery),
        .show_pill_for_hold = show_pill_for_hold,
        .step = ports.hold.notice_step,
    });

    // The caller's flags, notices and history for the queue are overwritten with the pipeline's
    // own. Its delivery is replaced only when empty.
    QueuePorts queue = std::move(ports.offline);
    if (!queue.delivery) queue.delivery = made->delivery;
    queue.flags = made->flags;
    queue.notices = made->notices;
    queue.history = made->records.history;
    made->offline = OfflineQueue::create(std::move(queue));

    // The finish is made after the queue so it can keep unsent clips there. It shares
    // `start_times` and the hotkey slot with the hold session.
    made->finish = FinishPipeline::create({
        .flags = made->flags,
        .facilities = ports.facilities,
        .ports = std::move(finish),
        .timings = ports.finish_timings,
        .surfaces = std::move(ports.surfaces),
        .notices = made->notices,
        .offline = made->offline,
        .stats = made->records.stats,
        .analytics = made->records.analytics,
        .start_times = made->start_times,
        .hotkeys = made->hotkeys,
    });

    // The hold session is made last since it hands each hold to the finish made above.
    made->hold = HoldSession::create({
        .hold = std::move(ports.hold),
        .facilities = ports.facilities,
        .flags = made->flags,
        .live = made->live,
        .notices = made->notices,
        .delivery = made->delivery,
        .finish = made->finish,
        .start_times = made->start_times,
        .analytics = made->records.analytics,
        .hotkeys = made->hotkeys,
        .show_pill_for_hold = show_pill_for_hold,
    });
    return made;
}

}  // namespace vexo
