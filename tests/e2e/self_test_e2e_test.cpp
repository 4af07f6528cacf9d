// The real program built for the stand-in service (vexo-dictation-local) dictates a spoken clip
// through the stand-in service running as a process on its loopback port.
#include <gtest/gtest.h>

#include "app/self_test_clip.hpp"
#include "base/json.hpp"
#include "e2e/program_run.hpp"
#include "support/devservice_process.hpp"

namespace vexo {
namespace {

using testsupport::LocalPortLock;

// The lock is taken before the service starts because the service and the program built for it
// both use the fixed VEXO_LOCAL_PORT, which the "api" check below expects.
TEST(SelfTestEndToEnd, ASpokenClipThroughTheStandInServiceProcess) {
    const std::string sentence = "Hold the keys, say a few words, and let go.";
    testsupport::TempDir dir;
    LocalPortLock lock;
    ASSERT_TRUE(lock.held());
    testsupport::DevServiceProcess service;
    // The service is handed `sentence` through --words, so every text the verdict reports below
    // (heard, wouldType, upload text) must equal it exactly.
    auto port = service.start({"--port", std::to_string(VEXO_LOCAL_PORT), "--words", sentence});
    ASSERT_TRUE(port.has_value()) << port.error();

    // espeak-ng speaks at 22,050 Hz: the program's reader takes it to 16 kHz itself.
    auto clip = dir.path() / "spoken.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + clip.string() + "' '" + sentence + "'").c_str()), 0);
    ASSERT_TRUE(write_whole(dir.path() / "token", "local-dev-token\n"));
    auto bytes = read_whole(clip);
    ASSERT_TRUE(bytes.has_value());
    // The test decodes the clip itself so that clip_ms of its sample count gives the clipMs the
    // verdict must report, with no length written into the test.
    auto samples = read_wav_clip(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    ASSERT_TRUE(samples.has_value()) << samples.error();

    // Under env -i only HOME reaches the program, and the token comes from the file written above.
    auto run = run_program(dir, "HOME='" + (dir.path() / "home").string() + "'",
                           "--self-test '" + clip.string() + "' --token-file '" + (dir.path() / "token").string() + "'",
                           "vexo-dictation-local");
    EXPECT_EQ(run.exit_code, 0);
    auto verdict = parse_json(run.out);
    ASSERT_TRUE(verdict.has_value()) << run.out << run.err;
    EXPECT_EQ((*verdict)["ok"], true) << run.out << run.err;
    EXPECT_EQ((*verdict)["api"], "http://127.0.0.1:" + std::to_string(VEXO_LOCAL_PORT));
    EXPECT_EQ((*verdict)["app"], "Vorlo 1.0.5");
    EXPECT_EQ((*verdict)["clipMs"], clip_ms(samples->size()));
    EXPECT_GT(clip_ms(samples->size()), 2500u) << "about three seconds of speech";
    EXPECT_EQ((*verdict)["live"]["heard"], sentence);
    EXPECT_EQ((*verdict)["live"]["wouldType"], sentence);
    EXPECT_EQ((*verdict)["upload"]["text"], sentence);
    // rfind at position 0 tests a prefix: "api" must come first among the keys, on its own line
    // with two spaces of indent.
    EXPECT_EQ(run.out.rfind("{\n  \"api\": ", 0), 0u) << "pretty-printed, keys in byte order";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "lad")) << "the self-test opens no log";
}

}  // namespace
}  // namespace vexo
