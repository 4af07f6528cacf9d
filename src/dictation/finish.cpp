#include "dictation/finish.hpp"

#include "base/gcc12_coroutines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "account/analytics.hpp"
#include "account/dictation_history.hpp"
#include "account/stats.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/seams.hpp"
#include "base/unicode.hpp"
#include "dictation/flags.hpp"
#include "dictation/live_protocol.hpp"
#include "dictation/notice_board.hpp"
#include "dictation/notices.hpp"
#include "dictation/offline.hpp"
#include "dictation/ports.hpp"
#include "dictation/private_clip.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/service.hpp"
#include "platform/system.hpp"
#include "shared/helpers.hpp"
#include "shared/network_watcher.hpp"
#include "shared/prefs.hpp"

namespace vexo {
namespace {

using namespace std::chrono_literals;

}  // namespace

namespace {

std::uint64_t ms_since(FinishClock::time_point from) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(FinishClock::now() - from).count());
}

}  // namespace

std::optional<platform::Point> pointer_position(const platform::Platform& facilities) {
    auto* system = facilities.system;
    if (!system) return std::nullopt;
    auto point = system->cursor_position();
    if (!point) return std::nullopt;
    return *point;
}

namespace {

// `say_full`: a full disk is told with a note of its own (not when the hold's notice says it).
void keep_in_history(FinishPipeline& pipeline, const std::string& text, bool say_full = true) {
    if (!prefs_snapshot().history) return;
    auto record = pipeline.finish_ports().record_to_history;
    boost::asio::post(finish_runtime().blocking_pool(), [record, text, say_full, self = pipeline.shared_from_this()] {
        try {
            // The person learns that their history has no room for the words.
            if (auto kept = record(text); !kept && is_disk_full(kept.error()) && say_full)
                self->notices().show_note("Your disk is full \u00b7 this dictation is not in your history", false);
        } catch (...) {
            log_line("history", "the dictation could not be kept");
        }
    });
}

// The first `count` characters (code points) of the text.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) (void)decode_utf8(text, pos);
    return std::string(text.substr(0, pos));
}

// --- the upload watch ---------------------------------------------------------------------

// The upload runs as a task of its own so the watch can race it again at every tick; waking
// `abandon` drops the request.
struct UploadFlight {
    Channel<UploadOutcome> answer{1};
    WakeUp abandon;
};

// Asio's race flattens variant results, so a variant travels boxed.
template <typename T>
struct Boxed {
    T value;
};
template <typename T>
Task<Boxed<T>> boxed(Task<T> task) {
    T value = co_await std::move(task);
    co_return Boxed<T>{std::move(value)};
}

Task<void> fly_upload(std::shared_ptr<UploadFlight> flight, Task<UploadOutcome> upload) {
    auto raced_task = race(boxed(std::move(upload)), flight->abandon.wait());
    auto raced = co_await std::move(raced_task);
    if (raced.index() == 0) flight->answer.try_send(std::get<0>(std::move(raced)).value);
    flight->answer.close();
}

// Drops the upload when the watch ends without its answer (given up, or the deadline).
struct AbandonOnExit {
    std::shared_ptr<UploadFlight> flight;
    DictationFlags& flags;
    ~AbandonOnExit() {
        flight->abandon.wake();
        flags.upload_in_flight = false;
    }
};

struct Delivery {
    std::optional<std::string> text;
    std::uint64_t words = 0;
    std::uint64_t clip_ms = 0;
    std::optional<std::string> not_kept;  // why the clip could not be saved for later, when it could not
};

// The clip could not be saved for later. On a full disk the person is told so, and what was heard
// live before the live road failed, final or not, goes on the clipboard and into the history: it is
// all there is of the hold's words. The notice says they are on the clipboard only when they are.
NoticeKind not_kept(FinishPipeline& pipeline, const Hold& hold, const std::string& why) {
    log_line("dictation", "the clip could not be kept: " + log_peer(why));
    if (!is_disk_full(why)) return NoticeKind::Offline;
    const std::string heard = hold.live ? tidy_text(hold.live->heard_text()) : std::string();
    if (heard.empty()) return NoticeKind::DiskFull;
    keep_in_history(pipeline, heard, false);
    auto copied = pipeline.finish_ports().copy_words(heard);
    if (!copied) {
        log_line("dictation", "the words heard could not be copied either: " + copied.error());
        return NoticeKind::DiskFull;
    }
    pipeline.offer_paste_chip(notice_code(NoticeKind::DiskFull), hold.target);
    return NoticeKind::DiskFullCopied;
}

// Answers the words, or the notice that ends the hold.
Task<std::expected<UploadText, NoticeKind>> watch_upload(FinishPipeline& pipeline, const Hold& hold,
                                                         std::vector<std::int16_t> clip, std::uint64_t clip_ms,
                                                         std::shared_ptr<Delivery> state) {
    const auto& timings = pipeline.finish_timings();
    auto d = pipeline.finish_ports();
    auto wav = wav_bytes(clip);
    auto flight = std::make_shared<UploadFlight>();
    auto executor = co_await boost::asio::this_coro::executor;
    auto request = d.upload(wav, d.api_origin(), kDesktopDictation, clip_ms);
    boost::asio::co_spawn(executor, fly_upload(flight, std::move(request)), boost::asio::detached);
    auto& f = pipeline.flags();
    f.upload_in_flight = true;
    AbandonOnExit abandon{flight, f};
    const auto started = FinishClock::now();
    bool note_sent = false;
    for (;;) {
        auto tick = race(flight->answer.receive(), sleep_for(timings.watch_tick));
        auto raced = co_await std::move(tick);
        if (raced.index() == 0) {
            f.upload_in_flight = false;
            auto answer = std::get<0>(std::move(raced));
            // A flight closed without an answer lost its request: the same as no connection.
            UploadOutcome outcome = answer ? std::move(*answer) : UploadOutcome(NoticeKind(NoticeKind::Offline));
            if (auto* words = std::get_if<UploadText>(&outcome)) co_return std::move(*words);
            auto notice = std::get<NoticeKind>(outcome);
            if (notice.kind == NoticeKind::Offline || passing_refusal(notice)) {
                // No connection: the queue sends the clip once the service is back. Refused for
                // now: the service will likely take it soon, and the queue sends it again once its
                // wait is over; the person learns that the words will come (a dictation said again
                // would arrive twice).
                auto kept = pipeline.offline().keep_unsent(wav, clip_ms, hold.target, notice);
                if (kept) {
                    if (notice.kind != NoticeKind::Offline)
                        log_line("dictation", "the service refused for now (" + log_peer(notice_code(notice)) +
                                                  "): the clip is kept and sent again");
                    co_return std::unexpected(*kept);
                }
                if (notice.kind == NoticeKind::Offline || is_disk_full(kept.error()))
                    co_return std::unexpected(not_kept(pipeline, hold, kept.error()));
                log_line("dictation", "the service refused for now (" + notice_code(notice) +
                                          ") and the clip could not be kept: " + log_peer(kept.error()));
            }
            co_return std::unexpected(notice);
        }
        const auto waited = std::chrono::duration_cast<milliseconds>(FinishClock::now() - started);
        const bool latest = f.hold_number.load() == hold.number;
        // A clip that could not be saved is waited for while the hold is the latest: the answer
        // is then the only way its words are not lost.
        if (state->not_kept && latest) continue;
        switch (upload_watch_step(waited, latest, note_sent, timings)) {
            case UploadWatchStep::Wait:
                continue;
            case UploadWatchStep::Note:
                note_sent = true;
                send_pill_state(Json{{"state", "note"}, {"text", "Still working\u2026"}, {"hold", true}});
                continue;
            case UploadWatchStep::GiveUp:
                break;
        }
        if (!state->not_kept) {
            auto kept = pipeline.offline().keep_unsent(wav, clip_ms, hold.target, std::nullopt);
            if (kept) {
                log_line("dictation", "upload not answered after " + std::to_string(waited.count()) + " ms (" +
                                          (latest ? "too slow" : "a new hold started") +
                                          "): the clip is kept and sent again behind");
                f.upload_in_flight = false;
                flight->abandon.wake();
                co_return std::unexpected(*kept);
            }
            state->not_kept = kept.error();
            if (latest) {
                log_line("dictation", "upload not answered after " + std::to_string(waited.count()) +
                                          " ms and the clip could not be kept (" + log_peer(kept.error()) +
                                          "): the answer is waited for");
                continue;
            }
        }
        log_line("dictation", "upload not answered after " + std::to_string(waited.count()) +
                                  " ms: a new hold started and the clip could not be kept");
        f.upload_in_flight = false;
        flight->abandon.wake();
        co_return std::unexpected(not_kept(pipeline, hold, *state->not_kept));
    }
}

// --- the typing job -----------------------------------------------------------------------

// Runs the delivery on the blocking pool. Awaiting it can be abandoned (the deadline): the job
// then goes on and its answer is ignored. None when the job failed without an answer.
Task<std::optional<DeliveryAnswer>> typing_job(FinishPipeline& pipeline, std::optional<TargetWindow> target,
                                               std::string text, FocusField field) {
    auto answer = std::make_shared<Channel<DeliveryAnswer>>(1);
    auto deliver = pipeline.finish_ports().deliver;
    boost::asio::post(finish_runtime().blocking_pool(), [answer, deliver, target, text, field] {
        try {
            answer->try_send(deliver(target, text, field, UnheldWords::Said));
        } catch (const std::exception& e) {
            log_line("dictation", std::string("the typing job failed: ") + e.what());
        } catch (...) {
            log_line("dictation", "the typing job failed");
        }
        answer->close();
    });
    auto received = answer->receive();
    co_return co_await std::move(received);
}

// --- the look at the focused field -----------------------------------------------------------

// What the focused field is (a password field, another, or one whose application did not answer),
// asked of the application (through the desktop's accessibility bus) on the blocking pool from the
// release on, while the words are still coming: a busy application's answer then no longer holds
// up the words once they are there.
struct FocusLook {
    Channel<FocusField> answer{1};
    FinishClock::time_point asked = FinishClock::now();
};

std::shared_ptr<FocusLook> look_at_focus(FinishPipeline& pipeline) {
    auto look = std::make_shared<FocusLook>();
    boost::asio::post(finish_runtime().blocking_pool(), [look, ask = pipeline.finish_ports().focused_field] {
        try {
            look->answer.try_send(ask());
        } catch (...) {
            log_line("dictation", "the look at the focused field failed");
        }
        look->answer.close();
    });
    return look;
}

// The look begun at the release when it answered and is recent (the person has had no time to
// turn to another field since); otherwise the field is looked at now.
Task<FocusField> focused_field(FinishPipeline& pipeline, std::shared_ptr<FocusLook> look) {
    if (look) {
        auto receive = look->answer.receive();
        auto answer = co_await std::move(receive);
        if (answer && FinishClock::now() - look->asked <= pipeline.finish_timings().focus_look_age) co_return *answer;
    }
    co_return pipeline.finish_ports().focused_field();
}

// --- delivery (step E) ----------------------------------------------------------------------

// What the delivery knows so far; the deadline reads it when it drops the delivery.

// The typing never answered (the job was lost, or the deadline came): the words go on the
// clipboard so the "copied" row tells the truth; when even that fails, the person is told plainly
// that nothing was delivered.
NoticeKind copy_instead(FinishPipeline& pipeline, const Hold& hold, const Delivery& state) {
    if (state.text) {
        auto copied = pipeline.finish_ports().copy_words(*state.text);
        if (copied) {
            const std::string code = notice_code(NoticeKind::TypingFailed);
            pipeline.offer_paste_chip(code, hold.target);
            emit_dictation_phase("copied", state.words, code);
            return NoticeKind::TypingFailed;
        }
        log_line("dictation", "the words could not be copied either: " + copied.error());
    }
    return NoticeKind::server("not_delivered", 0);
}

Task<void> fly_words(FinishPipeline& pipeline, const std::string& text) {
    const auto& s = pipeline.finish_surfaces();
    // The words shown at the caret already: no flight, and no need to ask whether the layer draws
    // (on X11 a question to the server, which is busy drawing those words).
    if (pipeline.flags().ghost_shown.load() || !s.send_fx || !s.fx_enabled || !s.fx_enabled()) co_return;
    std::optional<ScreenPoint> to = s.caret_anchor ? s.caret_anchor() : std::nullopt;
    if (!to) {
        if (auto pointer = pointer_position(pipeline.facilities())) to = ScreenPoint{double(pointer->x), double(pointer->y)};
    }
    std::optional<ScreenPoint> from = s.flight_origin ? s.flight_origin() : std::nullopt;
    if (!to || !from) co_return;
    s.send_fx(Json{{"type", "fly"},
                   {"text", first_chars(text, 48)},
                   {"from", Json::array({from->x, from->y})},
                   {"to", Json::array({to->x, to->y})}});
    co_await sleep_for(pipeline.finish_timings().flight_pause);
}

void dismiss_ghost(FinishPipeline& pipeline) {
    if (const auto& s = pipeline.finish_surfaces(); s.dismiss_ghost) s.dismiss_ghost();
}

Task<FinishOutcome> deliver_hold(FinishPipeline& pipeline, const Hold& hold, std::optional<std::string> live_words,
                                 FinishClock::time_point released, std::shared_ptr<Delivery> state,
                                 std::shared_ptr<FocusLook> focus) {
    auto d = pipeline.finish_ports();
    auto trimmed = trim_to_speech(hold.clip);
    std::vector<std::int16_t> clip(trimmed.begin(), trimmed.end());
    const std::uint64_t clip_ms = clip.size() * 1000 / 16000;
    state->clip_ms = clip_ms;

    std::string text;
    std::string model;
    const bool live_road = live_words && !tidy_text(*live_words).empty();
    if (live_road) {
        text = std::move(*live_words);
        model = (hold.live ? hold.live->model_name() : std::string()) + " (live)";
    } else {
        if (clip_ms < 250) co_return NoticeKind(NoticeKind::NothingHeard);
        auto watch = watch_upload(pipeline, hold, std::move(clip), clip_ms, state);
        auto uploaded = co_await std::move(watch);
        if (!uploaded) co_return uploaded.error();
        text = std::move(uploaded->text);
        model = std::move(uploaded->model);
    }
    log_line("dictation", "model " + model + ", " + std::to_string(ms_since(released)) + " ms after release, " +
                              std::to_string(clip_ms) + " ms of speech");
    text = tidy_text(text);
    if (text.empty()) co_return NoticeKind(NoticeKind::NothingHeard);
    state->words = count_words(text);
    auto& f = pipeline.flags();
    f.last_word_count = state->words;
    pipeline.start_times().clear();
    state->text = text;
    // Kept before anything is typed: whatever the delivery meets next (a password field, a
    // cancel, an application too busy to answer, the deadline), the words stay in reach.
    keep_in_history(pipeline, text);

    // An answer that came back while a newer hold runs is not typed into what the person does now.
    if (!live_road && f.hold_number.load() != hold.number) co_return HeldBack{};

    if (f.cancel_requested.exchange(false)) co_return NoticeKind(NoticeKind::Cancelled);
    // The microphone went away while the keys were held, and they still are: words typed or pasted
    // now would land with them down, and a copy would replace the person's clipboard. The words
    // are kept for paste-last instead, as a stopped hold's are.
    if (hold.mic_lost) co_return NoticeKind(NoticeKind::MicLost);

    const auto words_at = FinishClock::now();
    auto flight = fly_words(pipeline, text);
    co_await std::move(flight);
    const auto flown_at = FinishClock::now();
    auto look = focused_field(pipeline, std::move(focus));
    const FocusField field = co_await std::move(look);
    const auto checked_at = FinishClock::now();
    // A field whose application did not answer is asked again by the typing job, off this thread;
    // the words at the caret stay until it says.
    if (field == FocusField::Other) dismiss_ghost(pipeline);
    // The program's own share ends here; the rest, until "typed", is the desktop's and the
    // application's (focus checks, keystrokes, the application reading them). Where the share went:
    // the words' arrival, their flight to the caret, the look at the focused field.
    auto span = [](FinishClock::time_point from, FinishClock::time_point to) {
        return std::to_string(std::chrono::duration_cast<milliseconds>(to - from).count());
    };
    log_line("dictation", "the words go to the typing " + std::to_string(ms_since(released)) +
                              " ms after release (the words at " + span(released, words_at) + " ms, flight " +
                              span(words_at, flown_at) + " ms, focus check " + span(flown_at, checked_at) + " ms)");
    auto job = typing_job(pipeline, hold.target, text, field);
    auto answer = co_await std::move(job);
    if (!answer) co_return copy_instead(pipeline, hold, *state);
    if (*answer || answer->error().kind != NoticeKind::SecureField) dismiss_ghost(pipeline);
    if (*answer) {
        emit_dictation_phase("typed", state->words);
        co_return Typed{**answer};
    }
    const NoticeKind kind = answer->error();
    if (kind.kind == NoticeKind::SecureField) {
        emit_dictation_phase("shown", state->words, notice_code(kind));
        co_return kind;
    }
    pipeline.offer_paste_chip(notice_code(kind), hold.target);
    // Taken back from the clipboard, the words were not copied: the outcome says so as an error.
    if (kind.kind != NoticeKind::ClipboardTaken) emit_dictation_phase("copied", state->words, notice_code(kind));
    co_return kind;
}

// The delivery under its deadline: when the time runs out the delivery is dropped wherever it
// stands (an upload is abandoned; a typing job already running goes on, its answer ignored).
Task<FinishOutcome> deliver_within_deadline(FinishPipeline& pipeline, const Hold& hold,
                                            std::optional<std::string> live_words, FinishClock::time_point released,
                                            std::shared_ptr<Delivery> state, std::shared_ptr<FocusLook> focus) {
    const auto deadline = pipeline.finish_timings().delivery_deadline;
    auto delivery = race(boxed(deliver_hold(pipeline, hold, std::move(live_words), released, state, std::move(focus))),
                         sleep_for(deadline));
    auto raced = co_await std::move(delivery);
    if (raced.index() == 0) co_return std::get<0>(std::move(raced)).value;
    log_line("dictation", "delivery gave up after " + std::to_string(deadline.count() / 1000) + " s");
    if (!state->text && state->not_kept) co_return not_kept(pipeline, hold, *state->not_kept);
    co_return copy_instead(pipeline, hold, *state);
}

// --- the outcome (step H) -----------------------------------------------------------------

void count_words_everywhere(FinishPipeline& pipeline, std::uint64_t n) {
    if (auto view = pipeline.stats().count_dictation_on(n, today_local_date(), now_ms()))
        emit_event(stats_changed_event, stats_view_json(*view));
    pipeline.add_account_words(n);
}

void report_outcome(FinishPipeline& pipeline, const Hold& hold, const FinishOutcome& outcome, std::uint64_t held_ms,
                    FinishClock::time_point released, std::uint64_t clip_ms) {
    auto& f = pipeline.flags();
    const bool latest = f.hold_number.load() == hold.number;
    if (latest) f.words_pending = false;
    if (pipeline.offline().count_saved_clips() > 0) connection_wakeup().wake();
    const std::uint64_t after = ms_since(released);

    if (auto* typed = std::get_if<Typed>(&outcome)) {
        log_line("dictation", "typed " + std::to_string(typed->chars) + " characters, " + std::to_string(after) +
                                  " ms after release");
        pipeline.analytics().track_event("dictation.finished", Json{{"durationMs", clip_ms}, {"chars", typed->chars}, {"latencyMs", after}});
        const std::uint64_t n = f.last_word_count.load();
        if (n > 0) count_words_everywhere(pipeline, n);
        send_pill_state(Json{{"state", "done"}, {"how", "typed"}, {"words", n}});
        return;
    }
    if (std::holds_alternative<HeldBack>(outcome)) {
        log_line("dictation", "the earlier hold's words came back during a newer hold: kept, not typed (" +
                                  std::to_string(held_ms) + " ms held)");
        return;
    }
    const NoticeKind kind = std::get<NoticeKind>(outcome);
    const std::string code = notice_code(kind);
    switch (kind.kind) {
        case NoticeKind::NothingHeard:
            log_line("dictation", "quiet hold (" + std::to_string(held_ms) + " ms, nothing came back): ignored");
            emit_dictation_phase("cancelled");
            send_pill_state(Json{{"state", "cancel"}, {"kind", "quiet"}});
            return;
        case NoticeKind::Cancelled:
            pipeline.analytics().track_event("dictation.failed",
                                             Json{{"reason", code}, {"durationMs", held_ms}, {"stage", "writing"}});
            if (latest) pipeline.refresh_resting_pill();
            return;
        case NoticeKind::SavedSlow:
        case NoticeKind::SavedRefused:
        case NoticeKind::SavedWaiting:
            if (!latest) {
                log_line("dictation", "the earlier hold's words are kept and follow (" + std::to_string(held_ms) +
                                          " ms held)");
                return;
            }
            break;
        default:
            break;
    }
    log_line("dictation", "failed: " + log_peer(code));  // a refusal's code is the service's
    // Words copied or shown have said their phase already; words kept to be sent later are no failure.
    if (notice_is_failure(kind)) emit_dictation_phase("error", std::nullopt, code);
    pipeline.analytics().track_event("dictation.failed", Json{{"reason", code}, {"durationMs", held_ms}, {"latencyMs", after}});
    pipeline.notices().show_notice(kind, hold.number);
}

// The polish decision of the live road.
Task<std::string> polish_decision(FinishPipeline& pipeline, std::string words, FinishClock::time_point released,
                                  LiveSessionPtr live) {
    const Prefs prefs = prefs_snapshot();
    bool coming = false;
    bool names = false;
    {
        std::lock_guard guard(live->words_lock);
        coming = live->words.polish_coming;
        names = live->words.names;
    }
    if (prefs.polish && coming) {
        if (const auto& s = pipeline.finish_surfaces(); s.show_ghost_awaiting) s.show_ghost_awaiting();
        emit_dictation_phase("polishing");
        send_pill_state(Json{{"state", "typing"}, {"polishing", true}});
    }
    const bool early = polish_began_early(*live);
    const auto& timings = pipeline.finish_timings();
    const milliseconds bound = early ? timings.polish_bound_early : timings.polish_bound;
    PolishAnswer answer;
    if (prefs.polish || names) {
        auto polish_words = prefs.polish ? std::move(words) : live_words_now(*live);
        auto wait = await_polish(std::move(polish_words), bound, live, timings.polish_poll);
        answer = co_await std::move(wait);
    } else {
        answer = PolishAnswer{live_words_now(*live), "off"};
    }
    log_line("dictation", "polish before typing: " + answer.label + ", " + std::to_string(ms_since(released)) +
                              " ms after release (waited up to " + std::to_string(bound.count()) + " ms: " +
                              (early ? "begun at the last pause" : "begun at release") + ")");
    co_return std::move(answer.text);
}

void end_live(const LiveSessionPtr& live) {
    if (!live) return;
    live->hold_ended = true;
    live->failed = true;
}

}  // namespace

// --- configuration ------------------------------------------------------------------------

Runtime& finish_runtime() {
    // Made on first use and kept for the life of the process: a finish may still run at exit.
    static Runtime* runtime = new Runtime(2, 2);
    return *runtime;
}

// --- the live road ------------------------------------------------------------------------

std::string unusable_reason(const LiveSession* session) {
    if (!session) return "no live session";
    auto error = const_cast<LiveSession*>(session)->error_text();
    return error.empty() ? "the live socket never opened" : "the stream broke: " + error;
}

LiveWait live_wait_answer(bool failed, const std::string& error, const std::string& text, bool done, bool ready,
                          std::uint64_t ms_after_release) {
    if (failed) return std::unexpected("the stream broke: " + error);
    if (text.empty()) return std::unexpected(std::string("no words came live"));
    if (done) return text;
    if (ready) {
        log_line("dictation", "live words not final " + std::to_string(ms_after_release) +
                                  " ms after release: typing them as they stand");
        return text;
    }
    return std::unexpected("the model was not ready " + std::to_string(ms_after_release) + " ms after release");
}

Task<LiveWait> await_live_words(FinishClock::time_point released, LiveSessionPtr session, FinishTimings timings) {
    session->end_hold();
    const milliseconds bound = session->ready.load() ? timings.live_bound_ready : timings.live_bound_unready;
    while (!session->closed.load() && !session->failed.load()) {
        bool done = false;
        {
            std::lock_guard guard(session->words_lock);
            done = session->words.done;
        }
        if (done || FinishClock::now() - released >= bound) break;
        co_await sleep_for(timings.live_poll);
    }
    std::string text;
    bool done = false;
    {
        std::lock_guard guard(session->words_lock);
        text = compose_live_text(session->words);
        done = session->words.done;
    }
    co_return live_wait_answer(session->failed.load(), session->error_text(), text, done, session->ready.load(),
                               ms_since(released));
}

std::optional<PolishAnswer> polish_answer(bool polish_done, const std::string& polished, const std::string& words) {
    if (!polish_done) return std::nullopt;
    if (!tidy_text(polished).empty() && polished != words) return PolishAnswer{polished, "changed"};
    return PolishAnswer{words, "nothing to change"};
}

Task<PolishAnswer> await_polish(std::string words, milliseconds bound, LiveSessionPtr session, milliseconds poll) {
    {
        std::lock_guard guard(session->words_lock);
        if (!session->words.polish_coming) co_return PolishAnswer{std::move(words), "not asked"};
    }
    const auto started = FinishClock::now();
    for (;;) {
        std::optional<PolishAnswer> answer;
        {
            std::lock_guard guard(session->words_lock);
            answer = polish_answer(session->words.polish_done, compose_live_text(session->words), words);
        }
        if (answer) co_return std::move(*answer);
        if (FinishClock::now() - started >= bound || session->closed.load())
            co_return PolishAnswer{std::move(words), "not in time"};
        co_await sleep_for(poll);
    }
}

bool polish_began_early(LiveSession& session) {
    std::lock_guard guard(session.words_lock);
    return session.words.polish_early;
}

std::string live_words_now(LiveSession& session) {
    std::lock_guard guard(session.words_lock);
    return tidy_text(join_words(session.words.committed, session.words.text));
}

UploadWatchStep upload_watch_step(milliseconds waited, bool still_latest, bool note_sent, const FinishTimings& timings) {
    if (!still_latest || waited >= timings.give_up_after) return UploadWatchStep::GiveUp;
    if (waited >= timings.note_after && !note_sent) return UploadWatchStep::Note;
    return UploadWatchStep::Wait;
}

// --- the task -----------------------------------------------------------------------------

Task<void> finish_hold(std::shared_ptr<FinishPipeline> pipeline, Hold hold, std::uint64_t held_ms, bool typing_shown) {
    const auto released = FinishClock::now();
    const auto timings = pipeline->finish_timings();
    LiveSessionPtr live = hold.live;
    const bool usable = live && live->connected.load() && !live->failed.load();

    std::optional<std::string> live_words;
    FinishOutcome outcome = NoticeKind(NoticeKind::NothingHeard);
    auto state = std::make_shared<Delivery>();
    if (!typing_shown) {
        end_live(live);
        hold.stop.send();
    } else {
        auto focus = look_at_focus(*pipeline);
        if (usable) {
            co_await sleep_for(timings.release_pause);
            auto live_wait = await_live_words(released, live, timings);
            auto waited = co_await std::move(live_wait);
            hold.stop.send();
            if (!waited) {
                log_line("dictation", "path upload because " + log_peer(waited.error()) + " (" + log_stamp() + ")");
            } else {
                log_line("dictation", "path live (" + std::to_string(live->reconnects.load()) + " reconnects, " +
                                          log_stamp() + ")");
                auto polish = polish_decision(*pipeline, std::move(*waited), released, live);
                live_words = co_await std::move(polish);
            }
        } else {
            log_line("dictation", "path upload because " + log_peer(unusable_reason(live.get())) + " (" + log_stamp() + ")");
            end_live(live);
            co_await sleep_for(timings.unusable_pause);
            hold.stop.send();
        }
        // What the microphone gave after the release, added to what the release resampled.
        extend_clip_16k(*hold.buffer, hold.clip);
        auto delivery = deliver_within_deadline(*pipeline, hold, std::move(live_words), released, state, std::move(focus));
        outcome = co_await std::move(delivery);
    }

    if (std::holds_alternative<HeldBack>(outcome)) pipeline->offer_paste_chip("newer_hold", hold.target);
    report_outcome(*pipeline, hold, outcome, held_ms, released, state->clip_ms);
}

void spawn_finish(std::shared_ptr<FinishPipeline> pipeline, Hold hold, bool typing_shown, std::uint64_t held_ms) {
    finish_runtime().spawn(finish_hold(std::move(pipeline), std::move(hold), held_ms, typing_shown));
}

// --- the finish's surfaces and paste chip ----------------------------------------------------

FinishPipeline::FinishPipeline(Made, FinishParts parts) : parts_(std::move(parts)) {}

namespace {

// A surface that is not there yet is said once, not at every hold.
void missing_once(std::atomic<bool>& said, const char* what) {
    if (!said.exchange(true)) log_line("dictation", std::string(what) + " is not joined yet");
}

}  // namespace

std::vector<std::string> FinishPipeline::missing_finish_surfaces() const {
    const FinishSurfacePorts& s = parts_.surfaces;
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

void FinishPipeline::refresh_resting_pill() {
    if (parts_.surfaces.refresh_resting_pill)
        parts_.surfaces.refresh_resting_pill();
    else
        missing_once(said_resting_, "the resting pill");
}

void FinishPipeline::add_account_words(std::uint64_t words) {
    if (parts_.surfaces.add_account_words)
        parts_.surfaces.add_account_words(words);
    else
        missing_once(said_account_, "the account view's word count");
}

void FinishPipeline::offer_paste_chip(const std::string& reason, std::optional<TargetWindow> target) {
    {
        std::lock_guard guard(kept_lock_);
        kept_.target = target;
        kept_.at = target ? std::optional(FinishClock::now()) : std::nullopt;
    }
    log_line("dictation", "not typed (" + reason + "): the chip offers Paste");
    std::string chord;
    if (auto engine = parts_.hotkeys->service()) chord = engine->paste_last_chord_text();
    Json pointer = nullptr;
    if (auto at = pointer_position(parts_.facilities)) pointer = Json{{"x", at->x}, {"y", at->y}};
    emit_event("dictation:not-typed", Json{{"reason", reason}, {"chord", chord}, {"pointer", pointer}});
}

KeptTarget FinishPipeline::take_kept_target() {
    std::lock_guard guard(kept_lock_);
    return std::exchange(kept_, KeptTarget{});
}

std::optional<TargetWindow> usable_kept_target(const KeptTarget& kept, FinishClock::time_point now, milliseconds age) {
    if (!kept.at || now - *kept.at >= age) return std::nullopt;
    return kept.target;
}

}  // namespace vexo
