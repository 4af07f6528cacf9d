// The self-test's whole run against the stand-in service in process: the clip played live, the
// words awaited, the cut clip uploaded, and the verdict with its keys in byte order.
#include <gtest/gtest.h>

#include "account/session_tokens.hpp"
#include "app/self_test_run.hpp"
#include "base/files.hpp"
#include "devservice/speech_socket.hpp"
#include "devservice/transcribe_route.hpp"
#include "dictation/capture.hpp"
#include "dictation/live_session.hpp"
#include "platform/sim/sim_audio.hpp"
#include "support/auth_service_fixture.hpp"
#include "support/tokens.hpp"

namespace vexo {
namespace {

namespace sim = platform::sim;
using devservice::SpeechScript;

// Keys are collected in the object's iteration order, so the comparisons below check the verdict's
// key order as well as its key set.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : object.items()) keys.push_back(key);
    return keys;
}

class SelfTest : public testsupport::AuthServiceTest {
protected:
    void SetUp() override {
        AuthServiceTest::SetUp();
        transcribe = devservice::TranscribeRoute::install(service);
        // The token given here is the one expected later in the upload's Bearer header.
        ASSERT_TRUE(set_self_test_token("token-from-the-file"));
    }

    // A 16 kHz mono WAV file of the samples; the samples as the clip reads them.
    std::string clip_file(const std::vector<float>& mono) {
        // Keeps the int16 form the reader will produce, for comparison with what the speech socket
        // and the upload received.
        clip = f32_to_i16(mono);
        auto path = local_dir.path() / "clip.wav";
        auto bytes = sim::wav_bytes_i16(clip, 16000);
        EXPECT_TRUE(write_whole(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        return path.string();
    }
    Json self_test(const std::string& path) {
        LivePorts live;
        live.access_token = [] { return stored_access_token(); };
        live.language = [] { return std::optional<std::string>(); };
        live.idle_seconds = [] { return std::optional<std::uint64_t>(0); };
        return run(run_self_test_at(origin(), path, "Vorlo 1.0.5", std::move(live)));
    }
    void script_live_words(std::vector<std::string> words) {
        SpeechScript script;
        script.words = std::move(words);
        // A single script, for the one live connection the self-test opens.
        devservice::speech_socket(service).set_scripts({script});
    }

    std::shared_ptr<devservice::TranscribeRoute> transcribe;
    std::vector<std::int16_t> clip;
};

TEST_F(SelfTest, SpokenClipGoesBothRoads) {
    script_live_words({"Hello from the live road."});
    transcribe->set_default_words("Hello from the upload.");
    // Speech-like segments of 0.2 + 1.0 + 0.3 s make a 1.5 s clip, hence clipMs 1500.
    auto verdict = self_test(clip_file(sim::generate_speech_like(16000, {0.2, 1.0, 0.3})));

    // The keys come in byte order, as keys_in_byte_order sorts them.
    EXPECT_EQ(keys_of(verdict), (std::vector<std::string>{"api", "app", "clipMs", "live", "ok", "upload"}));
    EXPECT_EQ(keys_of(verdict["live"]),
              (std::vector<std::string>{"doneMs", "heard", "ok", "polish", "settledMs", "wouldType"}));
    EXPECT_EQ(keys_of(verdict["upload"]), (std::vector<std::string>{"model", "ms", "ok", "text"}));
    EXPECT_EQ(verdict["ok"], true) << verdict.dump(2);
    EXPECT_EQ(verdict["api"], origin());
    EXPECT_EQ(verdict["app"], "Vorlo 1.0.5");
    EXPECT_EQ(verdict["clipMs"], 1500);
    EXPECT_EQ(verdict["live"]["heard"], "Hello from the live road.");
    EXPECT_EQ(verdict["live"]["wouldType"], "Hello from the live road.");
    EXPECT_EQ(verdict["live"]["polish"], "not asked");
    // The settled time can come no later than the done time.
    EXPECT_LE(verdict["live"]["settledMs"].get<std::uint64_t>(), verdict["live"]["doneMs"].get<std::uint64_t>());
    EXPECT_EQ(verdict["upload"]["text"], "Hello from the upload.");
    EXPECT_EQ(verdict["upload"]["model"], "dev-upload-model");

    // The whole clip went live, and nothing after its end.
    std::string clip_bytes(reinterpret_cast<const char*>(clip.data()), clip.size() * 2);
    auto connections = devservice::speech_socket(service).connections();
    // Exactly one connection must have carried the whole clip byte for byte, neither cut short nor
    // padded.
    auto played = std::count_if(connections.begin(), connections.end(),
                                [&](const auto& c) { return c.audio() == clip_bytes; });
    EXPECT_EQ(played, 1);
    // One hold, one socket: no spare is warmed for a next hold that never comes.
    EXPECT_EQ(connections.size(), 1u);

    // The upload carries the clip cut to its speech, with the token from the file.
    ASSERT_EQ(transcribe->uploads().size(), 1u);
    auto seen = transcribe->uploads()[0];
    auto cut = trim_to_speech(clip);
    // The upload is a 44-byte WAV header followed by 2 bytes for each sample kept by
    // trim_to_speech.
    EXPECT_EQ(seen.audio.size(), 44 + cut.size() * 2);
    // durationMs is the cut's sample count divided by 16, rounded down; for example 8000 samples
    // gives "8000" / 16 = 500.
    EXPECT_EQ(seen.fields["durationMs"], std::to_string(cut.size() / 16));
    EXPECT_EQ(seen.fields["feature"], "desktop_dictation");
    EXPECT_EQ(seen.authorization, "Bearer token-from-the-file");
}

TEST_F(SelfTest, SilenceGivesTheLiveReasonAndAnEmptyCut) {
    script_live_words({});
    // Half a second of zeros gives clipMs 500, and trim_to_speech keeps none of it.
    auto verdict = self_test(clip_file(sim::generate_zeros(16000, 0.5)));

    // The live part reduces to ok false with its reason; no heard or timing keys appear.
    EXPECT_EQ(verdict["live"], (Json{{"ok", false}, {"why", "no words came live"}})) << verdict.dump(2);
    EXPECT_EQ(verdict["clipMs"], 500);
    EXPECT_EQ(verdict["ok"], false);
    ASSERT_EQ(transcribe->uploads().size(), 1u);
    EXPECT_EQ(transcribe->uploads()[0].audio.size(), 44u) << "a WAV header and no samples";
    EXPECT_EQ(transcribe->uploads()[0].fields["durationMs"], "0");
}

TEST_F(SelfTest, AClipThatIsNotPcm16IsTheErrorVerdictAndNothingElse) {
    auto not_wav = local_dir.path() / "notes.txt";
    // The text begins "RIFF" but is not a valid WAVE file, so it fails at the header.
    ASSERT_TRUE(write_whole(not_wav, "RIFF but not really a WAVE file"));
    for (auto path : {not_wav, local_dir.path() / "missing.wav"}) {
        EXPECT_EQ(json_compact(self_test(path.string())), R"({"error":"the clip is not a PCM16 WAV","ok":false})")
            << path;
    }
    // Neither a live connection nor an upload was made: a clip error stops the run before both.
    EXPECT_TRUE(devservice::speech_socket(service).connections().empty());
    EXPECT_TRUE(transcribe->uploads().empty());
}

TEST_F(SelfTest, ARefusedTokenIsNeverRefreshedWithTheStoredSession) {
    const auto stored_access = testsupport::jwt_expiring_in(3600);
    ASSERT_TRUE(store_session_tokens(stored_access, "stored-refresh"));
    // The upload endpoint answers 401.
    transcribe->script_status(401);
    auto verdict = self_test(clip_file(sim::generate_speech_like(16000, {0.1, 0.3})));

    EXPECT_EQ(verdict["upload"], (Json{{"failure", "signed_out"}, {"ok", false}})) << verdict.dump(2);
    // No refresh request was sent, and both stored tokens are left as they were.
    EXPECT_TRUE(service.requests_to("POST", "/api/v1/auth/refresh").empty());
    EXPECT_EQ(read_session_token(refresh_token_name), "stored-refresh");
    EXPECT_EQ(read_session_token(access_token_name), stored_access);
}

TEST(SelfTestVerdict, KeysInByteOrderAtEveryDepth) {
    // Objects are sorted by key bytes at every depth, while arrays keep their order. '_' (0x5F)
    // comes before 'a', and 'Z' (0x5A) before 'z'.
    Json mixed = Json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"Z":0},"_":null})");
    EXPECT_EQ(json_compact(keys_in_byte_order(mixed)), R"({"_":null,"a":{"Z":0,"z":[{"x":2,"y":1}]},"b":1})");

    auto verdict = self_test_verdict("https://api.vx.test", "Vorlo 1.0.5", 1234, live_verdict("no words came live"),
                                     upload_verdict(UploadText{"  ", "m"}, 7));
    EXPECT_EQ(json_compact(verdict),
              R"({"api":"https://api.vx.test","app":"Vorlo 1.0.5","clipMs":1234,"live":{"ok":false,"why":"no words came live"},)"
              R"("ok":false,"upload":{"model":"m","ms":7,"ok":false,"text":"  "}})");
    auto heard = live_verdict(LiveHeard{900, "hi", "nothing to change", 400, " \n"});
    // The last field holds only a space and a newline, which counts as nothing to type.
    EXPECT_EQ(heard["ok"], false) << "white space alone is nothing to type";
    // An offline notice becomes failure "offline" with no time reported.
    EXPECT_EQ(upload_verdict(NoticeKind(NoticeKind::Offline), 5), (Json{{"failure", "offline"}, {"ok", false}}));
}

}  // namespace
}  // namespace vexo
