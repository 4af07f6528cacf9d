/*
 * Checks how the organisation's assist configuration is fetched and kept. The cases cover which
 * entity tags are usable, a JSON round trip, and how each kind of answer changes the stored
 * configuration and tag. They also check that a fetch sends If-None-Match, that a fetch in flight
 * across sign-out stores nothing, that a background refresh happens, that a new organisation
 * language replaces the parked live session, and the tick's timing. The fixture installs a hotkey
 * service that counts its organisation lookups and signs in first; applying a changed
 * configuration shows as one tray call and one hotkey choice.
 */
#include <gtest/gtest.h>

#include <future>

#include "account/assist_config.hpp"
#include "account_flow.hpp"
#include "devservice/speech_socket.hpp"
#include "dictation/live_session.hpp"
#include "hotkeys/instance.hpp"
#include "shared/prefs.hpp"
#include "support/wait.hpp"

using namespace vexo;
using devservice::Answer;

namespace {

constexpr const char* config_path = "/api/v1/me/devices/assist-config";

// The program's hotkey service, reduced to what a changed configuration touches: the chooser
// asks for the organisation's settings each time the hotkeys are applied again.
std::atomic<int> g_hotkey_choices{0};
void install_counting_hotkeys(hotkeys::HotkeysSlot& slot) {
    hotkeys::HotkeysPorts deps;
    deps.org = [] {
        ++g_hotkey_choices;
        return hotkeys::OrgHotkeySettings{};
    };
    ASSERT_TRUE(slot.install(std::make_shared<hotkeys::Hotkeys>(std::move(deps))));
}

class AssistConfig : public test::AccountFlowTest {
protected:
    void SetUp() override {
        AccountFlowTest::SetUp();
        install_counting_hotkeys(*hotkey_slot);
        sign_in_directly();
    }
    void fetch() { run(account->fetch_assist_config()); }
    std::optional<std::string> last_if_none_match() {
        auto sent = service.requests_to("GET", config_path);
        return sent.empty() ? std::nullopt : std::optional<std::string>(sent.back().header("If-None-Match").value_or("<none>"));
    }
    std::optional<std::string> stored_tag() { return lock_assist_config().slot.etag; }
};

// Tabs inside a tag are kept. A UTF-8 non-ASCII byte or DEL rejects the whole tag rather than
// being stripped, and an absent tag stays absent.
TEST(AssistEtag, OnlyVisibleAsciiAndTabsAreKept) {
    EXPECT_EQ(usable_etag(std::string_view("\"v1\"")), "\"v1\"");
    EXPECT_EQ(usable_etag(std::string_view("W/\"a\tb\"")), "W/\"a\tb\"");
    EXPECT_EQ(usable_etag(std::string_view("\"caf\xc3\xa9\"")), std::nullopt);
    EXPECT_EQ(usable_etag(std::string_view("\"a\x7f\"")), std::nullopt);
    EXPECT_EQ(usable_etag(std::nullopt), std::nullopt);
}

// Unset fields are written as null, and reading the written form back gives a Config equal to the
// one written.
TEST(AssistJson, ReadsBackWhatItWrites) {
    Config c;
    c.dictation = {false, "Paused by IT"};
    c.language = "de";
    c.dictationHistory = false;
    c.hotkeys.dictate = "Ctrl+Alt+Space";
    c.hotkeysLocked = true;
    EXPECT_EQ(json_compact(config_json(c)),
              R"({"dictation":{"on":false,"reason":"Paused by IT"},"language":"de","dictationHistory":false,)"
              R"("hotkeys":{"dictate":"Ctrl+Alt+Space","help":null,"draw":null},"hotkeysLocked":true,"workspaceId":null})");
    EXPECT_EQ(read_config(config_json(c)), c);
}

// Each answer after a stored configuration {"language":"de"} with tag "v1".
TEST_F(AssistConfig, AnswerTable) {
    Config german;
    german.language = "de";
    Config french;
    french.language = "fr";
    struct Case {
        std::string name;
        Answer answer;
        Config config_after;
        std::optional<std::string> tag_after;
        bool applied;
        bool logged = false;
    } cases[] = {
        {"200 with a new configuration", Answer::text(200, R"({"language":"fr"})").header("ETag", "\"v2\""), french,
         "\"v2\"", true},
        {"200 with the same configuration", Answer::text(200, R"({"language":"de"})").header("ETag", "\"v2\""), german,
         "\"v2\"", false},
        {"200 without a tag", Answer::text(200, R"({"language":"de"})"), german, std::nullopt, false},
        {"200 with an unusable tag", Answer::text(200, R"({"language":"de"})").header("ETag", "\"caf\xc3\xa9\""), german,
         std::nullopt, false},
        {"304", Answer::text(304, "").header("ETag", "\"v1\""), german, "\"v1\"", false},
        {"401", Answer::json(401, Json{{"error", "no"}}), german, "\"v1\"", false},
        {"500", Answer::text(500, "down"), german, "\"v1\"", false},
        {"not JSON", Answer::text(200, "<html>").header("ETag", "\"v2\""), german, "\"v1\"", false, true},
        {"not an object", Answer::text(200, "[1]").header("ETag", "\"v2\""), german, "\"v1\"", false, true},
        {"dictation null", Answer::text(200, R"({"dictation":null})").header("ETag", "\"v2\""), german, "\"v1\"", false,
         true},
        {"hotkeys null", Answer::text(200, R"({"hotkeys":null})").header("ETag", "\"v2\""), german, "\"v1\"", false, true},
        {"dropped", Answer::dropped(), german, "\"v1\"", false},
    };
    // Each case first restores German with tag v1, so every case starts from the same stored state
    // whatever the one before it left.
    for (auto& c : cases) {
        {
            auto guard = lock_assist_config();
            guard.slot.config = german;
            guard.slot.etag = "\"v1\"";
        }
        calls.clear();
        int choices = g_hotkey_choices.load();
        auto log_before = log_lines().size();
        service.script("GET", config_path, c.answer);
        fetch();
        // Every fetch, whatever its answer, sends the stored tag v1 as If-None-Match.
        EXPECT_EQ(last_if_none_match(), "\"v1\"") << c.name;
        EXPECT_EQ(assist_config_snapshot(), c.config_after) << c.name;
        EXPECT_EQ(stored_tag(), c.tag_after) << c.name;
        EXPECT_EQ(calls.count("tray"), c.applied ? 1u : 0u) << c.name;
        EXPECT_EQ(g_hotkey_choices.load() - choices, c.applied ? 1 : 0) << c.name;
        auto lines = log_lines();
        // The parse failure, a body that is not an object or holds null dictation or hotkeys, is
        // the only case that logs, and it keeps both the old configuration and the old tag. HTTP
        // errors and dropped connections keep them silently. A 200 with no usable tag clears the
        // tag, and a 200 with the same configuration stores the new tag without applying anything.
        bool logged = lines.size() > log_before &&
                      lines.back().starts_with("[app] the organisation's configuration could not be read, keeping the "
                                               "one in force: ");
        EXPECT_EQ(logged, c.logged) << c.name;
        // A refused fetch never signs anyone out.
        EXPECT_TRUE(read_session_token(refresh_token_name)) << c.name;
    }
}

TEST_F(AssistConfig, EntityTagRoundTripsAgainstTheService) {
    assist->set_config(Json{{"language", "de"}, {"hotkeysLocked", true}});
    fetch();
    EXPECT_EQ(last_if_none_match(), "<none>");  // the first fetch has no tag
    ASSERT_TRUE(assist_config_snapshot());
    EXPECT_TRUE(assist_config_snapshot()->hotkeysLocked);
    auto tag = stored_tag();
    ASSERT_TRUE(tag);
    EXPECT_EQ(calls.count("tray"), 1u);

    fetch();  // unchanged: 304
    EXPECT_EQ(last_if_none_match(), tag);
    EXPECT_EQ(stored_tag(), tag);
    EXPECT_EQ(calls.count("tray"), 1u);

    // The service now answers with a full body and no ETag, so the stored tag is cleared and the
    // following fetch sends none.
    assist->set_config(R"({"language":"de","hotkeysLocked":true})", std::nullopt);
    fetch();  // 200 without a tag: the old one is forgotten
    EXPECT_EQ(stored_tag(), std::nullopt);
    fetch();
    EXPECT_EQ(last_if_none_match(), "<none>");
    EXPECT_EQ(calls.count("tray"), 1u);
}

// An empty object reads as the default Config, and the default leaves dictation on with no off
// reason.
TEST_F(AssistConfig, EmptyObjectSwitchesNothingOff) {
    assist->set_config(Json::object());
    fetch();
    auto config = assist_config_snapshot();
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, Config{});
    EXPECT_EQ(dictation_off_reason(), std::nullopt);
}

// The route blocks until released, so sign-out and the clearing of the configuration happen while
// the old account's answer is in flight; once released, that answer must not be stored or applied.
TEST_F(AssistConfig, FetchInFlightDuringSignOutStoresNothing) {
    std::promise<void> arrived, release;
    auto released = release.get_future().share();
    service.route("GET", config_path, [&](const devservice::Request&) {
        arrived.set_value();
        released.wait();
        return Answer::text(200, R"({"workspaceId":"old-org"})").header("ETag", "\"old\"");
    });
    // The fetch runs on another thread so this thread can sign out while the route waits.
    auto fetching = std::async(std::launch::async, [&] { fetch(); });
    arrived.get_future().wait();
    // Sign-out clears the configuration while the old account's answer is on its way.
    delete_session_tokens();
    clear_assist_config();
    release.set_value();
    fetching.get();
    EXPECT_EQ(assist_config_snapshot(), std::nullopt);
    EXPECT_EQ(stored_tag(), std::nullopt);
    EXPECT_EQ(calls.count("tray"), 0u);
}

TEST_F(AssistConfig, RefreshFetchesInTheBackgroundWhenSignedIn) {
    assist->set_config(Json{{"workspaceId", "ws_1"}});
    // The refresh returns before the fetch ends, so the test waits for the tray call that applying
    // the configuration makes.
    account->refresh_assist_config();
    ASSERT_TRUE(calls.wait_for("tray"));
    EXPECT_EQ(assist_config_snapshot()->workspaceId, "ws_1");
    auto sent = service.requests_to("GET", config_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].header("Authorization")->starts_with("Bearer ey"));
}

// The organisation's language reaches the next hold: the session parked with the old language is
// replaced, only when the language in force changed and a session was parked.
TEST_F(AssistConfig, ANewOrganisationLanguageReplacesTheParkedSession) {
    auto& live = *pipeline->live;
    auto speech = devservice::speech_socket(service);
    // The first parked session opens with no language parameter, because no organisation language
    // is in force yet.
    live.park_live_session(origin());
    auto parked = live.lock_parked_session()->session;
    ASSERT_TRUE(parked);
    ASSERT_TRUE(testsupport::eventually([&] { return parked->ready.load(); }));
    ASSERT_EQ(speech.connections().size(), 1u);
    EXPECT_EQ(speech.connections()[0].target.find("language="), std::string::npos);

    assist->set_config(Json{{"language", "de"}});
    // German replaces the parked session. The old one is marked failed, and its connection is
    // closed by the client, while the new one opens with &language=de.
    fetch();
    auto fresh = live.lock_parked_session()->session;
    ASSERT_TRUE(fresh && fresh != parked);
    EXPECT_TRUE(parked->failed.load());
    ASSERT_TRUE(speech.wait_for_connections(2, std::chrono::seconds(10)));
    EXPECT_NE(speech.connections()[1].target.find("&language=de"), std::string::npos) << speech.connections()[1].target;
    EXPECT_TRUE(testsupport::eventually([&] { return speech.connections()[0].closed_by_client; }));

    // Another change with the same language, and a new one under the person's own language.
    assist->set_config(Json{{"language", "de"}, {"workspaceId", "ws_2"}});
    fetch();
    // The language is still de, so the other change leaves the parked session as it was.
    EXPECT_EQ(live.lock_parked_session()->session, fresh);
    // With the person's own language set to en, an organisation language of fr does not change the
    // language in force, so the parked session stays.
    Prefs own = prefs_snapshot();
    own.language = "en";
    lock_prefs().value = own;
    assist->set_config(Json{{"language", "fr"}});
    fetch();
    EXPECT_EQ(live.lock_parked_session()->session, fresh);
    // The person's own language is cleared again so the last step is decided by the organisation
    // language alone.
    lock_prefs().value.reset();

    // Nothing parked (a computer left idle): nothing opens.
    live.discard_parked_session();
    assist->set_config(Json{{"language", "it"}});
    fetch();
    EXPECT_FALSE(live.lock_parked_session()->session);
}

// The tick on a fake clock: each pass sleeps 60 s after the previous one ended (a pass here takes
// 2 s), sends analytics, and every fifth pass fetches the configuration.
TEST(AssistTick, ScheduleOnAFakeClock) {
    // Trace: sleep 60 s, so the flush runs at 60 and ends at 62, and the next flush comes at 122.
    // The fifth flush runs at 308 and ends at 310, and the refresh follows it at 310. sleep ends
    // the loop once thirteen entries are seen, right after the flush at 680.
    std::int64_t now = 0;
    std::vector<std::string> seen;
    AssistTick tick;
    tick.sleep = [&](std::chrono::seconds wait) -> Task<bool> {
        // Returning false ends the loop, so the run stops after the thirteenth entry.
        if (seen.size() >= 13) co_return false;
        now += wait.count();
        co_return true;
    };
    tick.flush = [&]() -> Task<void> {
        seen.push_back("flush@" + std::to_string(now));
        // Each flush takes two fake seconds, which is why each pass starts 62 s after the one
        // before it.
        now += 2;
        co_return;
    };
    tick.refresh = [&] { seen.push_back("refresh@" + std::to_string(now)); };
    block_on(assist_loop(std::move(tick)));
    EXPECT_EQ(seen, (std::vector<std::string>{"flush@60", "flush@122", "flush@184", "flush@246", "flush@308",
                                              "refresh@310", "flush@370", "flush@432", "flush@494", "flush@556",
                                              "flush@618", "refresh@620", "flush@680"}));
}

}  // namespace
