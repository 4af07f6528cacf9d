// The settings page's native commands: the state's JSON and the microphone list, saving the
// preferences and what a save sets off, the word settings online and while the service is away,
// outside pages and start at login.
#include <gtest/gtest.h>

#include "account/dictation_history.hpp"
#include "account/session_tokens.hpp"
#include "account/word_settings.hpp"
#include "base/files.hpp"
#include "devservice/speech_socket.hpp"
#include "devservice/words_routes.hpp"
#include "dictation/live_session.hpp"
#include "dictation/offline.hpp"
#include "platform/sim/sim_audio.hpp"
#include "shared/helpers.hpp"
#include "shared/prefs.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/live_ports.hpp"
#include "support/process_scope.hpp"
#include "support/sim_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"
#include "support/wait.hpp"
#include "surfaces/settings_commands.hpp"

using namespace vexo;
using namespace vexo::surfaces;
using devservice::Answer;
namespace fs = std::filesystem;

namespace {

// The error text, empty on success.
template <typename R>
std::string error_of(const R& result) {
    return result ? std::string() : result.error();
}

// Builds a simulated app through the shared sim platform's shell builder and casts it to `SimApp`
// so tests can reach sim-only calls. `value()` assumes the build succeeds. The version passed here
// is what `settings_state` later reports as "version".
std::shared_ptr<platform::sim::SimApp> sim_app(std::string version = "1.0.5") {
    platform::ShellConfig config;
    config.identifier = "ai.vexo.dictation";
    config.version = std::move(version);
    return std::static_pointer_cast<platform::sim::SimApp>(
        std::shared_ptr<platform::AppHandle>(testsupport::sim_platform().shell.builder()->build(std::move(config)).value()));
}

// ---------------------------------------------------------------------------------------------
// settings_state

TEST(Microphones, DefaultFirstAndRepeatsInARowOnce) {
    // Each case lists the devices in enumeration order, the system default name if any, and the
    // order the page should get.
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        std::optional<std::string> default_name;
        std::vector<std::string> want;
    };
    // Worked cases: {"USB","USB","Array"} with default "USB" collapses the adjacent pair to
    // {"USB","Array"}. {"A","B","Headset"} with default "Headset" moves it to the front and keeps
    // the rest in order. {"A","B","A"} keeps both "A"s because they are not adjacent. A default
    // absent from the list is still put first.
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt, {}},
        {"repeats in a row", {"USB", "USB", "Array"}, "USB", {"USB", "Array"}},
        {"default listed third", {"A", "B", "Headset"}, "Headset", {"Headset", "A", "B"}},
        {"repeats apart stay", {"A", "B", "A"}, std::nullopt, {"A", "B", "A"}},
        {"default not listed", {"A"}, "Hidden", {"Hidden", "A"}},
    };
    // The case name is streamed into the failure message so a failing row can be told apart.
    for (const auto& c : cases) EXPECT_EQ(order_microphones(c.listed, c.default_name), c.want) << c.name;
}

TEST(Microphones, ListsDevicesThatCanRecordFromTheAudioSystem) {
    using platform::sim::SimMicrophone;
    // An audio system with no devices and a null audio pointer must both give an empty list, not
    // an error.
    platform::sim::SimAudio audio;
    EXPECT_TRUE(microphone_names(&audio).empty());
    EXPECT_TRUE(microphone_names(nullptr).empty());

    // Each sim microphone starts with a default config; failures are injected per device
    // afterwards.
    auto make = [](std::string name) { return std::make_shared<SimMicrophone>(std::move(name), platform::AudioConfig{}); };
    auto unnamed = make("Unnamed");
    // A device whose name cannot be read is left out of the list entirely.
    platform::sim::SimMicFailures unreadable;
    unreadable.name = "unreadable";
    unnamed->set_failures(unreadable);
    auto broken = make("Broken");
    // A device that can be named but reports no recording format is also left out.
    platform::sim::SimMicFailures no_format;
    no_format.config = "no format";
    broken->set_failures(no_format);
    audio.add_device(make("Array"));
    audio.add_device(unnamed);
    audio.add_device(broken);
    // The second argument marks "Headset" as the default. Though added last, it is listed first,
    // and "Array" follows as the only other usable device.
    audio.add_device(make("Headset"), true);
    EXPECT_EQ(microphone_names(&audio), (std::vector<std::string>{"Headset", "Array"}));

    // When enumeration fails the default device is still reported on its own rather than the list
    // coming back empty.
    audio.set_enumeration_error("the audio service stopped");
    EXPECT_EQ(microphone_names(&audio), (std::vector<std::string>{"Headset"}));
}

TEST(SettingsState, TheAnswerHasThePagesMembersInOrder) {
    SettingsState parts;
    parts.version = "1.0.5";
    parts.prefs = default_prefs();
    parts.prefs.language = "de";
    parts.microphones = {"Headset", "Array"};
    parts.autostart = true;
    parts.history = 12;
    parts.site = "https://www.vexo.test";
    // The expected text fixes both key order and the default preference values (microphone null,
    // volume 70, historyDays 7, motion "system"). The "os" and "accessibility" members are not
    // taken from `parts`, and "autostartNote" is null when unset.
    EXPECT_EQ(json_compact(settings_state_json(parts)),
              R"({"version":"1.0.5","os":"windows","prefs":{"microphone":null,"language":"de","polish":true,)"
              R"("sounds":true,"history":true,"volume":70,"pillTop":false,"preview":true,"motion":"system",)"
              R"("historyDays":7,"restingPill":true},"microphones":["Headset","Array"],"autostart":true,)"
              R"("autostartNote":null,"history":12,"site":"https://www.vexo.test","accessibility":true})");
}

TEST(SettingsState, GathersFromTheRunningProgram) {
    // `ProcessScope` gives the process-wide prefs store a fresh instance for this test, so the
    // stored prefs equal `default_prefs()`.
    testsupport::ProcessScope fresh_prefs{prefs_store()};
    auto app = sim_app("9.9.9");
    // Autostart is switched on first so the gathered state must report true.
    ASSERT_TRUE(app->autostart_enable());
    Runtime runtime{1, 1};
    // `settings_state` is asynchronous; `block_on` runs it on a one-thread runtime and returns the
    // finished JSON. The history is newly created.
    Json state = runtime.block_on(settings_state(runtime, *app, &testsupport::sim_platform().audio, DictationHistory::create()));
    EXPECT_EQ(state["version"], "9.9.9");
    EXPECT_EQ(state["prefs"], prefs_to_json(default_prefs()));
    EXPECT_EQ(state["autostart"], true);
    EXPECT_EQ(state["site"], site_origin());
    // Only the type is checked because the shared sim audio's device list depends on other tests.
    EXPECT_TRUE(state["microphones"].is_array());
}

// ---------------------------------------------------------------------------------------------
// settings_set

class SettingsSet : public testing::Test {
protected:
    // Forwards to the fixture's `SettingsSave`, whose ports record each follow-up into `actions`.
    Result<void> settings_set(platform::AppHandle& app, Prefs prefs) { return save.settings_set(app, std::move(prefs)); }
    // Starts from the current stored prefs so only the fields the lambda touches differ. The
    // follow-ups `settings_set` runs depend on what changed from the stored copy.
    Prefs with(std::function<void(Prefs&)> change) {
        Prefs p = prefs_snapshot();
        change(p);
        return p;
    }

    testsupport::TempDir dir;
    // For the fixture's lifetime the process-wide prefs store writes to settings.json in the temp
    // dir, so saves can be read back from disk.
    testsupport::ProcessScope<PrefsStore> fresh_prefs{prefs_store(), std::make_shared<PrefsStore>(dir.path() / "settings.json")};
    std::shared_ptr<platform::sim::SimApp> app = sim_app();
    // Labels of the follow-up ports in the order `settings_set` called them.
    std::vector<std::string> actions;
    SettingsSave save{{
        .clear_history = [this] { actions.push_back("clear history"); },
        .replace_parked_session = [this](std::string) { actions.push_back("replace parked"); },
        .refresh_resting_pill = [this](platform::AppHandle&) { actions.push_back("resting pill"); },
        .reload_settings_page = [this] { actions.push_back("reload"); },
    }};
};

TEST_F(SettingsSet, StoresTheNormalisedPreferencesAndTellsTheRest) {
    // Volume 150 and historyDays 3 are outside what is stored, and a blank microphone name must
    // not be kept.
    ASSERT_TRUE(settings_set(*app, with([](Prefs& p) {
        p.volume = 150;
        p.historyDays = 3;
        p.microphone = "  ";
    })));
    Prefs stored = prefs_snapshot();
    // 150 is clamped to the top of the range, 100.
    EXPECT_EQ(stored.volume, 100);
    // 3 is not kept; the stored value stays 7.
    EXPECT_EQ(stored.historyDays, 7);
    // A whitespace-only name is stored as no microphone.
    EXPECT_FALSE(stored.microphone);
    // The file on disk must match exactly the text `prefs_file_text` produces for the normalised
    // prefs.
    EXPECT_EQ(read_whole(dir.path() / "settings.json").value_or(""), prefs_file_text(stored));
    // The resting pill refresh and page reload run after every successful save. History clearing
    // and the parked-session replacement do not run here.
    EXPECT_EQ(actions, (std::vector<std::string>{"resting pill", "reload"})) << "only the volume changed";
}

TEST_F(SettingsSet, HistorySwitchedOffIsClearedAtOnce) {
    // Switching history off runs the clear first, ahead of the two follow-ups every save runs.
    ASSERT_TRUE(settings_set(*app, with([](Prefs& p) { p.history = false; })));
    EXPECT_EQ(actions.front(), "clear history");
    actions.clear();
    ASSERT_TRUE(settings_set(*app, with([](Prefs& p) { p.history = true; })));
    EXPECT_EQ(actions, (std::vector<std::string>{"resting pill", "reload"})) << "switching it on clears nothing";
}

TEST_F(SettingsSet, ANewLanguageReplacesTheParkedLiveSession) {
    struct Step {
        std::optional<std::string> language;
        bool replaces;
    };
    // Steps run in sequence, each compared with the previous step's stored language. For example,
    // "de" after none replaces, and "de" again does not. None after "fr" replaces. The invalid tag
    // also counts as a replacement even though it is stored as none.
    for (const auto& step : std::vector<Step>{{"de", true}, {"de", false}, {"fr", true}, {std::nullopt, true},
                                              {std::nullopt, false}, {"not a language tag", true}}) {
        actions.clear();
        ASSERT_TRUE(settings_set(*app, with([&](Prefs& p) { p.language = step.language; })));
        EXPECT_EQ(std::ranges::count(actions, "replace parked"), step.replaces ? 1 : 0) << step.language.value_or("(none)");
    }
    // After the last step the invalid tag is stored as no language.
    EXPECT_FALSE(prefs_snapshot().language) << "the tag was normalised away";
}

// The follow-up the program joins: the socket parked with the old language closes and another
// session takes its place.
TEST_F(SettingsSet, ANewLanguageClosesTheSocketParkedWithTheOldOne) {
    // A real speech socket server, so connections and who closed them can be observed.
    devservice::SpeechSocketServer speech;
    ASSERT_TRUE(speech.start());
    // The parked socket gets a token; the fresh one, opened for the program's built-in origin,
    // gets none and ends there.
    auto token = std::make_shared<std::atomic<bool>>(true);
    LivePorts ports = testsupport::live_ports("tok");
    // The token is read on each call, so flipping the shared flag changes what the next session
    // gets.
    ports.access_token = [token] { return *token ? std::optional<std::string>("tok") : std::nullopt; };
    auto live = LiveSessions::create(std::move(ports));
    SettingsSavePorts own;  // the program's own, but for the window follow-ups
    own.replace_parked_session = [live](std::string origin) { live->replace_parked_session(std::move(origin)); };
    own.refresh_resting_pill = [](platform::AppHandle&) {};
    own.reload_settings_page = [] {};
    SettingsSave program_save(own);
    // Parks a session at the server's origin and waits until it reports ready, so the old socket
    // is really connected before the save.
    live->park_live_session(speech.origin());
    auto parked = live->lock_parked_session()->session;
    ASSERT_TRUE(parked);
    ASSERT_TRUE(testsupport::eventually([&] { return parked->ready.load(); }));
    *token = false;

    // This save uses the program's own replacement rather than the fixture's recorder.
    ASSERT_TRUE(program_save.settings_set(*app, with([](Prefs& p) { p.language = "de"; })));
    auto fresh = live->lock_parked_session()->session;
    EXPECT_TRUE(fresh && fresh != parked);
    // The old session is marked failed once replaced.
    EXPECT_TRUE(parked->failed.load());
    EXPECT_TRUE(testsupport::eventually([&] {
        auto conns = speech.connections();
        // Exactly one connection, closed by the client. The fresh session, having no token, never
        // connects, so the only connection is the old one.
        return conns.size() == 1 && conns[0].closed_by_client;
    }));
}

TEST_F(SettingsSet, AFailedWriteKeepsTheOldPreferencesInForce) {
    // A regular file named "file" makes dir/file/settings.json unwritable, since its parent is not
    // a directory.
    ASSERT_TRUE(write_whole(dir.path() / "file", "x"));
    fresh_prefs.renew(std::make_shared<PrefsStore>(dir.path() / "file" / "settings.json"));
    const Prefs old = prefs_snapshot();
    auto saved = settings_set(*app, with([](Prefs& p) { p.sounds = false; }));
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    // The in-memory prefs stay as before the failed save.
    EXPECT_EQ(prefs_snapshot(), old);
    EXPECT_TRUE(actions.empty()) << "nothing follows a failed save";
}

// ---------------------------------------------------------------------------------------------
// Word settings

class WordSettings : public testsupport::AuthServiceTest {
protected:
    void SetUp() override {
        AuthServiceTest::SetUp();
        // Adds the word-settings routes to the fixture's service; `words` exposes the settings the
        // service currently holds.
        words = devservice::WordsRoutes::install(service);
    }
    void TearDown() override {
        AuthServiceTest::TearDown();
    }
    void sign_in(std::int64_t expires_in = 3600) {
        // The app data folder must exist before tokens can be stored there.
        fs::create_directories(local_dir.path() / "Vexo Dictation");
        // `expires_in` is in seconds; a negative value stores a token that has already expired.
        ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(expires_in), "r1"));
    }
    // Where a change made while the service is away waits to be sent.
    fs::path queued() { return local_dir.path() / "Vexo Dictation" / "settings-to-send.json"; }
    // The last settings copy kept for reading while away.
    fs::path cached() { return local_dir.path() / "Vexo Dictation" / "settings-cache.json"; }
    // Nothing listens there: the service is out of reach.
    static constexpr const char* away = "http://127.0.0.1:9";

    std::shared_ptr<devservice::WordsRoutes> words;
    // A settings value with a nested list, compared whole in every test below.
    const Json mine = Json::parse(R"({"polish":false,"removeFillers":true,"vocabulary":["Vorlo","Ada"]})");
};

TEST_F(WordSettings, ASignedOutPersonIsAskedToSignIn) {
    // No tokens are stored, so both calls fail before any request, each with its own sign-in
    // message.
    auto read = run(settings_words(origin()));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Sign in to see these settings.");
    auto set = run(settings_words_set(origin(), mine));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "Sign in to change these settings.");
}

TEST_F(WordSettings, AChangeIsSentWholeAndTheServicesCopyAnswered) {
    sign_in();
    auto set = run(settings_words_set(origin(), mine));
    ASSERT_TRUE(set) << set.error();
    // The answer is the service's copy after the PUT, which equals what was sent.
    EXPECT_EQ(*set, mine);
    EXPECT_EQ(words->settings(), mine);
    // A change the service accepted leaves neither a queued change nor a cached copy.
    EXPECT_FALSE(fs::exists(queued()));
    EXPECT_FALSE(fs::exists(cached()));
}

TEST_F(WordSettings, RefusalsAndUnreadableAnswersAreSaidAndNothingIsWritten) {
    sign_in();
    // A refusal status gives a "not saved" message rather than queuing the change.
    service.script("PUT", "/api/v1/dictation/settings", Answer::json(400, Json::object()));
    EXPECT_EQ(error_of(run(settings_words_set(origin(), mine))), "The change was not saved just now.");
    // A 200 answer whose body is not JSON is reported as unreadable.
    service.script("PUT", "/api/v1/dictation/settings", Answer::text(200, "{not json", "application/json"));
    EXPECT_EQ(error_of(run(settings_words_set(origin(), mine))), "The answer could not be read.");
    EXPECT_FALSE(fs::exists(queued()));
    EXPECT_FALSE(fs::exists(cached()));

    service.script("GET", "/api/v1/dictation/me", Answer::json(503, Json::object()));
    // Reading maps a 503 and a non-JSON body to the two read messages.
    EXPECT_EQ(error_of(run(settings_words(origin()))), "These settings could not be loaded just now.");
    service.script("GET", "/api/v1/dictation/me", Answer::text(200, "<html>", "text/html"));
    EXPECT_EQ(error_of(run(settings_words(origin()))), "These settings could not be read.");
}

TEST_F(WordSettings, ReadsTheSettingsOfTheAccountAnswer) {
    sign_in();
    service.script("GET", "/api/v1/dictation/me", Answer::json(200, Json{{"planLabel", "Pro"}, {"settings", mine}}));
    // Only the "settings" member of the account answer is returned; other members are ignored.
    EXPECT_EQ(run(settings_words(origin())).value_or(Json()), mine);
    service.script("GET", "/api/v1/dictation/me", Answer::json(200, Json{{"planLabel", "Pro"}}));
    // An account answer without settings gives JSON null, not an error.
    EXPECT_EQ(run(settings_words(origin())).value_or(Json("unset")), Json(nullptr));
}

TEST_F(WordSettings, AChangeWhileTheServiceIsAwayIsQueuedAndSentWhenItIsBack) {
    sign_in();
    // An older cached copy exists first, to show that the change overwrites it.
    ASSERT_TRUE(write_whole(cached(), R"({"vocabulary":["older"]})"));
    auto set = run(settings_words_set(away, mine));
    ASSERT_TRUE(set) << set.error();
    // While away the call still succeeds and answers the settings it was given.
    EXPECT_EQ(*set, mine) << "the settings that came with the call";
    EXPECT_EQ(read_json_file(queued()), mine);
    EXPECT_EQ(read_json_file(cached()), mine);

    // Still away: the page reads the queued change, not an older copy.
    ASSERT_TRUE(write_whole(cached(), R"({"vocabulary":["older"]})"));
    // The queued change wins over the cache when reading away, so the page shows the latest
    // change.
    EXPECT_EQ(run(settings_words(away)).value_or(Json()), mine);

    // Back: the connection watcher's sender delivers it and the queue empties.
    QueuePorts ports;
    ports.api_origin = [this] { return origin(); };
    // The store port returns none; the settings file is still found and sent to `api_origin`.
    ports.store = [] { return std::optional<PendingStore>(); };
    run(OfflineQueue::create(std::move(ports))->send_saved());
    EXPECT_EQ(words->settings(), mine);
    // Delivery empties the queue by removing the file.
    EXPECT_FALSE(fs::exists(queued()));
}

TEST_F(WordSettings, AwayWithNothingKeptSaysSoOnlyForReading) {
    sign_in();
    // With no cached copy, reading away fails with the offline message. Setting away would still
    // succeed by queuing.
    EXPECT_EQ(error_of(run(settings_words(away))),
              "You're offline, so these could not be loaded yet. They load when you're back.");
    ASSERT_TRUE(write_whole(cached(), json_compact(mine)));
    EXPECT_EQ(run(settings_words(away)).value_or(Json()), mine);
}

TEST_F(WordSettings, AnExpiredSignInThatCannotBeRefreshedWhileAwayStillShowsTheKeptCopy) {
    sign_in(-60);
    ASSERT_TRUE(write_whole(cached(), json_compact(mine)));
    auto read = run(settings_words(away));
    // An expired token cannot be refreshed while the service is unreachable, yet reading still
    // returns the cached copy.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, mine);
    // A change made meanwhile waits in the queue like any other made while away.
    EXPECT_EQ(run(settings_words_set(away, Json{{"vocabulary", Json::array()}})).value_or(Json()),
              (Json{{"vocabulary", Json::array()}}));
    // The change waits in the queue as with a valid sign-in.
    EXPECT_TRUE(fs::exists(queued()));
    // The expired tokens are kept, so the person stays signed in.
    EXPECT_TRUE(is_signed_in());
}

// ---------------------------------------------------------------------------------------------
// Outside pages and start at login

TEST(SettingsOpen, OpensEachTargetTheWayItsKindNeeds) {
    auto& system = testsupport::sim_platform().system;
    // The simulated shell returns this result for every open; it is shared, so
    // `AShellThatWillNotOpenIsSaid` sets it back.
    system.set_shell_open_result(33);
    std::string site(site_origin());
    struct Case {
        const char* what;
        std::optional<std::string> opened;  // none: refused
        std::string error;
    };
    // Names are matched exactly: "Site" in another case, an empty name, and "accessibility" are
    // refused with the same message.
    const std::vector<Case> cases = {
        {"site", site, ""},
        {"terms", site + "/terms", ""},
        {"privacy", site + "/privacy", ""},
        {"contact", std::string(contact_link), ""},
        {"microphone", std::string(microphone_privacy_link), ""},
        {"Site", std::nullopt, "Nothing to open."},
        {"", std::nullopt, "Nothing to open."},
        {"accessibility", std::nullopt, "Nothing to open."},
    };
    for (const auto& c : cases) {
        // The count before each call shows whether this call opened anything.
        const auto before = system.opened().size();
        auto result = block_on(settings_open(system, c.what));
        if (c.opened) {
            EXPECT_TRUE(result) << c.what << ": " << error_of(result);
            ASSERT_EQ(system.opened().size(), before + 1) << c.what;
            // `rfind(prefix, 0) == 0` is a prefix test, so the opened address may carry more after
            // the expected start.
            EXPECT_EQ(system.opened().back().rfind(*c.opened, 0), 0u) << c.what << ": " << system.opened().back();
        } else {
            EXPECT_EQ(error_of(result), c.error) << c.what;
            EXPECT_EQ(system.opened().size(), before) << c.what;
        }
    }
}

TEST(SettingsOpen, AShellThatWillNotOpenIsSaid) {
    auto& system = testsupport::sim_platform().system;
    system.set_shell_open_result(5);
    // Both calls run before the result is set back, so both see the failing shell.
    auto mic = block_on(settings_open(system, "microphone"));
    auto contact = block_on(settings_open(system, "contact"));
    system.set_shell_open_result(33);
    // The microphone target turns a failure into guidance; other targets report the shell's code.
    EXPECT_EQ(error_of(mic), "Open your system's sound settings to choose a microphone.");
    EXPECT_EQ(error_of(contact), "the system browser did not open it (code 5)");
}

TEST(SettingsAutostart, AnswersWhatTheSystemReportsAfterwards) {
    auto app = sim_app();
    // The answer is the autostart state read back after the change. Enabling twice stays true and
    // then disabling reports false.
    EXPECT_EQ(settings_autostart(*app, true), true);
    EXPECT_EQ(settings_autostart(*app, true), true);
    EXPECT_EQ(settings_autostart(*app, false), false);
}

}  // namespace
