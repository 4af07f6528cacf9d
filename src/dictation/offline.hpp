#pragma once
// The offline queue: clips whose upload found the service out of reach, kept sealed on disk until
// it comes back; the online state; the connection watcher that probes the service; and the sender
// that uploads the kept clips oldest first and hands their words over.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/sealed_bytes.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "dictation/delivery.hpp"
#include "dictation/upload.hpp"
#include "shared/follow_ups.hpp"
#include "shared/network_watcher.hpp"  // online, sign_in_wanted

namespace vexo {

class DictationHistory;
class NoticeBoard;
struct DictationFlags;

// Where saved clips live and the per-computer key that seals them.
struct PendingStore {
    std::filesystem::path folder;
    HistoryKey key;
};

// The record of one saved clip (its JSON keys are snake_case: at_ms, duration_ms).
struct Pending {
    std::string id;
    std::uint64_t at_ms = 0;
    std::uint64_t duration_ms = 0;
    std::string feature = "desktop_dictation";
    std::optional<TargetWindow> target;
    std::optional<std::string> held;
    friend bool operator==(const Pending&, const Pending&) = default;
};

// The program's own store: the local app folder's pending-dictations folder and the per-computer
// key; none without either.
std::optional<PendingStore> pending_store();

// Seals and saves one clip; the error (see `is_disk_full`) when it could not be saved whole, and
// then no part of it stays. On success the caller signals the connection watcher.
Result<Pending> save_clip(const PendingStore& store, const std::vector<std::uint8_t>& wav,
                                 std::uint64_t duration_ms, std::optional<TargetWindow> target,
                                 std::uint64_t at_ms);

// Every readable record in the folder, oldest first.
std::vector<Pending> list_pending(const std::filesystem::path& folder);

// Moves the clips kept in `other` (the folder of a start that used another profile) into the
// store's folder, each one whose audio opens under the store's key: how many moved. A clip that
// does not open, or cannot be written here, stays where it is.
std::uint64_t take_in_clips(const PendingStore& store, const std::filesystem::path& other);

// The clips kept in the program's own store (the tray's count).
std::uint64_t count_saved_clips();

// The summary of one sending run (only logged).
struct Flushed {
    std::uint64_t typed = 0;
    std::uint64_t copied = 0;
    std::uint64_t kept = 0;
    bool offline = false;
    std::optional<NoticeKind> refused;
    friend bool operator==(const Flushed&, const Flushed&) = default;
};
// "Flushed { typed: 2, copied: 0, kept: 1, offline: false, refused: None }"
std::string flushed_text(const Flushed& flushed);

// --- The decisions, apart from the files and the network --------------------------------------

// 13 zero-padded decimal digits of at_ms, "-", 8 zero-padded lower-case hex digits of `random`.
std::string pending_id(std::uint64_t at_ms, std::uint32_t random);
std::string pending_json(const Pending& pending);
// The record of a file's text; none unless it is one object of the right shape.
std::optional<Pending> parse_pending(std::string_view text);

// Which way a clip's words go in a run, or that it stays for a later one.
enum class ClipWay { Typing, Copying, Keep };
inline constexpr std::uint64_t recent_clip_ms = 120'000;
ClipWay clip_way(const Pending& clip, std::uint64_t run_start_ms, const std::optional<TargetWindow>& front,
                 bool asked, bool hold_recording);

// A refusal that will likely pass by itself: 429 or "rate_limited", any 5xx, any answer with a
// Retry-After (the run stops and the clip stays as it is).
bool passing_refusal(const NoticeKind& kind);

// How long a clip refused for now waits before it is sent again: the wait the service asked for
// (Retry-After), and never less than a back-off that grows with each refusal of the same clip
// (`tries` before this one): 2, 5, 10, 20, then 30 s.
std::chrono::seconds retry_soon_delay(const NoticeKind& refusal, unsigned tries);

// The watcher's wait before its next probe, and the failure count after this probe.
struct WatchStep {
    std::chrono::seconds delay;
    unsigned failures;
};
WatchStep watch_step(bool reachable, unsigned failures);

// --- The queue -------------------------------------------------------------------------------

using ClipUpload = std::function<Task<UploadOutcome>(std::vector<std::uint8_t> wav, std::string api_origin,
                                                     std::string feature, std::uint64_t duration_ms)>;
// What the queue is given; members left empty take the program's own (named beside them).
struct QueuePorts {
    ClipUpload upload;                                           // upload_clip
    std::function<std::optional<PendingStore>()> store;          // pending_store
    // Seals and keeps a clip in the store: its record (the queue knows the clip by it), or why it
    // could not be kept.
    std::function<Result<Pending>(const std::vector<std::uint8_t>& wav, std::uint64_t ms, std::optional<TargetWindow>)>
        keep_clip;                                               // save_clip into `store`, now
    std::function<Result<std::string>(const std::filesystem::path&)> read_audio;  // read_whole
    // The window in front, the typing of a clip's words and the password field's slot; none: the
    // words are only copied.
    std::shared_ptr<TextDelivery> delivery;
    std::function<Result<void>(std::string_view)> copy;          // the delivery's private clipboard
    std::function<std::uint64_t()> now;                          // now_ms
    std::function<std::string()> api_origin;                     // api_origin
    std::function<Task<bool>()> probe;                           // the health probe
    std::function<Task<void>(std::chrono::seconds)> sleep;       // the watcher's clock
    std::function<void()> start_sign_in;                         // the follow-ups' sign-in
    // The follow-ups it asks of other parts (the tray's and pill's refresh, the sign-in); none: a
    // set of its own that nothing answers.
    std::shared_ptr<const FollowUps> follow_ups;
    // The runtime a back-online run is started on (the one the connection watcher runs on); none:
    // such a run waits for the watcher's next probe.
    std::optional<Executor> executor;
    // The parts of the pipeline the queue is made in: the flags whose recording holds the clips
    // back, the notice board that shows the queue's notes and notices, and the history a sent
    // clip's words go into. A queue made without them says so once and shows nothing.
    std::shared_ptr<DictationFlags> flags;
    std::shared_ptr<NoticeBoard> notices;
    std::shared_ptr<DictationHistory> history;
};

// The offline queue: the online switch, the sender of the kept clips and the connection watcher,
// over its ports. Made by `create` only, always shared: a sending run and the watcher keep their
// own share, so they never outlive what they use. The pipeline makes the program's one, after its
// notice board and before its finish, which keeps the clips it could not send in it.
class OfflineQueue : public std::enable_shared_from_this<OfflineQueue> {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<OfflineQueue> create(QueuePorts ports);
    OfflineQueue(Made, QueuePorts ports);
    OfflineQueue(const OfflineQueue&) = delete;
    OfflineQueue& operator=(const OfflineQueue&) = delete;

    std::optional<PendingStore> pending_store() const { return ports_.store(); }
    std::uint64_t count_saved_clips() const;

    // Records the new state; only a change logs, refreshes the tray and the pill and, when back
    // online, opens a waiting sign-in and starts sending what was kept.
    void set_online(bool now_online);

    // Uploads the kept clips oldest first and hands each one's words over. `asked`: the person
    // asked from the tray, so held and older clips go too. At most one run works at a time.
    Task<Flushed> deliver_saved_clips(bool asked);
    // The queued word settings first, then the clips (an automatic run).
    Task<void> send_saved();
    // send_saved on the queue's runtime.
    void spawn_send_saved();
    // Whether a sending run is going on.
    bool sending() const { return sending_.load(); }

    // Keeps a hold's clip the finish could not send, to be sent behind, and wakes the connection
    // watcher. `answer` is the upload's: no connection (the queue goes offline), a refusal for now
    // (no automatic run sends anything before its wait, `retry_soon_delay`, is over, and the first
    // one after it sends that clip), or none when no answer came in time. Answers the notice that
    // ends the hold (saved offline, saved refused, or waiting when the wait outlasts the time its
    // words can be typed in, saved slow), or why the clip could not be kept.
    Result<NoticeKind> keep_unsent(const std::vector<std::uint8_t>& wav, std::uint64_t clip_ms,
                                   std::optional<TargetWindow> target, std::optional<NoticeKind> answer);
    // The time left before that clip is sent again (0: due); none when no such clip waits.
    std::optional<std::chrono::seconds> retry_wait();

    // The connection watcher: probes the service, switches the online state and sends kept clips;
    // runs for the life of the process (or of the runtime it runs on).
    Task<void> watch_connection();
    // The same listening to another wake-up (tests: one that does not outlive their runtime).
    Task<void> watch_connection(WakeUp& wakeup);

private:
    // The bodies of the tasks above, each holding its share of the queue.
    static Task<Flushed> run_saved_clips(std::shared_ptr<OfflineQueue> self, bool asked);
    static Task<void> run_send_saved(std::shared_ptr<OfflineQueue> self);
    static Task<void> run_watcher(std::shared_ptr<OfflineQueue> self, WakeUp& wakeup);

    // Whether the queue was made in a pipeline; a queue without one says so once.
    bool in_pipeline() const;
    bool hold_recording() const;
    void show_note(const std::string& text, bool ok) const;
    std::shared_ptr<TextDelivery> delivery() const;
    void hand_over_words(ClipWay way, const std::optional<TargetWindow>& target, std::string_view text) const;
    enum class Sent { Next, Stop };
    Sent take_outcome(const PendingStore& store, const Pending& clip, ClipWay way, UploadOutcome outcome,
                      Flushed& flushed);
    // The clip kept as `clip` was refused for now: true when it is sent again while its words can
    // still be typed.
    bool refused_for_now(const NoticeKind& refusal, const Pending& clip);
    // The clip was taken or set aside: it waits for no retry any more.
    void forget_retry(const std::string& clip_id);
    void end_run();

    const QueuePorts ports_;
    // A sending run is going on; at most one works at a time.
    std::atomic<bool> sending_{false};
    mutable std::atomic<bool> said_alone_{false};

    // The clip last refused for now, whose wait holds the automatic runs back.
    struct RetrySoon {
        std::string clip_id;
        std::uint64_t due_ms = 0;
        unsigned tries = 0;  // refusals of it before the last
    };
    std::optional<RetrySoon> retry_soon();
    // Forgets the clips refused for now that are not among `kept` any more.
    void forget_gone_retries(const std::vector<Pending>& kept);
    // Whether the clip was refused for now and not yet taken or set aside.
    bool refused_earlier(const std::string& clip_id);
    std::mutex retry_lock_;
    std::optional<RetrySoon> retry_;
    // Every clip refused for now that is still kept: each goes by itself once the wait is over,
    // however old it is by then.
    std::vector<std::string> refused_clips_;
};

// Whether the service answers at all (any HTTP status counts as reachable).
Task<bool> health_probe(std::string api_origin);

}  // namespace vexo
