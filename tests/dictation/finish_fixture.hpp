#pragma once
// The finish of a hold on a simulated desktop: a Hold built by the test (a capture buffer with a
// spoken-like clip, a stop channel, an optional live session), the delivery into a Desk, a fake
// upload the test scripts, the history and the offline queue kept in memory, short waits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "account/analytics.hpp"
#include "account/dictation_history.hpp"
#include "account/stats.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "desk_fixture.hpp"
#include "dictation/finish.hpp"
#include "dictation/dictation.hpp"
#include "dictation/notices.hpp"
#include "dictation/offline.hpp"
#include "dictation/paste_last.hpp"
#include "dictation/ports.hpp"
#include "platform/sim/sim_audio.hpp"
#include "shared/prefs.hpp"
#include "support/session_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vexo::testing {

using namespace std::chrono_literals;

// An upload that answers what the test scripted; with `gate` set it waits to be let go, and
// without an answer it never answers (until it is abandoned).
struct ScriptedFinishUpload {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> wavs;
    std::optional<UploadOutcome> answer = UploadOutcome(UploadText{"Uploaded words.", "up-model"});
    std::shared_ptr<WakeUp> gate;

    void wait_calls(std::size_t n) {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return wavs.size() >= n; })) << "no upload came";
    }
    std::size_t calls() {
        std::lock_guard guard(lock);
        return wavs.size();
    }
};

inline Task<UploadOutcome> fake_upload(std::shared_ptr<ScriptedFinishUpload> fake, std::vector<std::uint8_t> wav) {
    std::optional<UploadOutcome> answer;
    std::shared_ptr<WakeUp> gate;
    {
        std::lock_guard guard(fake->lock);
        fake->wavs.push_back(std::move(wav));
        answer = fake->answer;
        gate = fake->gate;
        fake->changed.notify_all();
    }
    if (gate) co_await gate->wait();
    if (!answer) co_await sleep_for(std::chrono::hours(1));
    co_return answer.value_or(NoticeKind(NoticeKind::Offline));
}

// A hold whose clip is `pattern` (seconds of voice and quiet in turns) at 16 kHz.
inline Hold make_hold(DictationFlags& flags, const std::vector<double>& pattern, LiveSessionPtr live = nullptr,
                      std::optional<TargetWindow> target = std::nullopt) {
    auto [stop, receiver] = capture_stop_channel();
    (void)receiver;
    Hold hold{target, std::move(stop), {}, nullptr, 0, nullptr};
    hold.started_at = std::chrono::steady_clock::now();
    hold.buffer = std::make_shared<CaptureBuffer>();
    hold.buffer->rate = 16000;
    if (!pattern.empty()) hold.buffer->samples.append(platform::sim::generate_speech_like(16000, pattern));
    hold.number = ++flags.hold_number;
    hold.live = std::move(live);
    return hold;
}

// A live session as the socket leaves it: connected, ready or not, with these words.
inline LiveSessionPtr live_session(bool connected, bool ready, std::string text, bool done) {
    auto live = std::make_shared<LiveSession>(kDesktopDictation);
    live->connected = connected;
    live->ready = ready;
    std::lock_guard guard(live->words_lock);
    live->words.text = std::move(text);
    live->words.done = done;
    return live;
}

// The dictation history the finish writes, in memory.
class KeptHistory {
public:
    void keep(std::string text) {
        std::lock_guard guard(lock_);
        texts_.push_back(std::move(text));
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard guard(lock_);
        texts_.clear();
    }
    std::vector<std::string> all() {
        std::lock_guard guard(lock_);
        return texts_;
    }
    std::optional<std::string> newest() {
        std::lock_guard guard(lock_);
        if (texts_.empty()) return std::nullopt;
        return texts_.back();
    }
    // Every write fails with this error from now on (none: writes work again).
    void refuse(std::optional<std::string> error) {
        std::lock_guard guard(lock_);
        refusal_ = std::move(error);
    }
    std::optional<std::string> refusal() {
        std::lock_guard guard(lock_);
        return refusal_;
    }
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, 5s, [&] { return texts_.size() >= n; });
        return texts_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
    std::optional<std::string> refusal_;
};

class FinishTest : public testsupport::SessionTest {
protected:
    FinishTest() {
        FinishTimings& t = pipeline_ports.finish_timings;
        t.release_pause = 1ms;
        t.live_bound_ready = 300ms;
        t.live_bound_unready = 60ms;
        t.live_poll = 1ms;
        t.unusable_pause = 1ms;
        t.polish_bound = 200ms;
        t.polish_bound_early = 80ms;
        t.polish_poll = 1ms;
        t.watch_tick = 2ms;
        t.flight_pause = 1ms;
        t.front_pause = 1ms;
        // The look at the focus taken at the release stands however slowly a loaded machine runs
        // the finish; a test that wants it looked at again says so.
        t.focus_look_age = 60s;

        FinishPorts& d = pipeline_ports.finish;
        d.deliver = [this](std::optional<TargetWindow> target, std::string_view text, FocusField field,
                           UnheldWords unheld) { return desk.delivery->deliver_text(target, text, field, unheld); };
        d.focused_field = [this] { return desk.delivery->focused_field(); };
        d.copy_words = [this](std::string_view text) { return desk.priv->copy_words(text); };
        d.take_secure_field_words = [this] { return desk.delivery->take_secure_field_words(); };
        d.upload = [fake = upload](std::vector<std::uint8_t> wav, std::string, std::string, std::uint64_t) {
            return fake_upload(fake, std::move(wav));
        };
        d.api_origin = [] { return std::string("http://127.0.0.1:9"); };
        pipeline_ports.offline.keep_clip = [this](const std::vector<std::uint8_t>& wav, std::uint64_t, std::optional<TargetWindow>) {
            std::lock_guard guard(kept_lock);
            if (!saving_works) return Result<Pending>(fail(saving_error));
            saved.push_back(wav);
            Pending record;
            record.id = pending_id(now_ms(), static_cast<std::uint32_t>(saved.size()));
            record.at_ms = now_ms();
            return Result<Pending>(record);
        };
        // The finish writes history on the blocking pool without awaiting it: a write may land
        // after this fixture is gone, so the history it writes into is shared with the job.
        d.record_to_history = [h = history](std::string_view text) -> Result<void> {
            if (auto refusal = h->refusal()) return fail(*refusal);
            h->keep(std::string(text));
            return {};
        };
        d.newest_history_text = [h = history] { return h->newest(); };
        d.desktop = &desk.desk;
        remake_pipeline();

        recording_pill().clear();
        online = true;
    }

    // A new pipeline over the ports as they now stand: fresh flags and an empty chip slot.
    void remake_pipeline() { dictation = Dictation::create(pipeline_ports); }
    void change_ports(const std::function<void(FinishPorts&)>& edit) {
        edit(pipeline_ports.finish);
        remake_pipeline();
    }

    DictationFlags& flags() { return *dictation->flags; }
    // A hold of this pipeline (the next hold number).
    Hold make_hold(const std::vector<double>& pattern, LiveSessionPtr live = nullptr,
                   std::optional<TargetWindow> target = std::nullopt) {
        return testing::make_hold(flags(), pattern, std::move(live), target);
    }

    void change_timings(const std::function<void(FinishTimings&)>& edit) {
        edit(pipeline_ports.finish_timings);
        remake_pipeline();
    }

    // Runs the finish of the hold to its end, as stop_dictation hands it over.
    void finish(Hold hold, bool typing_shown = true, std::uint64_t held_ms = 1500) {
        flags().words_pending = true;
        within_deadline(
            20, [&] { finish_runtime().block_on(finish_hold(dictation->finish, std::move(hold), held_ms, typing_shown)); });
        desk.desk.wait_reads();  // an application reads a paste on its own thread
    }
    std::future<void> finish_async(Hold hold) {
        flags().words_pending = true;
        return std::async(std::launch::async, [d = dictation->finish, h = std::move(hold)]() mutable {
            finish_runtime().block_on(finish_hold(d, std::move(h), 1500, true));
        });
    }

    std::vector<std::string> kept_history() { return history->all(); }
    // History writes are not awaited by the finish: wait for the n-th.
    std::vector<std::string> wait_history(std::size_t n) { return history->wait_for(n); }

    std::vector<Json> events(const std::string& name) { return recording_pill().events(name); }
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (auto& p : events("dictation://state")) out.push_back(p["phase"].get<std::string>());
        return out;
    }
    // The pipeline's analytics queue as (event name, event) pairs.
    std::vector<std::pair<std::string, Json>> tracked() {
        std::vector<std::pair<std::string, Json>> out;
        for (auto& e : dictation->records.analytics->queued_analytics()) out.emplace_back(e["event"].get<std::string>(), e);
        return out;
    }
    // Empties the pipeline's analytics queue.
    void forget_tracked() {
        while (!dictation->records.analytics->take_analytics_batch().empty()) {
        }
    }
    std::vector<Json> pill_states() { return recording_pill().states(); }
    std::optional<Json> last_pill_state() {
        auto states = pill_states();
        if (states.empty()) return std::nullopt;
        return states.back();
    }
    std::size_t count_states(const Json& like) {
        std::size_t n = 0;
        for (auto& s : pill_states()) {
            bool match = true;
            for (auto& [k, v] : like.items()) match = match && s.contains(k) && s[k] == v;
            n += match ? 1 : 0;
        }
        return n;
    }

    Desk desk;
    DictationPorts pipeline_ports;
    std::shared_ptr<Dictation> dictation;
    std::shared_ptr<ScriptedFinishUpload> upload = std::make_shared<ScriptedFinishUpload>();
    std::mutex kept_lock;
    std::shared_ptr<KeptHistory> history = std::make_shared<KeptHistory>();
    std::vector<std::vector<std::uint8_t>> saved;
    bool saving_works = true;
    std::string saving_error = "the offline store cannot be opened";  // when saving does not work
};

}  // namespace vexo::testing
