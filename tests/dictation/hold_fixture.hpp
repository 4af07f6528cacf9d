#pragma once
// A hold on a scripted microphone and a fake clock: the capture thread reports what the test
// scripted, live sessions open against an in-process speech socket, the pill and analytics go to
// their recording stand-ins, and the finish hand-off is caught.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/analytics.hpp"
#include "devservice/speech_socket.hpp"
#include "dictation/dictation.hpp"
#include "dictation/hold.hpp"
#include "dictation/live_session.hpp"
#include "dictation/offline.hpp"
#include "dictation/ports.hpp"
#include "support/live_ports.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace vexo::testing {

using namespace std::chrono_literals;

// What the scripted microphone does for the next hold.
struct MicPlan {
    enum class Report { Opened, Error, Never } report = Report::Opened;
    std::string error;
    std::vector<float> samples;  // in the buffer before the report
    std::uint32_t rate = 16000;
    std::shared_future<void> gate;  // when valid, the report waits for it
    bool ended = false;             // the stream ended for good after the samples (unplugged)

    static MicPlan with(std::vector<float> samples) {
        MicPlan p;
        p.samples = std::move(samples);
        return p;
    }
    static MicPlan failing(std::string error) {
        MicPlan p;
        p.report = Report::Error;
        p.error = std::move(error);
        return p;
    }
    static MicPlan never() {
        MicPlan p;
        p.report = Report::Never;
        return p;
    }
};

class FakeHoldClock {
public:
    std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::milliseconds(ms_.load()); }
    std::uint64_t ms() const { return std::uint64_t(ms_.load()); }
    void advance(std::chrono::milliseconds by) { ms_ += by.count(); }

private:
    std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> ms_{0};
};

struct Finished {
    bool typing_shown = false;
    std::uint64_t held_ms = 0;
    Hold hold;
};

class HoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(speech.start().has_value());
        // No words from the service: a partial text would race with the states the tests read.
        devservice::SpeechScript quiet;
        quiet.words = {};
        quiet.interim = false;
        speech.set_scripts({quiet});
        install_pill_seam(recording_pill().seam());
        recording_pill().clear();
        recording_pill().set_page_ready(false);
        online = true;
        use_ports(deps());
    }

    void TearDown() override {
        stop_dictation(true);
        {
            std::lock_guard guard(lock_);
            for (auto& f : finished_) f.hold.stop.send();
            finished_.clear();
        }
        dictation.reset();
        // Threads a pipeline left behind (a notice's dismiss timer, a note's hide) hold their own
        // share and may still show a state: the next test's pill must not see it.
        EXPECT_TRUE(testsupport::eventually([this] {
            for (auto& made : made_)
                if (!made.expired()) return false;
            return true;
        }));
        live.reset();
        speech.stop();
    }

    HoldPorts deps() {
        HoldPorts d;
        d.api_origin = speech.origin();
        d.foreground = [] { return std::optional<TargetWindow>(TargetWindow{0x1234, 77}); };
        d.clock_ms = [this] { return clock.ms(); };
        d.now = [this] { return clock.now(); };
        d.mic_wait = 3s;
        d.first_sound_wait = 0ms;
        d.toggle_delay = 0ms;
        // The capture thread may start late, after its hold gave up waiting and even after the
        // test ended: it reaches the plan through its own share, never through the fixture.
        d.run_capture = [mic = mic_](std::shared_ptr<CaptureBuffer> buffer, CaptureStopReceiver stop,
                                     CaptureReportSender report) {
            MicPlan p;
            {
                std::lock_guard guard(mic->lock);
                p = mic->plan;
            }
            if (p.gate.valid()) p.gate.wait();
            if (p.report == MicPlan::Report::Never) return stop.wait();
            if (p.report == MicPlan::Report::Error) return report.send(fail(p.error));
            buffer->rate = p.rate;
            if (!p.samples.empty()) on_samples(*buffer, 1, p.samples);
            buffer->ended = p.ended;
            report.send({});
            stop.wait();
        };
        d.finish = [this](Hold hold, bool typing_shown, std::uint64_t held_ms) {
            std::lock_guard guard(lock_);
            finished_.push_back(Finished{typing_shown, held_ms, std::move(hold)});
            changed_.notify_all();
        };
        d.watch = [this](std::uint64_t number, std::shared_ptr<CaptureBuffer>) {
            std::lock_guard guard(lock_);
            watched.push_back(number);
        };
        return d;
    }

    // A new pipeline over `ports`: an idle session, cleared flags and start times; the live sessions
    // stay the test's.
    void use_ports(HoldPorts ports) {
        DictationPorts made;
        made.hold = std::move(ports);
        made.live = live;
        dictation = Dictation::create(std::move(made), fresh_flags());
        made_.insert(made_.end(), {dictation->hold, dictation->finish, dictation->notices});
    }
    // The flags each new pipeline writes; a fixture whose surfaces read the program's set shares it.
    virtual std::shared_ptr<DictationFlags> fresh_flags() { return std::make_shared<DictationFlags>(); }
    DictationFlags& flags() { return *dictation->flags; }
    void start_dictation(bool on) {
        dictation->hold->start_dictation(on ? hotkeys::KeyChange::Pressed : hotkeys::KeyChange::Released);
    }
    void stop_dictation(bool cancel) { dictation->hold->stop_dictation(cancel ? hotkeys::StopHow::Cancel : hotkeys::StopHow::Keep); }
    bool dictation_busy() { return dictation->hold->dictation_busy(); }

    // The ports with a notice row's dismiss timer stepping every millisecond.
    HoldPorts fast_notices() {
        auto d = deps();
        d.notice_step = 1ms;
        return d;
    }

    void set_mic(MicPlan p) {
        std::lock_guard guard(mic_->lock);
        mic_->plan = std::move(p);
    }

    // A hold of `held` on the fake clock over the scripted samples.
    void hold_for(std::chrono::milliseconds held, bool cancel = false) {
        start_dictation(true);
        clock.advance(held);
        stop_dictation(cancel);
    }

    std::vector<Finished*> finished() {
        std::lock_guard guard(lock_);
        std::vector<Finished*> out;
        for (auto& f : finished_) out.push_back(&f);
        return out;
    }

    bool wait_finished(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return finished_.size() >= n; });
    }

    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (auto& e : tracked()) out.push_back(e["event"].get<std::string>());
        return out;
    }
    // The pipeline's analytics queue, and emptying it.
    std::vector<analytics::AnalyticsEvent> tracked() { return dictation->records.analytics->queued_analytics(); }
    void forget_tracked() {
        while (!dictation->records.analytics->take_analytics_batch().empty()) {
        }
    }

    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (auto& e : recording_pill().events("dictation://state")) out.push_back(e["phase"].get<std::string>());
        return out;
    }

    std::vector<std::string> pill_states() {
        std::vector<std::string> out;
        for (auto& s : recording_pill().states()) out.push_back(s.dump());
        return out;
    }

    testsupport::LogCapture log;
    devservice::SpeechSocketServer speech;
    std::shared_ptr<LiveSessions> live = LiveSessions::create(testsupport::live_ports_without_language("tok-hold"));
    std::shared_ptr<Dictation> dictation;
    // The parts of every pipeline this test made that threads keep, to wait for the threads each
    // left behind.
    std::vector<std::weak_ptr<void>> made_;
    FakeHoldClock clock;
    std::vector<std::uint64_t> watched;

private:
    struct Mic {
        std::mutex lock;
        MicPlan plan;
    };
    std::shared_ptr<Mic> mic_ = std::make_shared<Mic>();
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Finished> finished_;
};

}  // namespace vexo::testing
