#pragma once
// The finish of a hold: from the release of the keys to the pill's last state. It waits for the
// live words (and the polished text), or uploads the trimmed clip when the live road failed,
// delivers the text into the window that had the focus, and reports the one outcome to the pill,
// the history, the statistics, analytics and the log. Also the paste chip's kept window, which
// paste-last reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "dictation/delivery.hpp"
#include "dictation/hold.hpp"
#include "dictation/live_session.hpp"
#include "dictation/notices.hpp"
#include "dictation/offline.hpp"
#include "dictation/upload.hpp"
#include "hotkeys/ports.hpp"
#include "platform/platform.hpp"

namespace vexo {

class NoticeBoard;
class OfflineQueue;
class Stats;
struct DictationFlags;
struct PasteLastPorts;
enum class PasteFrom;
namespace analytics {
class Analytics;
}
namespace hotkeys {
class HotkeysSlot;
}

using FinishClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every wait of the finish; tests shrink them. The pipeline is made with its own.
struct FinishTimings {
    milliseconds release_pause{60};        // after release, before the live wait
    milliseconds live_bound_ready{1500};   // live wait bound from release, the model ready
    milliseconds live_bound_unready{400};  // ... the model never said ready
    milliseconds live_poll{5};
    milliseconds unusable_pause{300};      // the capture goes on this long when the live road is out
    milliseconds polish_bound{3000};       // polish begun at release
    milliseconds polish_bound_early{1200};  // polish begun at the last pause
    milliseconds polish_poll{15};
    milliseconds delivery_deadline{45000};
    milliseconds watch_tick{50};
    milliseconds note_after{3000};         // "Still working…"
    milliseconds give_up_after{8000};      // the clip is saved and sent behind
    milliseconds flight_pause{180};        // after the flight of words
    milliseconds kept_target_age{300000};  // paste-last aims at the chip's window this long
    milliseconds front_pause{120};         // after paste-last brought a window to the front
    // The look at the focused field begun at the release stands for the delivery when the words
    // are handed over within this; later ones look again.
    milliseconds focus_look_age{250};
};

// What the finish and paste-last reach outside the pipeline. Empty members take the program's own.
struct FinishPorts {
    // Handed what the finish already knows of the focus, so the desktop is asked once per delivery,
    // and what to do with words the clipboard will not hold.
    std::function<DeliveryAnswer(std::optional<TargetWindow>, std::string_view, FocusField, UnheldWords)> deliver;
    // What the focused field is (a password field, another, or one whose application did not answer).
    std::function<FocusField()> focused_field;
    std::function<Result<void>(std::string_view)> copy_words;  // the private clipboard's copy
    // The words `deliver` left in its password slot (taken out); the pill's notice shows them.
    std::function<std::optional<std::string>()> take_secure_field_words;
    std::function<Task<UploadOutcome>(std::vector<std::uint8_t>, std::string, std::string, std::uint64_t)> upload;
    std::function<std::string()> api_origin;
    // The write's error when the words could not be kept.
    std::function<Result<void>(std::string_view)> record_to_history;
    std::function<std::optional<std::string>()> newest_history_text;
    platform::Desktop* desktop = nullptr;  // paste-last from the tray: the window to bring back
};

// A point on the screen in physical pixels.
struct ScreenPoint {
    double x = 0;
    double y = 0;
};

// The words layer (the words at the caret) and the resting pill as the finish meets them. The
// program's assembly hands them to the pipeline it makes. Without an overlay there is no flight of words and nothing to
// dismiss; a missing resting pill or account view is logged once.
struct FinishSurfacePorts {
    std::function<bool()> fx_enabled;
    std::function<void(const Json& fx)> send_fx;
    std::function<void()> show_ghost_awaiting;
    std::function<void()> dismiss_ghost;
    std::function<std::optional<ScreenPoint>()> caret_anchor;   // the last caret position
    std::function<std::optional<ScreenPoint>()> flight_origin;  // the point on the pill
    std::function<void()> refresh_resting_pill;
    // The account view's words used grow by this many (the cached view, then "settings:account").
    std::function<void(std::uint64_t words)> add_account_words;
};

// The runtime the finish and paste-last tasks run on, with its blocking pool.
Runtime& finish_runtime();

// --- the live road

// The words to type, or the reason the live road failed.
using LiveWait = std::expected<std::string, std::string>;
Task<LiveWait> await_live_words(FinishClock::time_point released, LiveSessionPtr session, FinishTimings timings);
// Steps 5 to 9 of the live wait, on what was read after it.
LiveWait live_wait_answer(bool failed, const std::string& error, const std::string& text, bool done, bool ready,
                          std::uint64_t ms_after_release);
// Why the live road is not usable at release.
std::string unusable_reason(const LiveSession* session);

struct PolishAnswer {
    std::string text;
    std::string label;  // "not asked", "changed", "nothing to change", "not in time" (or "off")
    bool operator==(const PolishAnswer&) const = default;
};
Task<PolishAnswer> await_polish(std::string words, milliseconds bound, LiveSessionPtr session, milliseconds poll);
// One look at the polish: none while it has not come.
std::optional<PolishAnswer> polish_answer(bool polish_done, const std::string& polished, const std::string& words);
bool polish_began_early(LiveSession& session);
std::string live_words_now(LiveSession& session);

// --- the upload watch

enum class UploadWatchStep { Wait, Note, GiveUp };
UploadWatchStep upload_watch_step(milliseconds waited, bool still_latest, bool note_sent, const FinishTimings& timings);

// --- the outcome

struct Typed {
    std::uint64_t chars = 0;
};
// The words of an upload answered after a newer hold began: kept (history, chip), never typed
// into whatever the person does now.
struct HeldBack {};
using FinishOutcome = std::variant<Typed, NoticeKind, HeldBack>;

// What the finish is made with: its ports (every member filled), waits and surfaces, the
// pipeline's flags and desktop, and the parts made before it: the notice board its outcome is
// shown on, the offline queue it keeps unsent clips in, the records it counts into, the stuck-key
// guard's start times it clears, and the slot of the hotkey engine whose chords paste-last reads.
struct FinishParts {
    std::shared_ptr<DictationFlags> flags;
    platform::Platform facilities;
    FinishPorts ports;
    FinishTimings timings;
    FinishSurfacePorts surfaces;
    std::shared_ptr<NoticeBoard> notices;
    std::shared_ptr<OfflineQueue> offline;
    std::shared_ptr<Stats> stats;
    std::shared_ptr<analytics::Analytics> analytics;
    std::shared_ptr<StartTimes> start_times;
    std::shared_ptr<hotkeys::HotkeysSlot> hotkeys;
};

// The paste chip's kept window, as the finish offers it and paste-last takes it.
struct KeptTarget {
    std::optional<TargetWindow> target;
    std::optional<FinishClock::time_point> at;
};

// The pipeline's finish: each voiced hold's finish task runs over it, and so do paste-last and
// the cancel of words on their way. It owns the paste chip's kept window and says once when a
// surface it reports to is not joined. Made by `create` only, always shared: a finish task, a
// history write and a paste keep their own share.
class FinishPipeline final : public std::enable_shared_from_this<FinishPipeline> {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<FinishPipeline> create(FinishParts parts) {
        return std::make_shared<FinishPipeline>(Made{}, std::move(parts));
    }
    FinishPipeline(Made, FinishParts parts);
    FinishPipeline(const FinishPipeline&) = delete;
    FinishPipeline& operator=(const FinishPipeline&) = delete;

    const FinishPorts& finish_ports() const { return parts_.ports; }
    const FinishTimings& finish_timings() const { return parts_.timings; }
    const FinishSurfacePorts& finish_surfaces() const { return parts_.surfaces; }
    DictationFlags& flags() { return *parts_.flags; }
    const platform::Platform& facilities() const { return parts_.facilities; }
    NoticeBoard& notices() { return *parts_.notices; }
    OfflineQueue& offline() { return *parts_.offline; }
    Stats& stats() { return *parts_.stats; }
    analytics::Analytics& analytics() { return *parts_.analytics; }
    StartTimes& start_times() { return *parts_.start_times; }

    // Names of the surfaces the assembly left out, for the check that nothing is left unjoined.
    std::vector<std::string> missing_finish_surfaces() const;
    // The resting pill's refresh and the account view's words, through the surfaces; a surface
    // that is not joined is said once, not at every hold.
    void refresh_resting_pill();
    void add_account_words(std::uint64_t words);

    // The paste chip: keeps the target for paste-last (none empties the slot) and tells the pages
    // the words were not typed ("dictation:not-typed").
    void offer_paste_chip(const std::string& reason, std::optional<TargetWindow> target);
    // Takes the slot, leaving it empty.
    KeptTarget take_kept_target();
    void clear_kept_target() { (void)take_kept_target(); }

    // --- the last words (paste_last.cpp)

    // The paste-last chord's shortcut handler (press and release).
    void on_paste_last_key(hotkeys::KeyChange change);
    // Logs and starts the paste on the finish runtime; returns at once. From the tray, a window is
    // brought back to the front first.
    void paste_last(PasteFrom from);
    // What the paste is given of the finish; it keeps a share of the finish while it runs.
    PasteLastPorts paste_last_ports();
    // Stops the words of the finished hold that are still on their way; false when there are none
    // (or a hold records).
    bool cancel_writing();

private:
    const FinishParts parts_;

    std::mutex kept_lock_;
    KeptTarget kept_;
    std::atomic<bool> said_resting_{false};
    std::atomic<bool> said_account_{false};
};

// The pointer's place on the desktop of `facilities`; none without one.
std::optional<platform::Point> pointer_position(const platform::Platform& facilities);

// The finish task of one hold of `pipeline`; `spawn_finish` runs it on the finish runtime.
Task<void> finish_hold(std::shared_ptr<FinishPipeline> pipeline, Hold hold, std::uint64_t held_ms, bool typing_shown);
// Starts the finish of a voiced hold on the finish runtime: awaits the live or uploaded words,
// delivers them and reports the outcome. `typing_shown` tells whether the pill already shows
// "typing"; `held_ms` is how long the keys were held. Never blocks the caller.
void spawn_finish(std::shared_ptr<FinishPipeline> pipeline, Hold hold, bool typing_shown, std::uint64_t held_ms);

// --- the paste chip

// The kept window while the chip is younger than `age`. (The slot is the finish's:
// `FinishPipeline::offer_paste_chip`, `FinishPipeline::take_kept_target`.)
std::optional<TargetWindow> usable_kept_target(const KeptTarget& kept, FinishClock::time_point now, milliseconds age);

}  // namespace vexo
