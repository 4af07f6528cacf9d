// A hold's whole road against the stand-in service: a spoken-like clip from the simulated
// microphone, the live socket (or the clip upload), delivery into the simulated focused edit, the
// sealed history and stats.json; and clips kept while the service is away, sent when it is back.
#include "finish_fixture.hpp"

#include <map>

#include "account/session_tokens.hpp"
#include "devservice/conditions.hpp"
#include "devservice/devservice.hpp"
#include "devservice/speech_socket.hpp"
#include "devservice/transcribe_route.hpp"
#include "dictation/pipeline.hpp"
#include "dictation/watcher.hpp"
#include "hotkeys/fake_shell.hpp"
#include "hotkeys/service.hpp"
#include "offline_support.hpp"
#include "platform/sim/input_sim.hpp"
#include "support/tokens.hpp"

namespace vexo::testing {
namespace {

namespace sim = platform::sim;

class FinishEndToEnd : public FinishTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start().has_value());
        transcribe = devservice::TranscribeRoute::install(service);
        ASSERT_TRUE(store_session_tokens(testsupport::jwt_expiring_in(3600), "rt"));
        LivePorts live;
        live.access_token = [] { return stored_access_token(); };
        live.language = [] { return std::optional<std::string>(); };
        live.idle_seconds = [] { return std::optional<std::uint64_t>(0); };
        pipeline_ports.live = LiveSessions::create(std::move(live));

        pipeline_ports.finish_timings = {};  // the real waits
        pipeline_ports.records.history = history;
        pipeline_ports.records.stats = Stats::create();
        pipeline_ports.records.stats->load_stats(dir.path() / "stats.json");
        change_ports([this](FinishPorts& d) {
            d.upload = {};
            d.record_to_history = {};
            d.newest_history_text = {};
            d.api_origin = [this] { return service.base_url(); };
        });
    }
    void TearDown() override {
        // The socket parked for a next hold closes before the service goes.
        pipeline_ports.live->discard_parked_session();
        dictation.reset();
        pipeline_ports.live.reset();
        service.stop();
    }

    // The program's own offline queue, sending to the stand-in service: its watcher runs on
    // `runtime`, waits with `sleep` and is woken by `wakeup`; `now` (when given) is its clock.
    void watch_the_queue(Runtime& runtime, WakeUp& wakeup, std::function<Task<void>(std::chrono::seconds)> sleep,
                         std::function<std::uint64_t()> now = {}) {
        QueuePorts& ports = pipeline_ports.offline;
        ports.delivery = desk.delivery;
        ports.api_origin = [this] { return service.base_url(); };
        ports.probe = [this] { return health_probe(service.base_url()); };
        ports.sleep = std::move(sleep);
        if (now) ports.now = std::move(now);
        ports.executor = runtime.executor();
        ports.keep_clip = {};
        remake_pipeline();
        runtime.spawn(dictation->offline->watch_connection(wakeup));
    }

    // Records `pattern` from the simulated microphone into a hold; with `live` it streams to a
    // session that was ready first.
    Hold record(const std::vector<double>& pattern, bool live, TargetWindow target) {
        LiveSessionPtr session;
        if (live) {
            session = pipeline_ports.live->open_live_session(service.base_url(), kDesktopDictation);
            (void)testsupport::eventually([&] { return session->ready.load(); }, 5s);
            EXPECT_TRUE(session->ready.load()) << "the live socket never said ready";
        }
        auto mic = std::make_shared<sim::SimMicrophone>("Mic", platform::AudioConfig{1, 16000, platform::SampleFormat::f32});
        auto signal = sim::generate_speech_like(16000, pattern);
        // The clip is exactly the pattern, however slowly the test notices its end.
        mic->set_signal(signal, /*stop_after_signal=*/true);
        mic->set_speed(4);
        audio.add_device(mic);
        auto buffer = std::make_shared<CaptureBuffer>();
        auto [stop, stop_rx] = capture_stop_channel();
        auto [report_tx, report_rx] = capture_report_channel();
        capture = std::jthread([this, buffer, rx = std::move(stop_rx), tx = std::move(report_tx)]() mutable {
            run_capture(audio, buffer, std::move(rx), std::move(tx), std::nullopt);
        });
        EXPECT_TRUE(report_rx.wait_for(3s).value_or(fail("no report")).has_value());
        if (session) session->attach(CaptureAudioSource{buffer}, [](const std::string&, bool) {});
        (void)testsupport::eventually([&] { return capture_snapshot(*buffer).samples.size() >= signal.size(); }, 5s);
        Hold hold{target, std::move(stop), std::chrono::steady_clock::now(), buffer, ++flags().hold_number, session};
        return hold;
    }

    // The sealed history file's texts, oldest first, once it holds n.
    std::vector<std::string> wait_for_history(std::size_t n) {
        (void)testsupport::eventually([&] { return history->kept_count() >= n; }, 5s);
        std::vector<std::string> texts;
        for (auto& item : history->page_of_kept_entries(std::nullopt, std::nullopt, std::nullopt).items)
            texts.insert(texts.begin(), item.text);
        return texts;
    }

    testsupport::TempDir dir;
    std::shared_ptr<DictationHistory> history = DictationHistory::create(
        {[] { return true; }, {}, [this] { return std::optional(dir.path() / "history.bin"); }, {}, {}});
    devservice::DevService service;
    std::shared_ptr<devservice::TranscribeRoute> transcribe;
    sim::SimAudio audio;
    std::jthread capture;
};

TEST_F(FinishEndToEnd, LiveRoadTypesTheWordsAndCountsThem) {
    devservice::SpeechScript script;
    script.words = {"Hello from the live road."};
    devservice::speech_socket(service).set_scripts({script});
    auto window = desk.app("notepad.exe");
    finish(record({0.2, 1.0, 0.3}, true, desk.target(window)));

    EXPECT_EQ(desk.desk.text_of(window), "Hello from the live road.") << ::testing::PrintToString(desk.log.lines());
    EXPECT_TRUE(desk.log.mentions("[dictation] path live ("));
    EXPECT_TRUE(transcribe->uploads().empty());
    EXPECT_EQ(wait_for_history(1), std::vector<std::string>{"Hello from the live road."});
    auto stats = read_whole(dir.path() / "stats.json");
    ASSERT_TRUE(stats.has_value());
    EXPECT_NE(stats->find("\"total\": 5"), std::string::npos) << *stats;
}

TEST_F(FinishEndToEnd, UploadRoadPastesAndGivesThePersonsClipboardBack) {
    transcribe->script_words("First line of the clip.\nSecond line.");
    ASSERT_TRUE(desk.clip.copy_as_program(desk.persons_clipboard()));
    auto window = desk.app("notepad.exe");
    finish(record({0.2, 1.0, 0.3}, false, desk.target(window)));
    desk.priv->wait_restores();

    EXPECT_EQ(desk.desk.text_of(window), "First line of the clip.\nSecond line.");
    EXPECT_TRUE(desk.log.mentions("[dictation] path upload because no live session ("));
    ASSERT_EQ(transcribe->uploads().size(), 1u);
    auto seen = transcribe->uploads()[0];
    EXPECT_EQ(seen.fields["feature"], "desktop_dictation");
    EXPECT_EQ(seen.audio.substr(0, 4), "RIFF");
    EXPECT_EQ(desk.clip.contents(), desk.persons_clipboard_given_back());
    EXPECT_EQ(wait_for_history(1), std::vector<std::string>{"First line of the clip.\nSecond line."});
    auto stats = read_whole(dir.path() / "stats.json");
    ASSERT_TRUE(stats.has_value());
    EXPECT_NE(stats->find("\"total\": 7"), std::string::npos) << *stats;
}

// The whole road from the keys: the dictation pair held on the simulated keyboard while the
// microphone plays speech, the live socket, and at release the finish types into the focused edit.
TEST_F(FinishEndToEnd, KeysHeldWithSpeechEndWithTheWordsInTheFocusedEdit) {
    constexpr std::uint16_t left_ctrl = 0xA2, left_win = 0x5B;
    devservice::SpeechScript script;
    script.words = {"Typed from the keys."};
    devservice::speech_socket(service).set_scripts({script, script});  // the warm socket, then the hold's
    install_pill_seam(recording_pill().seam());
    auto window = desk.app("notepad.exe");

    auto mic = std::make_shared<sim::SimMicrophone>("Desk mic", platform::AudioConfig{1, 16000, platform::SampleFormat::f32});
    mic->set_signal(sim::generate_speech_like(16000, {0.2, 2.0, 0.4}));
    audio.add_device(mic, true);
    sim::SimInput input;
    HoldPorts hold_deps;
    hold_deps.audio = &audio;
    hold_deps.keys = &input;
    hold_deps.foreground = [this, window] { return std::optional(desk.target(window)); };
    hold_deps.api_origin = service.base_url();
    std::shared_ptr<hotkeys::Hotkeys> engine;
    hold_deps.watch_keys = std::make_shared<EngineWatchKeys>([&] { return engine; });
    pipeline_ports.hold = hold_deps;  // the finish is the program's own: spawn_finish
    remake_pipeline();
    hotkeys::testing::FakeShell shell{input};
    hotkeys::HotkeysPorts keys_deps;
    keys_deps.input = &input;
    keys_deps.shell = &shell;
    PipelineDictationPort port(dictation->hold, dictation->finish);
    keys_deps.dictation = &port;
    engine = std::make_unique<hotkeys::Hotkeys>(keys_deps);
    engine->start(dir.path() / "hotkeys.json");

    input.press(left_ctrl);
    input.press(left_win);
    ASSERT_TRUE(desk.log.wait_for("[dictation] microphone open\n"));
    ASSERT_TRUE(recording_pill().wait_for_state([](const Json& s) { return s["state"] == "partial"; }, 10s))
        << "no live words came back while the keys were held";
    // Held until the service has a second of the hold's audio: a shorter hold is a quiet one.
    auto speech = devservice::speech_socket(service);
    (void)testsupport::eventually([&] {
        std::size_t most = 0;
        for (auto& c : speech.connections()) most = std::max(most, c.audio_bytes);
        return most >= 32000;
    }, 10s);
    input.release(left_win);
    input.release(left_ctrl);

    ASSERT_TRUE(recording_pill().wait_for_state([](const Json& s) { return s["state"] == "done"; }, 15s))
        << ::testing::PrintToString(desk.log.lines());
    EXPECT_EQ(desk.desk.text_of(window), "Typed from the keys.");
    EXPECT_TRUE(desk.log.mentions("[dictation] path live ("));
    EXPECT_EQ(wait_for_history(1), std::vector<std::string>{"Typed from the keys."});
    EXPECT_FALSE(flags().words_pending.load());

    // The watcher reads this test's engine: it must have seen the hold go before they do.
    ASSERT_TRUE(desk.log.wait_for_mention("[dictation] voice: longest pause "));
    engine.reset();
}

TEST_F(FinishEndToEnd, HoldsWhileTheServiceIsAwayAreKeptAndTypedOnceInOrderWhenItIsBack) {
    // First made, last gone: the watcher's suspended frames wait in the wake-ups' queues.
    Runtime watcher_runtime{2, 1};
    WakeUp wakeup;
    WakeUp never;  // the watcher's delays: only a wake-up ends them
    devservice::Conditions conditions(service);
    auto window = desk.app("notepad.exe");
    conditions.unreachable();
    watch_the_queue(watcher_runtime, wakeup, [&never](std::chrono::seconds) -> Task<void> { co_await never.wait(); });
    ASSERT_TRUE(desk.log.wait_for("[net] offline\n"));

    // Three holds; their order shows in the durations the service receives.
    const std::vector<std::vector<double>> holds{{0.2, 0.6, 0.2}, {0.2, 0.9, 0.2}, {0.2, 1.2, 0.2}};
    for (auto& pattern : holds) {
        finish(record(pattern, false, desk.target(window)));
        EXPECT_EQ(last_pill_state().value_or(Json()).value("text", ""), "Offline \u00b7 saving your words");
    }
    auto store = pending_store();
    ASSERT_TRUE(store.has_value());
    const auto kept = list_pending(store->folder);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(desk.desk.text_of(window), "");
    EXPECT_FALSE(online.load());

    transcribe->script_words("One.");
    transcribe->script_words("Two.");
    transcribe->script_words("Three.");
    ASSERT_TRUE(conditions.reachable().has_value());
    wakeup.wake();
    ASSERT_TRUE(desk.log.wait_for("[net] sent saved dictations: Flushed { typed: 3, copied: 0, kept: 0, "
                                  "offline: false, refused: None }\n"))
        << ::testing::PrintToString(desk.log.lines());

    EXPECT_TRUE(online.load());
    EXPECT_EQ(desk.desk.text_of(window), "One.Two.Three.");
    auto uploads = transcribe->uploads();
    ASSERT_EQ(uploads.size(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(uploads[i].fields["durationMs"], std::to_string(kept[i].duration_ms)) << "clip " << i;
    EXPECT_EQ(wait_for_history(3), (std::vector<std::string>{"One.", "Two.", "Three."}));
    EXPECT_TRUE(list_pending(store->folder).empty());
    EXPECT_TRUE(std::filesystem::is_empty(store->folder));

    watcher_runtime.stop();
    online = true;
}

// The service's refusal of the first `count` clip uploads, with the code and wait it names.
void refuse_uploads(devservice::DevService& service, int count, unsigned status, const std::string& code,
                    std::optional<std::uint32_t> retry_after_s) {
    auto refusal = devservice::Answer::json(status, code.empty() ? Json::object() : Json{{"code", code}});
    if (retry_after_s) refusal.header("Retry-After", std::to_string(*retry_after_s));
    service.filter_answers([refusal, left = std::make_shared<std::atomic<int>>(count)](
                               const devservice::Request& request, devservice::Answer answer) {
        if (request.method != "POST" || request.path != devservice::transcribe_path) return answer;
        return left->fetch_sub(1) > 0 ? refusal : answer;
    });
}

// A clip refused for now when the keys are let go, and again by the queue: each refusal of the same
// clip waits longer than the one before (the queue knows the clip the finish saved), and its
// words are typed once the service takes it.
TEST_F(FinishEndToEnd, AClipRefusedAtTheReleaseAndThenByTheQueueWaitsLongerEachTime) {
    struct Case {
        unsigned status;
        const char* code;
        std::optional<std::uint32_t> retry_after_s;
        std::vector<int> waits;  // after the release's refusal, then after each of the queue's
    } cases[] = {
        {503, "", std::nullopt, {2, 5, 10}},
        {429, "rate_limited", std::nullopt, {2, 5, 10}},
        {503, "unavailable", 3, {3, 5, 10}},
    };
    // First made, last gone: the watcher's suspended frames wait in the clock's and the wake-up's
    // queues.
    Runtime watcher_runtime{2, 1};
    FakeClock clock;
    WakeUp wakeup;
    std::atomic<std::uint64_t> ahead{0};  // how far the queue's clock is ahead of the real one
    auto window = desk.app("notepad.exe");
    watch_the_queue(watcher_runtime, wakeup, [&clock](std::chrono::seconds d) { return clock.sleep(d); },
                    [&ahead] { return now_ms() + ahead.load(); });
    auto store = pending_store();
    ASSERT_TRUE(store.has_value());

    std::string typed;
    std::map<std::string, std::size_t> said;  // each line's count so far
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
        const std::size_t uploads_before = transcribe->uploads().size();
        const std::string words = "Sent after " + std::to_string(c.waits.size()) + " waits of " + c.code + ".";
        transcribe->set_default_words(words);
        refuse_uploads(service, static_cast<int>(c.waits.size()), c.status, c.code, c.retry_after_s);
        finish(record({0.2, 0.6, 0.2}, false, desk.target(window)));
        EXPECT_EQ(last_pill_state().value_or(Json()).value("text", ""),
                  "The service is busy \u00b7 your words are kept and will be sent");
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            const auto line = "[net] a clip refused for now is sent again in " + std::to_string(c.waits[i]) + " s\n";
            ASSERT_TRUE(desk.log.wait_for(line, ++said[line])) << ::testing::PrintToString(desk.log.lines());
            EXPECT_EQ(transcribe->uploads().size(), uploads_before + i + 1);
            ahead += static_cast<std::uint64_t>(c.waits[i]) * 1000;
            wakeup.wake();
        }
        ASSERT_TRUE(desk.log.wait_for("[net] sent saved dictations: Flushed { typed: 1, copied: 0, kept: 0, "
                                      "offline: false, refused: None }\n",
                                      ++sent))
            << ::testing::PrintToString(desk.log.lines());
        typed += words;
        EXPECT_EQ(desk.desk.text_of(window), typed);
        EXPECT_TRUE(list_pending(store->folder).empty());
        ahead = 0;
    }
    watcher_runtime.stop();
}

// The service asks for an hour's wait when the keys are let go: the pill says what will happen
// (the words are kept, and come after the wait or from the tray), the clip is not sent again
// inside the wait however often the watcher is woken, and once the wait is over it is sent by
// itself, its words copied (too old by then to be typed into the window).
TEST_F(FinishEndToEnd, AnHoursWaitTheServiceAsksForIsHonouredAndTheClipThenSentByItself) {
    struct Case {
        unsigned status;
        const char* code;
    } cases[] = {{503, "unavailable"}, {429, "rate_limited"}};
    Runtime watcher_runtime{2, 1};
    FakeClock clock;
    WakeUp wakeup;
    std::atomic<std::uint64_t> ahead{0};
    auto window = desk.app("notepad.exe");
    watch_the_queue(watcher_runtime, wakeup, [&clock](std::chrono::seconds d) { return clock.sleep(d); },
                    [&ahead] { return now_ms() + ahead.load(); });
    auto store = pending_store();
    ASSERT_TRUE(store.has_value());

    // The lines of the runs that held back for the wait, so far.
    const auto held_back = [this] {
        const auto lines = desk.log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[net] saved dictations wait ") && line.ends_with(" s more, as the service asked\n");
        });
    };
    const auto wait_held_back = [&](std::ptrdiff_t n) {
        return testsupport::eventually([&] { return held_back() >= n; }, 20s);
    };
    std::size_t copied = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::size_t uploads_before = transcribe->uploads().size();
        const auto held_before = held_back();
        const std::string words = std::string("Copied after the wait of ") + c.code + ".";
        transcribe->set_default_words(words);
        refuse_uploads(service, 1, c.status, c.code, 3600);
        finish(record({0.2, 0.6, 0.2}, false, desk.target(window)));
        EXPECT_EQ(last_pill_state().value_or(Json()).value("text", ""),
                  "The service asks for a wait \u00b7 your words are kept, sent and copied after it, or sent from "
                  "the tray");
        // Woken as the finish wakes the program's watcher, it holds the clip back; woken again
        // half an hour later, it still does.
        wakeup.wake();
        ASSERT_TRUE(wait_held_back(held_before + 1)) << ::testing::PrintToString(desk.log.lines());
        const auto held_then = held_back();
        ahead += 1800 * 1000;
        wakeup.wake();
        ASSERT_TRUE(wait_held_back(held_then + 1)) << ::testing::PrintToString(desk.log.lines());
        EXPECT_EQ(transcribe->uploads().size(), uploads_before + 1) << "sent again inside the wait";
        EXPECT_EQ(list_pending(store->folder).size(), 1u);

        ahead += 1800 * 1000;
        wakeup.wake();
        ASSERT_TRUE(desk.log.wait_for("[net] sent saved dictations: Flushed { typed: 0, copied: 1, kept: 0, "
                                      "offline: false, refused: None }\n",
                                      ++copied))
            << ::testing::PrintToString(desk.log.lines());
        EXPECT_EQ(transcribe->uploads().size(), uploads_before + 2);
        EXPECT_EQ(desk.clipboard_text(), words);
        EXPECT_EQ(desk.desk.text_of(window), "");
        EXPECT_TRUE(list_pending(store->folder).empty());
        ahead = 0;
    }
    watcher_runtime.stop();
}

}  // namespace
}  // namespace vexo::testing
