// The real executable in its sign-in-URL mode.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>

#include "e2e/program_run.hpp"

namespace vexo {
namespace {

// Every parameter is fixed except the code challenge (43 characters, an unpadded base64url SHA-256
// digest) and the state (22 characters), which differ per attempt; device_name is COMPUTERNAME
// "DESK 1" percent-encoded.
const std::regex kUrl(
    VEXO_SITE_ORIGIN "/login\\?deviceLogin=true&prompt=none&client_id=vexo-dictation"
                     "&redirect_uri=vexo-dictation%3A%2F%2Fauth%2Fcallback&code_challenge=[A-Za-z0-9_-]{43}"
                     "&code_challenge_method=S256&state=[A-Za-z0-9_-]{22}"
                     "&device_id=vdict_adefa9db28daec3e&device_name=DESK%201");

TEST(SignInUrlMode, PrintsTheUrlAndOpensNoLog) {
    testsupport::TempDir dir;
    auto home = dir.path() / "home";
    // --self-test is passed as well, yet the output must still be the URL alone, so --sign-in-url
    // is the mode that runs.
    auto run = run_program(dir, "COMPUTERNAME='DESK 1' HOME='" + home.string() + "'",
                           "--self-test clip.wav --sign-in-url");
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    // The newline is cut off first because regex_match must match the whole string.
    EXPECT_TRUE(std::regex_match(run.out.substr(0, run.out.size() - 1), kUrl)) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(std::filesystem::exists(home)) << "no folder made";

    // A fresh attempt each time.
    auto again = run_program(dir, "COMPUTERNAME='DESK 1'", "--sign-in-url");
    // Only the random challenge and state can make these two outputs differ.
    EXPECT_NE(again.out, run.out);
}

TEST(SignInUrlMode, WritesTheOutFileWithoutALineEnd) {
    testsupport::TempDir dir;
    auto file = dir.path() / "url.txt";
    auto run = run_program(dir, "COMPUTERNAME='DESK 1'", "--sign-in-url --out '" + file.string() + "'");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    auto content = read_whole(file).value_or("");
    // The whole content is matched, so any line end in the file fails the pattern.
    EXPECT_TRUE(std::regex_match(content, kUrl)) << content;
}

TEST(SignInUrlMode, AnOutFileThatCannotBeWrittenIsSaidOnStandardError) {
    testsupport::TempDir dir;
    // The "no" folder is never made, so the write must fail.
    auto file = dir.path() / "no" / "url.txt";
    auto run = run_program(dir, "COMPUTERNAME='DESK 1'", "--sign-in-url --out '" + file.string() + "'");
    // A failed write still ends the process with 0; the failure shows only on standard error.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("the result could not be written to " + file.string()), std::string::npos) << run.err;
}

TEST(SelfTestMode, ReportsItsVerdictAsJsonAndEndsWithZero) {
    testsupport::TempDir dir;
    // The token file names nothing on disk: the verdict carries the token error while the exit
    // status stays 0.
    auto run = run_program(dir, "", "--self-test clip.wav --token-file '" + (dir.path() / "none").string() + "'");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.rfind("{\"ok\":false,\"error\":\"token file: ", 0), 0u) << run.out;
}

}  // namespace
}  // namespace vexo
