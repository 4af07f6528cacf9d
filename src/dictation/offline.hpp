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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/sealed_bytes.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "dictation/delivery.hpp"
#include "dictation/upload.hpp"
#include "shared/network_watcher.hpp"  // online, sign_in_wanted

namespace vexo {

class Dictation;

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

// A sending run is going on; at most one works at a time.
inline std::atomic<bool> sending_saved{false};

std::optional<PendingStore> pending_store();

// Seals and saves one clip; none when it could not be saved whole. On success the caller signals
// the connection watcher.
std::optional<Pending> save_clip(const PendingStore& store, const std::vector<std::uint8_t>& wav,
                                 std::uint64_t duration_ms, std::optional<TargetWindow> target,
                                 std::uint64_t at_ms);

// Every readable record in the folder, oldest first.
std::vector<Pending> list_pending(const std::filesystem::path& folder);

std::uint64_t count_saved_clips();

// Records the new state; only a change logs, refreshes the tray and the pill and, when back
// online, opens a waiting sign-in and starts sending what was kept.
void set_online(bool now_online);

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

// Uploads the kept clips oldest first and hands each one's words over. `asked`: the person asked
// from the tray, so held and older clips go too.
Task<Flushed> deliver_saved_clips(bool asked);
// The queued word settings first, then the clips (an automatic run).
Task<void> send_saved();
// send_saved on the queue's runtime (the one the connection watcher runs on).
void spawn_send_saved();

// The connection watcher: probes the service, switches the online state and sends kept clips;
// runs for the life of the process. Its runtime becomes the queue's runtime.
Task<void> watch_connection();
// The same listening to another wake-up (tests: one that does not outlive their runtime).
Task<void> watch_connection(WakeUp& wakeup);

// The word settings the settings window could not send, kept for the next time the service is
// back; none without a local app folder.
std::optional<std::filesystem::path> settings_to_send_path();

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

// A refusal that will likely pass by itself (the run stops and the clip stays as it is).
bool passing_refusal(const NoticeKind& kind);

// The watcher's wait before its next probe, and the failure count after this probe.
struct WatchStep {
    std::chrono::seconds delay;
    unsigned failures;
};
WatchStep watch_step(bool reachable, unsigned failures);

// --- Seams for tests: members left empty keep the program's own -------------------------------

using ClipUpload = std::function<Task<UploadOutcome>(std::vector<std::uint8_t> wav, std::string api_origin,
                                                     std::string feature, std::uint64_t duration_ms)>;
struct QueuePorts {
    ClipUpload upload;                                           // upload_clip
    std::function<std::optional<PendingStore>()> store;          // pending_store
    std::function<Result<std::string>(const std::filesystem::path&)> read_audio;  // read_whole
    std::function<std::optional<TargetWindow>()> front;          // foreground_target
    std::function<DeliveryAnswer(std::optional<TargetWindow>, std::string_view)> deliver;  // deliver_text
    std::function<Result<void>(std::string_view)> copy;          // copy_words
    std::function<std::uint64_t()> now;                          // now_ms
    std::function<std::string()> api_origin;                     // api_origin
    std::function<Task<bool>()> probe;                           // the health probe
    std::function<Task<void>(std::chrono::seconds)> sleep;       // the watcher's clock
    std::function<void()> start_sign_in;                         // the browser sign-in
    // The pipeline whose recording holds the clips back and whose pill shows the queue's notes
    // and notices; the program joins its own at assembly.
    std::weak_ptr<Dictation> pipeline;
};
void set_queue_ports(QueuePorts ports);
// The runtime that set_online starts send_saved on; none forgets it.
void set_queue_executor(std::optional<Executor> executor);

// Whether the service answers at all (any HTTP status counts as reachable).
Task<bool> health_probe(std::string api_origin);

}  // namespace vexo
