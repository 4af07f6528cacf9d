// The offline queue's side that meets the service: the online switch, the queued word settings,
// the health probe and the connection watcher on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "account/session_tokens.hpp"
#include "account/word_settings.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "dictation/dictation.hpp"
#include "dictation/offline.hpp"
#include "offline_support.hpp"
#include "shared/network_watcher.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/tokens.hpp"

using namespace vexo;
using namespace vexo::testing;
using devservice::Answer;
namespace fs = std::filesystem;

namespace {

class QueueService : public testsupport::AuthServiceTest {
protected:
    void SetUp() override {
        AuthServiceTest::SetUp();
        recording_pill().clear();
        queue = OfflineQueue::create(ports());
    }
    void TearDown() override {
        online = true;
        sign_in_wanted = false;
        flags().recording = false;
        AuthServiceTest::TearDown();
    }
    QueuePorts ports() {
        QueuePorts p;
        p.upload = [this](std::vector<std::uint8_t> wav, std::string origin, std::string feature, std::uint64_t ms) {
            settings_sent_before_upload.push_back(service.requests_to("PUT", "/api/v1/dictation/settings").size());
            return upload.port()(std::move(wav), std::move(origin), std::move(feature), ms);
        };
        p.store = [this] { return std::optional<PendingStore>(store); };
        p.copy = [](std::string_view) -> Result<void> { return {}; };
        p.api_origin = [this] { return origin(); };
        p.start_sign_in = [this] { ++sign_ins; };
        p.flags = dictation->flags;
        p.notices = dictation->notices;
        p.history = dictation->records.history;
        return p;
    }
    std::ptrdiff_t count_logged(std::string_view line) const {
        auto lines = log_lines();
        return std::count(lines.begin(), lines.end(), line);
    }

    DictationFlags& flags() { return *dictation->flags; }

    std::shared_ptr<Dictation> dictation = Dictation::create(HoldPorts{});
    std::shared_ptr<OfflineQueue> queue;
    FakeUpload upload;
    std::vector<std::size_t> settings_sent_before_upload;
    PendingStore store{local_dir.path() / "pending-dictations", key_of(3)};
    int sign_ins = 0;
};

}  // namespace

TEST_F(QueueService, OnlineSwitchLogsOnceAndOpensAWaitingSignIn) {
    flags().recording = true;
    queue->set_online(false);
    queue->set_online(false);
    sign_in_wanted = true;
    queue->set_online(true);
    queue->set_online(true);
    EXPECT_EQ(count_logged("[net] offline"), 1);
    EXPECT_EQ(count_logged("[net] back online"), 1);
    EXPECT_EQ(sign_ins, 1);
    EXPECT_FALSE(sign_in_wanted.load());
    auto states = recording_pill().states();
    EXPECT_EQ(states, (std::vector<Json>{Json{{"state", "offline"}, {"on", true}}, Json{{"state", "offline"}, {"on", false}}}));
}

TEST_F(QueueService, BackOnlineSendsTheQueuedWordSettingsBeforeTheClips) {
    ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600), "r1"));
    auto path = settings_to_send_path();
    ASSERT_EQ(path, local_dir.path() / "Vexo Dictation" / "settings-to-send.json");
    ASSERT_TRUE(write_atomic(*path, R"({"words":["Vorlo"]})"));
    ASSERT_TRUE(save_clip(store, clip_audio(1), 100, std::nullopt, now_ms()));
    service.script("PUT", "/api/v1/dictation/settings", Answer::json(503, Json::object()));
    run(queue->send_saved());
    EXPECT_TRUE(fs::exists(*path)) << "a refusal keeps the file for the next time";
    EXPECT_EQ(settings_sent_before_upload, std::vector<std::size_t>{1}) << "the clips go after the word settings, whatever their answer";

    service.script("PUT", "/api/v1/dictation/settings", Answer::json(200, Json::object()));
    run(queue->send_saved());
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_EQ(upload.calls().size(), 1u) << "the clip was sent by the first run";
    auto sent = service.requests_to("PUT", "/api/v1/dictation/settings");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, R"({"words":["Vorlo"]})");
    EXPECT_EQ(sent[1].header("Authorization").value_or(""), "Bearer " + *stored_access_token());
}

TEST_F(QueueService, HealthProbeCountsAnyAnswerAsReachable) {
    EXPECT_TRUE(run(health_probe(origin())));
    service.script("GET", "/api/v1/health", Answer::json(500, Json::object()));
    EXPECT_TRUE(run(health_probe(origin())));
    EXPECT_EQ(service.requests_to("GET", "/api/v1/health").back().header("Authorization"), std::nullopt);
    service.stop();
    EXPECT_FALSE(run(health_probe(origin())));
}

TEST_F(QueueService, WatcherDelaysOnAFakeClockAndAWakeUpCutsAWaitShort) {
    using std::chrono::seconds;
    // First made, last gone: the watcher's suspended frames live in the clock's and the wake-up's
    // queues, and are freed with them while the runtime they belong to still exists (stopped).
    Runtime watcher_runtime{2, 1};
    FakeClock clock;
    WakeUp wakeup;
    std::mutex probe_lock;
    std::deque<bool> reachable{false, false, false, false, false, true, true, false};
    QueuePorts p = ports();
    p.probe = [&]() -> Task<bool> {
        std::lock_guard lock(probe_lock);
        bool answer = reachable.empty() ? false : reachable.front();
        if (!reachable.empty()) reachable.pop_front();
        return [](bool a) -> Task<bool> { co_return a; }(answer);
    };
    p.sleep = [&](seconds d) { return clock.sleep(d); };
    queue = OfflineQueue::create(std::move(p));
    watcher_runtime.spawn(queue->watch_connection(wakeup));

    EXPECT_EQ(clock.waits(1), (std::vector<seconds>{seconds(2)}));
    for (std::size_t n = 2; n <= 5; ++n) {
        clock.pass();
        clock.waits(n);
    }
    EXPECT_EQ(clock.waits(5), (std::vector<seconds>{seconds(2), seconds(5), seconds(10), seconds(30), seconds(30)}));
    EXPECT_FALSE(online.load());
    // The wake-up ends the 30 s wait without the clock moving: the service is back.
    wakeup.wake();
    EXPECT_EQ(clock.waits(6).back(), seconds(300));
    EXPECT_TRUE(online.load());
    wakeup.wake();
    EXPECT_EQ(clock.waits(7).back(), seconds(300));
    wakeup.wake();
    EXPECT_EQ(clock.waits(8).back(), seconds(2)) << "out of reach again: the delays start over";
    EXPECT_EQ(count_logged("[net] offline"), 2);
    EXPECT_EQ(count_logged("[net] back online"), 1);
    watcher_runtime.stop();
}

// The service refuses a saved clip for now: the watcher sends it again after a short back-off, not
// after its wait while the service is reachable (by then the clip is too old to be typed), and not
// at once either, however often it is woken meanwhile. Each wait is ended by a wake-up, with the
// queue's clock moved on by hand.
TEST_F(QueueService, AClipRefusedForNowIsSentAgainSoonWhileItCanStillBeTyped) {
    using std::chrono::seconds;
    Runtime watcher_runtime{2, 1};
    FakeClock clock;
    WakeUp wakeup;
    std::atomic<std::uint64_t> now{50'000'000};
    QueuePorts p = ports();
    p.probe = []() -> Task<bool> { co_return true; };
    p.sleep = [&](seconds d) { return clock.sleep(d); };
    p.now = [&] { return now.load(); };
    queue = OfflineQueue::create(std::move(p));
    ASSERT_TRUE(save_clip(store, clip_audio(1), 100, std::nullopt, now.load()));
    upload.answer({NoticeKind::server("", 503), NoticeKind::server("", 503), words("At last.")});
    watcher_runtime.spawn(queue->watch_connection(wakeup));

    EXPECT_EQ(clock.waits(1).back(), seconds(2)) << "refused once: sent again soon";
    EXPECT_EQ(upload.calls().size(), 1u);
    wakeup.wake();  // the finish of a hold wakes the watcher as well
    EXPECT_EQ(clock.waits(2).back(), seconds(2));
    EXPECT_EQ(upload.calls().size(), 1u) << "not sent again before its wait is over";
    now += 2000;
    wakeup.wake();
    EXPECT_EQ(clock.waits(3).back(), seconds(5)) << "refused again: the wait grows";
    EXPECT_EQ(upload.calls().size(), 2u);
    now += 5000;
    wakeup.wake();
    EXPECT_EQ(clock.waits(4).back(), seconds(300)) << "sent: the reachable wait again";
    EXPECT_EQ(upload.calls().size(), 3u);
    EXPECT_TRUE(list_pending(store.folder).empty());
    watcher_runtime.stop();
}

// The wait the service asks for (Retry-After) is honoured: nothing is sent again inside it, however
// often the watcher is woken, and the clip goes by itself once it is over, also when that is after
// the clip is too old to be typed (its words are then copied).
TEST_F(QueueService, TheWaitARefusalAsksForIsHonoured) {
    using std::chrono::seconds;
    struct Case {
        std::uint32_t retry_after_s;
        seconds wait;        // until it is sent again
        seconds first_wait;  // the watcher's first wait (the reachable one is 300 s)
    } cases[] = {{5, seconds(5), seconds(5)},
                 {1, seconds(2), seconds(2)},
                 {90, seconds(90), seconds(90)},
                 {200, seconds(200), seconds(200)},
                 {3600, seconds(3600), seconds(300)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after_s);
        Runtime watcher_runtime{2, 1};
        FakeClock clock;
        WakeUp wakeup;
        std::atomic<std::uint64_t> now{50'000'000};
        QueuePorts p = ports();
        p.probe = []() -> Task<bool> { co_return true; };
        p.sleep = [&](seconds d) { return clock.sleep(d); };
        p.now = [&] { return now.load(); };
        std::vector<std::string> copied;
        p.copy = [&](std::string_view text) -> Result<void> {
            copied.emplace_back(text);
            return {};
        };
        queue = OfflineQueue::create(std::move(p));
        for (const auto& left : list_pending(store.folder)) fs::remove(store.folder / (left.id + ".json"));
        ASSERT_TRUE(save_clip(store, clip_audio(1), 100, std::nullopt, now.load()));
        auto refusal = NoticeKind::server("unavailable", 503);
        refusal.retry_after_s = c.retry_after_s;
        upload.answer({refusal, words("After the wait.")});
        const std::size_t before = upload.calls().size();
        watcher_runtime.spawn(queue->watch_connection(wakeup));
        EXPECT_EQ(clock.waits(1).back(), c.first_wait);
        EXPECT_EQ(upload.calls().size(), before + 1);

        // A second short of its end the wait still holds, woken or not.
        now += static_cast<std::uint64_t>(c.wait.count()) * 1000 - 1000;
        wakeup.wake();
        EXPECT_EQ(clock.waits(2).back(), seconds(2)) << "the last second, at the least back-off";
        EXPECT_EQ(upload.calls().size(), before + 1) << "sent again inside the wait";
        EXPECT_EQ(list_pending(store.folder).size(), 1u);

        now += 1000;
        wakeup.wake();
        EXPECT_EQ(clock.waits(3).back(), seconds(300)) << "sent: the reachable wait again";
        EXPECT_EQ(upload.calls().size(), before + 2);
        EXPECT_TRUE(list_pending(store.folder).empty());
        EXPECT_EQ(copied, std::vector<std::string>{"After the wait."}) << "the clip had no window: copied";
        watcher_runtime.stop();
    }
}
