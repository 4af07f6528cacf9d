/*
 * Checks the filter make_analytics_event puts on event properties and how the queue batches events
 * to the service. Only durationMs, chars, latencyMs and shapes with non-negative integer values,
 * and a reason of the accepted shape, pass into an event. The output has sorted keys and includes
 * the event name. On the send side, twenty queued events start a send at once while fewer wait for
 * flush_analytics, and batches that fail, have no session or have no account to send with are
 * dropped.
 */
#include <gtest/gtest.h>

#include "account/analytics.hpp"
#include "account_flow.hpp"

using namespace vexo;
using namespace vexo::analytics;
using devservice::Answer;

namespace {

constexpr const char* events_path = "/api/v1/me/devices/assist-events";

TEST(AnalyticsEvent, PropertiesTable) {
    // Forty characters is the longest reason kept; the forty-one character case below is dropped
    // whole.
    const std::string forty(40, 'a');
    struct Case {
        Json properties;
        std::string want;
    } cases[] = {
        {Json{{"durationMs", 1200}, {"reason", "no_mic"}}, R"({"durationMs":1200,"event":"e","reason":"no_mic"})"},
        {Json{{"shapes", 1}, {"reason", "mic_dead"}, {"latencyMs", 3}, {"durationMs", 2}, {"chars", 4}},
         R"({"chars":4,"durationMs":2,"event":"e","latencyMs":3,"reason":"mic_dead","shapes":1})"},
        {Json{{"durationMs", -1}}, R"({"event":"e"})"},
        {Json{{"durationMs", 1.5}}, R"({"event":"e"})"},
        {Json{{"durationMs", "12"}}, R"({"event":"e"})"},
        {Json{{"durationMs", nullptr}, {"chars", true}}, R"({"event":"e"})"},
        {Json{{"chars", 18446744073709551615ull}}, R"({"chars":18446744073709551615,"event":"e"})"},
        {Json{{"reason", "No_mic"}}, R"({"event":"e"})"},
        {Json{{"reason", "no-mic"}}, R"({"event":"e"})"},
        {Json{{"reason", ""}}, R"({"event":"e"})"},
        {Json{{"reason", forty}}, R"({"event":"e","reason":")" + forty + R"("})"},
        {Json{{"reason", forty + "a"}}, R"({"event":"e"})"},
        {Json{{"reason", 5}}, R"({"event":"e"})"},
        // Members the pipeline may hand over but the service never sees.
        {Json{{"stage", "upload"}, {"reason", "server"}}, R"({"event":"e","reason":"server"})"},
        {Json::array({1, 2}), R"({"event":"e"})"},
        {Json("durationMs"), R"({"event":"e"})"},
        {Json(nullptr), R"({"event":"e"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_compact(make_analytics_event("e", c.properties)), c.want) << json_compact(c.properties);
}

// Even the allowed keys reason and chars are dropped when given dictated text, since a string with
// spaces is not an accepted reason and chars must be an integer; only durationMs survives.
TEST(AnalyticsEvent, NoDictatedTextEverReachesAnEvent) {
    const std::string words = "please transfer the money";
    Json properties{{"text", words},      {"words", words},     {"reason", words},  {"chars", words},
                    {"final", words},     {"durationMs", 900},  {"polished", words}};
    auto event = json_compact(make_analytics_event("dictation.finished", properties));
    EXPECT_EQ(event, R"({"durationMs":900,"event":"dictation.finished"})");
    EXPECT_EQ(event.find("money"), std::string::npos);
}

class Analytics : public test::AccountFlowTest {
protected:
    // Each event's chars is its index, from through from+n-1, so a batch's contents show which
    // events it carried and in what order.
    void track(int n, int from = 0) {
        for (int i = from; i < from + n; ++i) queue->track_event("dictation.started", Json{{"chars", i}});
    }
    static std::vector<int> chars_of(const Json& batch) {
        std::vector<int> out;
        for (const auto& e : batch) out.push_back(e["chars"].get<int>());
        return out;
    }
};

TEST_F(Analytics, NineteenWaitForTheTickAndTheTwentiethSendsAtOnce) {
    sign_in_directly();
    track(19);
    EXPECT_EQ(queue->queued_analytics().size(), 19u);
    EXPECT_TRUE(service.requests_to("POST", events_path).empty());

    track(1, 19);
    // The twentieth event starts the send in the background, so the test waits for the batch
    // rather than flushing.
    ASSERT_TRUE(assist->wait_for_batches(1, std::chrono::seconds(20)));
    auto batch = assist->batches()[0];
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[i] = i;
    EXPECT_EQ(chars_of(batch), want);
    EXPECT_TRUE(queue->queued_analytics().empty());

    auto sent = service.requests_to("POST", events_path)[0];
    // The bearer token is a JWT, whose base64url header starts with ey.
    EXPECT_TRUE(sent.header("Authorization")->starts_with("Bearer ey"));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_TRUE(sent.body.starts_with(R"({"events":[{"chars":0,"event":"dictation.started"},)")) << sent.body;

    // What the tick then finds is sent by the tick's own flush.
    track(3, 20);
    run(account->flush_analytics());
    ASSERT_EQ(assist->batches().size(), 2u);
    EXPECT_EQ(chars_of(assist->batches()[1]), (std::vector<int>{20, 21, 22}));
    run(account->flush_analytics());  // nothing queued: nothing sent
    EXPECT_EQ(service.requests_to("POST", events_path).size(), 2u);
}

TEST_F(Analytics, EveryEventIsSentOnceWhateverFlushesRunTogether) {
    sign_in_directly();
    track(45);
    // Flushes started at the twentieth event and after it may run at the same time as this one, so
    // batches are compared as a sorted union rather than in order.
    run(account->flush_analytics());
    // Flushes were started at the 20th event and at every one after it; all of them together
    // sent each event once, none in a batch above 20.
    ASSERT_TRUE(assist->wait_for_events(45, std::chrono::seconds(20)));
    std::vector<int> all;
    for (const auto& batch : assist->batches()) {
        EXPECT_LE(batch.size(), 20u);
        for (int c : chars_of(batch)) all.push_back(c);
    }
    std::sort(all.begin(), all.end());
    std::vector<int> want(45);
    for (int i = 0; i < 45; ++i) want[i] = i;
    EXPECT_EQ(all, want);
    EXPECT_TRUE(queue->queued_analytics().empty());
}

// A 500 still empties the queue, so those three events are lost. The next flush sends only 3 and
// 4, and the failed POST is not counted among the service's batches.
TEST_F(Analytics, FailedSendLosesItsBatch) {
    sign_in_directly();
    track(3);
    service.script("POST", events_path, Answer::text(500, "down"));
    run(account->flush_analytics());
    EXPECT_TRUE(queue->queued_analytics().empty());
    track(2, 3);
    run(account->flush_analytics());
    ASSERT_EQ(assist->batches().size(), 1u);
    EXPECT_EQ(chars_of(assist->batches()[0]), (std::vector<int>{3, 4}));
}

// With no session the refresh fails before any POST is made. The batch is still dropped and the
// failure is logged under [auth].
TEST_F(Analytics, SignedOutBatchesAreDroppedWithoutARequest) {
    track(5);
    run(account->flush_analytics());
    EXPECT_TRUE(queue->queued_analytics().empty());
    EXPECT_TRUE(service.requests_to("POST", events_path).empty());
    EXPECT_EQ(log_lines().back(), "[auth] there is no session to refresh");
}

// Resetting the fixture's account leaves the queue nothing to send with. When the twentieth event
// arrives its batch of 20 is discarded, and events 20 to 24 stay queued.
TEST_F(Analytics, WithoutTheBackgroundContextTheFullBatchIsDropped) {
    account.reset();  // no account object: nothing to send with
    track(25);
    // The 20th event found nothing to send with, so its batch of 20 went; the five after it wait.
    auto left = queue->queued_analytics();
    ASSERT_EQ(left.size(), 5u);
    EXPECT_EQ(left.front()["chars"], 20);
}

}  // namespace
