#pragma once
// The dictation pipeline as one object: its flags, the live words of the open hold, and the parts
// it owns and joins to itself: the hold session (the session slot with its open hold and the
// stuck-key guard's start times), the pill's notice board and the offline queue. The program makes
// one at set-up with its ports and hands it to the parts that start and stop holds; tests make
// their own over scripted ports.
//
// Made by `Dictation::create` only, always shared: the threads a hold leaves behind (the hands-free
// toggle) and its finish keep their own share, so they never outlive what they use.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "dictation/finish.hpp"
#include "dictation/flags.hpp"
#include "dictation/hold.hpp"
#include "dictation/hold_session.hpp"
#include "dictation/live_text.hpp"
#include "dictation/notice_board.hpp"
#include "dictation/notices.hpp"
#include "dictation/offline.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/ports.hpp"
#include "platform/platform.hpp"

namespace vexo {

class DictationHistory;
class Stats;
struct PasteLastPorts;
enum class PasteFrom;
namespace analytics {
class Analytics;
}

// The records a hold ends in: the counts of words, the kept dictations and the analytics queue.
// The program hands in the ones its pages and account side share; a member left empty is one of
// the pipeline's own (counts in memory, the history on the program's own sources, a queue nothing
// sends).
struct RecordPorts {
    std::shared_ptr<Stats> stats{};
    std::shared_ptr<DictationHistory> history{};
    std::shared_ptr<analytics::Analytics> analytics{};
};

// What the pipeline reaches outside itself, and the waits of its finish.
struct DictationPorts {
    // The desktop the members left empty below are made over (the microphone, the system, the
    // keys, the desktop's windows, the delivery, the idle time of its live sessions): the program
    // hands in its bundle; left empty, those members stay empty.
    platform::Platform facilities{};
    HoldPorts hold{};
    FinishPorts finish{};
    FinishTimings finish_timings{};
    FinishSurfacePorts surfaces{};
    // The live sessions its holds take and park; none: a fresh set with the program's own ports.
    std::shared_ptr<LiveSessions> live{};
    // The delivery into the focused window (its private clipboard, its password slot); the program
    // hands in the one it made over its platform. None: the pipeline makes its own over its
    // facilities when it first needs one.
    std::shared_ptr<TextDelivery> delivery{};
    // The ports of the offline queue the pipeline makes, joined to itself.
    QueuePorts offline{};
    RecordPorts records{};
    // The hotkey engine once set-up started it (the paste-last chord, the hold watcher's keys,
    // whether the settings page is recording keys); none: a slot no engine is ever put in.
    std::shared_ptr<hotkeys::HotkeysSlot> hotkeys{};
};

class Dictation final : public FinishPipeline, public QueuePipeline, public std::enable_shared_from_this<Dictation> {
    struct Made {
        explicit Made() = default;
    };

public:
    // Missing members of the ports are filled, at each use, from the facilities and the program's
    // own functions. `flags` is the set this pipeline writes: the program passes the one
    // it shares with the surfaces, tests leave a fresh one.
    static std::shared_ptr<Dictation> create(DictationPorts ports, std::shared_ptr<DictationFlags> flags = fresh()) {
        QueuePorts offline = std::move(ports.offline);
        auto made = std::make_shared<Dictation>(Made{}, std::move(ports), std::move(flags));
        offline.pipeline = made;
        made->offline_ = OfflineQueue::create(std::move(offline));
        return made;
    }
    static std::shared_ptr<Dictation> create(HoldPorts hold, std::shared_ptr<DictationFlags> flags = fresh()) {
        DictationPorts ports;
        ports.hold = std::move(hold);
        return create(std::move(ports), std::move(flags));
    }
    static std::shared_ptr<DictationFlags> fresh() { return std::make_shared<DictationFlags>(); }
    Dictation(Made, DictationPorts ports, std::shared_ptr<DictationFlags> flags);
    Dictation(const Dictation&) = delete;
    Dictation& operator=(const Dictation&) = delete;

    DictationFlags& flags() override { return *flags_; }
    LiveSessions& live_sessions() const { return *live_; }
    // The hotkey engine; null until set-up started it.
    hotkeys::Hotkeys* hotkeys() const { return hotkeys_->service(); }
    const std::shared_ptr<hotkeys::HotkeysSlot>& hotkeys_slot() const { return hotkeys_; }
    // The pipeline's offline queue (made with it).
    OfflineQueue& offline() override { return *offline_; }
    std::shared_ptr<OfflineQueue> offline_queue() const { return offline_; }
    // The desktop facilities it was given.
    const platform::Platform& facilities() const override { return facilities_; }
    // The delivery in force; none without a desktop, keys and a clipboard.
    std::shared_ptr<TextDelivery> delivery() const override;
    // The window in front and its process, through the delivery; none without one.
    std::optional<TargetWindow> foreground_target() const override;
    // The ports in force, every missing member filled from the facilities and the program's own
    // at the time of the call (the pipeline may be made before the origins are known).
    HoldPorts ports() const;

    // --- entry points (any thread: the key dispatcher, the release guard, the toggle thread, the
    // hold watcher, the quit thread and the pages)

    // The dictation keys: pressed starts a hold; let go is exactly `stop_dictation(StopHow::Keep)`.
    void start_dictation(hotkeys::KeyChange keys);
    void stop_dictation(hotkeys::StopHow how);
    // Ends the open hold only when it is still hold `number`: a stop decided for an older hold (by
    // the hold watcher or the release guard) never ends a newer one.
    void stop_dictation_for(std::uint64_t number, hotkeys::StopHow how);
    void toggle_hands_free();
    // The pill's "dictate" button: a hands-free hold, started on a thread of its own (a start waits
    // for the microphone, up to seconds).
    void start_hands_free();
    // DictateLock with nothing recording: the next start is hands-free.
    void request_hands_free();
    // DictateLock while recording: the hold becomes hands-free and the pill says "locked".
    void make_hold_hands_free();
    // The toggle chord's shortcut handler: acts on the press only, and not while a chord is recorded.
    void on_backup_key(hotkeys::KeyChange change);
    // The pill's ready dot for the dictation keys (on at key-down, off when the keys part).
    void show_ready_pill(bool show);
    // Hands one pill state for a hold to the main thread (through the pill seam).
    void show_pill_for_hold(const Json& state, std::optional<TargetWindow> target, std::uint64_t hold) override;
    bool dictation_busy() const { return vexo::dictation_busy(*flags_); }
    // The pill's sounds: off when VEXO_DICTATION_SOUNDS is "0", else the `sounds` preference.
    bool sounds_on();

    // When the open hold `number` began recording; none when the session is idle or holds another.
    std::optional<std::chrono::steady_clock::time_point> open_hold_started(std::uint64_t number);
    // Forgets the recent starts of the stuck-key guard (words came back: the keys are not stuck).
    void clear_start_times() override;

    // --- the open hold's live words

    // The hold's words sink: shows the partial words, bound to the hold `hold` so that words of a
    // session from an earlier hold never reach a later one.
    TextSink hold_text_sink(std::uint64_t hold);
    void show_partial_words(const std::string& text, bool polished);

    // --- notices (the notice board's)

    void show_notice(const NoticeKind& kind, std::uint64_t hold) override;
    void show_note(const std::string& text, bool ok) override;

    // --- the finish (finish.cpp)

    // The finish's ports in force, every member filled.
    FinishPorts finish_ports() const override;
    const FinishTimings& finish_timings() const override { return finish_timings_; }
    const FinishSurfacePorts& finish_surfaces() const override { return surfaces_; }
    std::shared_ptr<FinishPipeline> finish_share() override { return shared_from_this(); }
    // Names of the surfaces the assembly left out, for the check that nothing is left unjoined.
    std::vector<std::string> missing_finish_surfaces() const;
    // The resting pill's refresh and the account view's words, through the surfaces; a surface
    // that is not joined is said once, not at every hold.
    void refresh_resting_pill() override;
    void add_account_words(std::uint64_t words) override;

    // The paste chip: keeps the target for paste-last (none empties the slot) and tells the pages
    // the words were not typed ("dictation:not-typed").
    void offer_paste_chip(const std::string& reason, std::optional<TargetWindow> target) override;
    // Takes the slot, leaving it empty.
    KeptTarget take_kept_target();
    void clear_kept_target() { (void)take_kept_target(); }

    // --- the records a hold ends in

    Stats& stats() override { return *stats_; }
    DictationHistory& history() override { return *history_; }
    analytics::Analytics& analytics() { return *analytics_; }
    // Queues one analytics event ("dictation.started", "dictation.failed", "dictation.finished").
    void track_event(const std::string& name, const Json& props) override;

    // --- the last words (paste_last.hpp)

    // The paste-last chord's shortcut handler (press and release).
    void on_paste_last_key(hotkeys::KeyChange change);
    // Logs and starts the paste on the finish runtime; returns at once. From the tray, a window is
    // brought back to the front first.
    void paste_last(PasteFrom from);
    // What the paste is given of this pipeline; it keeps a share of the pipeline while it runs.
    PasteLastPorts paste_last_ports();
    // Stops the words of the finished hold that are still on their way; false when there are none
    // (or a hold records).
    bool cancel_writing();

private:
    const std::shared_ptr<DictationFlags> flags_;
    const platform::Platform facilities_;
    const HoldPorts ports_;
    const FinishPorts finish_ports_;
    const FinishTimings finish_timings_;
    const FinishSurfacePorts surfaces_;
    const std::shared_ptr<LiveSessions> live_;
    const std::shared_ptr<hotkeys::HotkeysSlot> hotkeys_;

    // Set once by `create`, before the pipeline is shared.
    std::shared_ptr<OfflineQueue> offline_;
    mutable std::mutex delivery_lock_;
    mutable std::shared_ptr<TextDelivery> delivery_;
    // Shared with the finish's jobs on the blocking pool, which may outlive a test's pipeline.
    const std::shared_ptr<Stats> stats_;
    const std::shared_ptr<DictationHistory> history_;
    const std::shared_ptr<analytics::Analytics> analytics_;

    std::mutex kept_lock_;
    KeptTarget kept_;
    std::atomic<bool> said_resting_{false};
    std::atomic<bool> said_account_{false};

    // Joined to this pipeline, whose calls are the only way into them.
    const std::shared_ptr<NoticeBoard> notices_;
    HoldSession holds_;
};

}  // namespace vexo
