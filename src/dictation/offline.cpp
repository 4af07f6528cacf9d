#include "dictation/offline.hpp"

#include "base/gcc12_coroutines.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <boost/asio/co_spawn.hpp>

#include "account/dictation_history.hpp"
#include "account/token_refresh.hpp"
#include "account/word_settings.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "dictation/flags.hpp"
#include "dictation/hold.hpp"
#include "dictation/live_text.hpp"
#include "dictation/notice_board.hpp"
#include "dictation/private_clip.hpp"
#include "shared/helpers.hpp"
#include "shared/http_client.hpp"
#include "shared/network_watcher.hpp"

namespace vexo {
namespace {

namespace fs = std::filesystem;

template <typename F>
void fill(F& member, F fallback) {
    if (!member) member = std::move(fallback);
}

Task<void> real_sleep(std::chrono::seconds delay) { co_await sleep_for(delay); }

// Each empty member replaced by the program's own.
QueuePorts filled(QueuePorts p) {
    fill(p.upload, ClipUpload(upload_clip));
    fill(p.store, std::function<std::optional<PendingStore>()>([] { return pending_store(); }));
    if (!p.keep_clip) {
        p.keep_clip = [store = p.store](const std::vector<std::uint8_t>& wav, std::uint64_t ms,
                                        std::optional<TargetWindow> target) -> Result<Pending> {
            auto opened = store();
            if (!opened) return fail("the offline store cannot be opened");
            return save_clip(*opened, wav, ms, std::move(target), now_ms());
        };
    }
    fill(p.read_audio, std::function<Result<std::string>(const fs::path&)>(read_whole));
    fill(p.now, std::function<std::uint64_t()>(now_ms));
    fill(p.api_origin, std::function<std::string()>(api_origin));
    fill(p.probe, std::function<Task<bool>()>([] { return health_probe(api_origin()); }));
    fill(p.sleep, std::function<Task<void>(std::chrono::seconds)>(real_sleep));
    if (!p.follow_ups) p.follow_ups = std::make_shared<FollowUps>();
    fill(p.start_sign_in, std::function<void()>([follow_ups = p.follow_ups] { follow_ups->start_sign_in(); }));
    return p;
}

std::uint32_t random_u32() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

fs::path audio_path(const fs::path& folder, const Pending& clip) { return folder / (clip.id + ".bin"); }
fs::path record_path(const fs::path& folder, const Pending& clip) { return folder / (clip.id + ".json"); }

void remove_record(const fs::path& folder, const Pending& clip) {
    std::error_code ignored;
    fs::remove(record_path(folder, clip), ignored);
}
void remove_audio(const fs::path& folder, const Pending& clip) {
    std::error_code ignored;
    fs::remove(audio_path(folder, clip), ignored);
}
// The record goes first: once it is gone the clip is invisible, so a crash between the two leaves
// at most an audio file that nothing lists, never a record that points at no audio.
void remove_clip(const fs::path& folder, const Pending& clip) {
    remove_record(folder, clip);
    remove_audio(folder, clip);
}

std::string kind_text(const NoticeKind& kind) {
    if (kind.kind != NoticeKind::Server) return notice_kind_name(kind.kind);
    return "Server { status: " + std::to_string(kind.status) + ", code: " + json_compact(Json(kind.code)) + " }";
}

// Reads and opens a clip's audio. None when there is nothing to send now: the clip is then either
// removed (its audio is gone or will never open) or kept for a later run (counted in `kept`).
std::optional<Bytes> open_clip_audio(const QueuePorts& p, const PendingStore& store, const Pending& clip,
                                     Flushed& flushed) {
    const auto path = audio_path(store.folder, clip);
    auto sealed = p.read_audio(path);
    if (!sealed) {
        std::error_code ec;
        if (!fs::exists(path, ec) && !ec) {
            log_line("net", "a saved clip has no audio left: removed");
            remove_clip(store.folder, clip);
        } else {
            // A locked file or a failing read may pass; the clip waits for the next run.
            log_line("net", "a saved clip could not be read (" + sealed.error() + "): kept");
            ++flushed.kept;
        }
        return std::nullopt;
    }
    auto wav = open_sealed(store.key, as_bytes(*sealed));
    if (!wav) {
        log_line("net", "a saved clip does not open (damaged, or sealed under another key): removed");
        remove_clip(store.folder, clip);
    }
    return wav;
}

// Lists the clips of a store, or none when there is no store (counts as nothing saved).
std::vector<Pending> stored_clips(const std::optional<PendingStore>& store) {
    return store ? list_pending(store->folder) : std::vector<Pending>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decisions.

std::string pending_id(std::uint64_t at_ms, std::uint32_t random) {
    char id[32];
    std::snprintf(id, sizeof id, "%013llu-%08x", static_cast<unsigned long long>(at_ms), random);
    return id;
}

std::string pending_json(const Pending& pending) {
    Json out = Json::object();
    out["id"] = pending.id;
    out["at_ms"] = pending.at_ms;
    out["duration_ms"] = pending.duration_ms;
    out["feature"] = pending.feature;
    out["target"] = pending.target ? Json::array({pending.target->window, pending.target->process}) : Json(nullptr);
    if (pending.held) out["held"] = *pending.held;
    return json_compact(out);
}

std::optional<Pending> parse_pending(std::string_view text) {
    auto json = parse_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    const Json& o = *json;
    Pending p;
    auto id = o.contains("id") ? json_text(o["id"]) : std::nullopt;
    auto at = o.contains("at_ms") ? json_u64(o["at_ms"]) : std::nullopt;
    auto duration = o.contains("duration_ms") ? json_u64(o["duration_ms"]) : std::nullopt;
    auto feature = o.contains("feature") ? json_text(o["feature"]) : std::nullopt;
    if (!id || !at || !duration || !feature) return std::nullopt;
    p.id = *id, p.at_ms = *at, p.duration_ms = *duration, p.feature = *feature;
    if (auto t = o.find("target"); t != o.end() && !t->is_null()) {
        if (!t->is_array() || t->size() != 2) return std::nullopt;
        auto window = json_u64((*t)[0]);
        auto process = json_u64((*t)[1]);
        if (!window || !process || *process > UINT32_MAX) return std::nullopt;
        p.target = TargetWindow{*window, static_cast<std::uint32_t>(*process)};
    }
    if (auto h = o.find("held"); h != o.end() && !h->is_null()) {
        auto held = json_text(*h);
        if (!held) return std::nullopt;
        p.held = *held;
    }
    return p;
}

ClipWay clip_way(const Pending& clip, std::uint64_t run_start_ms, const std::optional<TargetWindow>& front,
                 bool asked, bool hold_recording) {
    if (hold_recording) return ClipWay::Keep;
    if (clip.held && !asked) return ClipWay::Keep;
    const std::uint64_t age = run_start_ms > clip.at_ms ? run_start_ms - clip.at_ms : 0;
    const bool recent = age <= recent_clip_ms;
    const bool matches = clip.target && front && *clip.target == *front;
    if (recent) return matches ? ClipWay::Typing : ClipWay::Copying;
    return asked ? ClipWay::Copying : ClipWay::Keep;
}

bool passing_refusal(const NoticeKind& kind) {
    if (kind.kind != NoticeKind::Server) return false;
    // A service that names a code for its own trouble (a 503 "unavailable") or asks for a wait
    // still refuses only for now.
    return kind.status == 429 || kind.code == "rate_limited" || kind.status >= 500 || kind.retry_after_s.has_value();
}

std::chrono::seconds retry_soon_delay(const NoticeKind& refusal, unsigned tries) {
    static constexpr std::uint32_t backoff[] = {2, 5, 10, 20, 30};
    const std::uint32_t least = backoff[std::min<std::size_t>(tries, std::size(backoff) - 1)];
    return std::chrono::seconds(std::max(least, refusal.retry_after_s.value_or(0)));
}

WatchStep watch_step(bool reachable, unsigned failures) {
    using std::chrono::seconds;
    if (reachable) return {seconds(300), 0};
    static constexpr seconds delays[] = {seconds(2), seconds(5), seconds(10), seconds(30)};
    const unsigned index = std::min<unsigned>(failures, 3);
    return {delays[index], std::min<unsigned>(failures + 1, 3)};
}

std::string flushed_text(const Flushed& f) {
    return "Flushed { typed: " + std::to_string(f.typed) + ", copied: " + std::to_string(f.copied) +
           ", kept: " + std::to_string(f.kept) + ", offline: " + (f.offline ? "true" : "false") +
           ", refused: " + (f.refused ? "Some(" + kind_text(*f.refused) + ")" : std::string("None")) + " }";
}

// ---------------------------------------------------------------------------------------------
// The folder.

std::optional<PendingStore> pending_store() {
    auto folder = pending_folder();
    if (!folder) return std::nullopt;
    auto key = history_key();
    if (!key) return std::nullopt;
    return PendingStore{*folder, *key};
}

Result<Pending> save_clip(const PendingStore& store, const std::vector<std::uint8_t>& wav,
                          std::uint64_t duration_ms, std::optional<TargetWindow> target, std::uint64_t at_ms) {
    std::error_code ec;
    fs::create_directories(store.folder, ec);
    if (ec) return fail("the saved-clips folder could not be made: " + ec.message());
    Pending pending;
    pending.id = pending_id(at_ms, random_u32());
    pending.at_ms = at_ms;
    pending.duration_ms = duration_ms;
    pending.target = target;
    auto sealed = seal_bytes(store.key, wav);
    if (!sealed) return fail("the clip could not be sealed");
    // Both through the atomic write, the record last: a crash never leaves a record that points at
    // half a clip, and a record never half written.
    if (auto written = write_atomic(audio_path(store.folder, pending), as_text(*sealed)); !written)
        return fail(written.error());
    if (auto written = write_atomic(record_path(store.folder, pending), pending_json(pending)); !written) {
        fs::remove(audio_path(store.folder, pending), ec);
        return fail(written.error());
    }
    return pending;
}

std::vector<Pending> list_pending(const fs::path& folder) {
    std::vector<Pending> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        auto text = read_whole(path);
        if (!text) continue;
        auto pending = parse_pending(*text);
        // The record names its own files: one whose id is not its file name could point the
        // sender's reads and deletions anywhere.
        if (!pending || pending->id != path.stem().string()) continue;
        out.push_back(std::move(*pending));
    }
    std::stable_sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) { return a.at_ms < b.at_ms; });
    return out;
}

std::uint64_t count_saved_clips() { return stored_clips(pending_store()).size(); }

std::uint64_t take_in_clips(const PendingStore& store, const fs::path& other) {
    std::error_code ec;
    if (fs::equivalent(store.folder, other, ec)) return 0;
    std::uint64_t moved = 0;
    for (const Pending& clip : list_pending(other)) {
        auto sealed = read_whole(audio_path(other, clip));
        if (!sealed || !open_sealed(store.key, as_bytes(*sealed))) continue;
        fs::create_directories(store.folder, ec);
        // The audio first and the record last, as a clip is saved: a crash between the two
        // leaves no record here that points at no audio.
        if (!write_atomic(audio_path(store.folder, clip), *sealed)) continue;
        if (!write_atomic(record_path(store.folder, clip), pending_json(clip))) {
            remove_audio(store.folder, clip);
            continue;
        }
        remove_clip(other, clip);
        ++moved;
    }
    return moved;
}

// ---------------------------------------------------------------------------------------------
// The queue.

std::shared_ptr<OfflineQueue> OfflineQueue::create(QueuePorts ports) {
    return std::make_shared<OfflineQueue>(Made{}, std::move(ports));
}

OfflineQueue::OfflineQueue(Made, QueuePorts ports) : ports_(filled(std::move(ports))) {}

std::uint64_t OfflineQueue::count_saved_clips() const { return stored_clips(pending_store()).size(); }

bool OfflineQueue::in_pipeline() const {
    const bool made_in = ports_.flags && ports_.notices;
    if (!made_in && !said_alone_.exchange(true)) log_line("net", "the saved dictations are not joined to a pipeline yet");
    return made_in;
}

bool OfflineQueue::hold_recording() const { return ports_.flags && ports_.flags->recording.load(); }

void OfflineQueue::show_note(const std::string& text, bool ok) const {
    if (in_pipeline()) ports_.notices->show_note(text, ok);
}

std::shared_ptr<TextDelivery> OfflineQueue::delivery() const { return ports_.delivery; }

// Words of a sent clip, as blocking work done in place inside the sending task. They go out first
// and into the history after, so a crash after the clip's record is gone has as little as possible
// to cut short.
void OfflineQueue::hand_over_words(ClipWay way, const std::optional<TargetWindow>& target, std::string_view text) const {
    const std::string tidied = tidy_text(text);
    const auto record = [&] {
        if (ports_.history && ports_.history->history_enabled()) ports_.history->record_to_history(tidied);
    };
    const auto typist = delivery();
    if (way == ClipWay::Typing && target) {
        auto answer = typist ? typist->deliver_text(target, tidied) : no_desktop_to_type_into();
        if (answer) {
            record();
            show_note("Typed when back online", true);
            return;
        }
        // A delivery into a password field leaves the words in a slot for the pill's notice to
        // show; a saved clip gets no such notice, so its words are copied like those of any other
        // refused delivery, and the slot is emptied so that they do not wait there as well.
        if (answer.error().kind == NoticeKind::SecureField) (void)typist->take_secure_field_words();
    }
    Result<void> copied = ports_.copy         ? ports_.copy(tidied)
                          : typist            ? typist->clipboard().copy_words(tidied)
                                              : Result<void>(fail("no clipboard"));
    record();
    if (copied) {
        show_note("Back online · copied, Ctrl+V to paste", true);
        return;
    }
    // A copy that failed is said as such: the person would paste whatever the clipboard held.
    log_line("net", "the words of a saved clip could not be copied: " + copied.error());
    show_note("Back online · the words could not be copied", false);
}

Result<NoticeKind> OfflineQueue::keep_unsent(const std::vector<std::uint8_t>& wav, std::uint64_t clip_ms,
                                             std::optional<TargetWindow> target, std::optional<NoticeKind> answer) {
    auto kept = ports_.keep_clip(wav, clip_ms, std::move(target));
    if (!kept) return fail(kept.error());
    NoticeKind saved = NoticeKind::SavedSlow;
    if (answer && answer->kind == NoticeKind::Offline) {
        set_online(false);
        saved = NoticeKind::SavedOffline;
    } else if (answer) {
        saved = refused_for_now(*answer, *kept) ? NoticeKind::SavedRefused : NoticeKind::SavedWaiting;
    }
    connection_wakeup().wake();
    return saved;
}

bool OfflineQueue::refused_for_now(const NoticeKind& refusal, const Pending& clip) {
    const std::uint64_t now = ports_.now();
    std::lock_guard lock(retry_lock_);
    const unsigned tries = retry_ && retry_->clip_id == clip.id ? retry_->tries + 1 : 0;
    const auto delay = retry_soon_delay(refusal, tries);
    retry_ = RetrySoon{clip.id, now + static_cast<std::uint64_t>(delay.count()) * 1000, tries};
    if (std::find(refused_clips_.begin(), refused_clips_.end(), clip.id) == refused_clips_.end())
        refused_clips_.push_back(clip.id);
    const bool typed = retry_->due_ms <= clip.at_ms + recent_clip_ms;
    if (!typed)
        log_line("net", "a clip refused for now is sent again in " + std::to_string(delay.count()) +
                            " s, too late to type it: its words will be copied (or sent from the tray before)");
    else
        log_line("net", "a clip refused for now is sent again in " + std::to_string(delay.count()) + " s");
    return typed;
}

std::optional<std::chrono::seconds> OfflineQueue::retry_wait() {
    const std::uint64_t now = ports_.now();
    std::lock_guard lock(retry_lock_);
    if (!retry_) return std::nullopt;
    if (now >= retry_->due_ms) return std::chrono::seconds(0);
    return std::chrono::seconds((retry_->due_ms - now + 999) / 1000);
}

std::optional<OfflineQueue::RetrySoon> OfflineQueue::retry_soon() {
    std::lock_guard lock(retry_lock_);
    return retry_;
}

void OfflineQueue::forget_gone_retries(const std::vector<Pending>& kept) {
    const auto listed = [&](const std::string& id) {
        return std::any_of(kept.begin(), kept.end(), [&id](const Pending& clip) { return clip.id == id; });
    };
    std::lock_guard lock(retry_lock_);
    std::erase_if(refused_clips_, [&](const std::string& id) { return !listed(id); });
    if (retry_ && !listed(retry_->clip_id)) retry_.reset();
}

bool OfflineQueue::refused_earlier(const std::string& clip_id) {
    std::lock_guard lock(retry_lock_);
    return std::find(refused_clips_.begin(), refused_clips_.end(), clip_id) != refused_clips_.end();
}

void OfflineQueue::forget_retry(const std::string& clip_id) {
    std::lock_guard lock(retry_lock_);
    std::erase(refused_clips_, clip_id);
    if (retry_ && retry_->clip_id == clip_id) retry_.reset();
}

OfflineQueue::Sent OfflineQueue::take_outcome(const PendingStore& store, const Pending& clip, ClipWay way,
                                              UploadOutcome outcome, Flushed& flushed) {
    if (auto* words = std::get_if<UploadText>(&outcome)) {
        forget_retry(clip.id);
        std::string_view trimmed = trim(words->text);
        // The record goes first and the words right after it: a clip is never handed over twice,
        // and a crash has the least time to fall between the two.
        remove_record(store.folder, clip);
        if (!trimmed.empty()) {
            hand_over_words(way, clip.target, trimmed);
            ++(way == ClipWay::Typing ? flushed.typed : flushed.copied);
        }
        remove_audio(store.folder, clip);
        return Sent::Next;
    }
    const auto& kind = std::get<NoticeKind>(outcome);
    if (kind.kind == NoticeKind::Offline) {
        flushed.offline = true;
        return Sent::Stop;
    }
    if (passing_refusal(kind)) {
        flushed.refused = kind;
        refused_for_now(kind, clip);
        return Sent::Stop;
    }
    forget_retry(clip.id);
    const std::string code = notice_code(kind);
    log_line("net", "a saved clip was refused (" + log_peer(code) + "): set aside, the rest go on");
    Pending held = clip;
    held.held = code;
    // Through the atomic write: a crash halfway must not leave a record that can no longer be read.
    if (auto written = write_atomic(record_path(store.folder, clip), pending_json(held)); !written)
        log_line("net", "a refused clip could not be set aside: " + written.error());
    ++flushed.kept;
    if (!flushed.refused) flushed.refused = kind;
    return Sent::Next;
}

void OfflineQueue::end_run() {
    sending_ = false;
    ports_.follow_ups->refresh_tray_and_pill();
}

void OfflineQueue::set_online(bool now_online) {
    if (online.exchange(now_online) == now_online) return;
    log_line("net", now_online ? "back online" : "offline");
    ports_.follow_ups->refresh_tray_and_pill();
    if (hold_recording()) {
        send_pill_state(Json{{"state", "offline"}, {"on", !now_online}});
    }
    if (!now_online) return;
    if (sign_in_wanted.exchange(false)) ports_.start_sign_in();
    spawn_send_saved();
}

void OfflineQueue::spawn_send_saved() {
    if (!ports_.executor) {
        log_line("net", "saved dictations wait: the connection watcher is not running");
        return;
    }
    boost::asio::co_spawn(*ports_.executor, send_saved(), [](std::exception_ptr e) {
        if (e) detail::report_task_failure(e);
    });
}

Task<void> OfflineQueue::send_saved() { return run_send_saved(shared_from_this()); }

Task<void> OfflineQueue::run_send_saved(std::shared_ptr<OfflineQueue> self) {
    const QueuePorts& p = self->ports_;
    const std::string origin = p.api_origin();
    auto settings = send_queued_word_settings(origin);
    co_await std::move(settings);
    auto run = run_saved_clips(self, false);
    co_await std::move(run);
}

Task<Flushed> OfflineQueue::deliver_saved_clips(bool asked) { return run_saved_clips(shared_from_this(), asked); }

Task<Flushed> OfflineQueue::run_saved_clips(std::shared_ptr<OfflineQueue> self, bool asked) {
    Flushed flushed;
    if (self->sending_.exchange(true)) co_return flushed;
    const QueuePorts& p = self->ports_;
    const auto store = p.store();
    if (stored_clips(store).empty()) {
        self->sending_ = false;
        co_return flushed;
    }
    const std::uint64_t start = p.now();
    const auto clips = list_pending(store->folder);
    // The clips refused for now are forgotten once they are gone (their audio could not be opened).
    self->forget_gone_retries(clips);
    const auto retry = self->retry_soon();
    // The service asked for a wait that is not over: nothing goes before it ends, unless the person
    // asks from the tray.
    if (!asked && retry && start < retry->due_ms) {
        log_line("net", "saved dictations wait " + std::to_string((retry->due_ms - start + 999) / 1000) +
                            " s more, as the service asked");
        flushed.kept = clips.size();
        self->sending_ = false;
        co_return flushed;
    }
    // One start window, one start time and one origin serve the whole run.
    const auto typist = self->delivery();
    const auto front = typist ? typist->foreground_target() : std::nullopt;
    const std::string origin = p.api_origin();

    for (const Pending& clip : clips) {
        // The clip refused for now goes once its wait is over, however old it is by then: typed
        // while it is young enough, else copied.
        const bool due_again = self->refused_earlier(clip.id);
        const ClipWay way = clip_way(clip, start, front, asked || due_again, self->hold_recording());
        if (way == ClipWay::Keep) {
            ++flushed.kept;
            continue;
        }
        auto wav = open_clip_audio(p, *store, clip, flushed);
        if (!wav) continue;
        UploadOutcome outcome = co_await p.upload(std::move(*wav), origin, clip.feature, clip.duration_ms);
        if (self->take_outcome(*store, clip, way, std::move(outcome), flushed) == Sent::Stop) break;
    }

    log_line("net", "sent saved dictations: " + flushed_text(flushed));
    if (flushed.refused && !passing_refusal(*flushed.refused) && !self->hold_recording()) {
        if (self->in_pipeline())
            self->ports_.notices->replace_with_notice(*flushed.refused, self->ports_.flags->hold_number.load());
    }
    if (flushed.offline) self->set_online(false);
    self->end_run();
    co_return flushed;
}

// ---------------------------------------------------------------------------------------------
// The connection watcher.

Task<bool> health_probe(std::string api_origin) {
    auto client = http_client();
    if (!client) co_return false;
    HttpRequest request;
    request.url = api_url(api_origin, "/api/v1/health");
    request.timeout = timeouts::health_probe;
    auto answer = co_await client->send(std::move(request));
    co_return answer.has_value();
}

Task<void> OfflineQueue::watch_connection() { return watch_connection(connection_wakeup()); }

Task<void> OfflineQueue::watch_connection(WakeUp& wakeup) { return run_watcher(shared_from_this(), wakeup); }

Task<void> OfflineQueue::run_watcher(std::shared_ptr<OfflineQueue> self, WakeUp& wakeup) {
    const QueuePorts& p = self->ports_;
    unsigned failures = 0;
    for (;;) {
        const bool reachable = co_await p.probe();
        self->set_online(reachable);
        // A clip refused for now goes again only once its wait is over, however often the watcher
        // is woken meanwhile: the run itself holds back inside the wait.
        if (reachable && self->count_saved_clips() > 0) {
            // Named, not a temporary, in the co_await (g++ 12 destroys some of those twice).
            auto run = run_saved_clips(self, false);
            co_await std::move(run);
        } else if (reachable) {
            self->forget_gone_retries({});  // nothing is left to send again
        }
        const WatchStep step = watch_step(reachable, failures);
        failures = step.failures;
        auto delay = step.delay;
        // Sent again as soon as its wait is over (while its words can still be typed, for a short
        // one), not after the reachable wait.
        if (auto again = self->retry_wait(); reachable && again)
            delay = std::min(delay, std::max(*again, std::chrono::seconds(2)));
        co_await race(p.sleep(delay), wakeup.wait());
    }
}

}  // namespace vexo
