// The keyring going away under the running program: the person signed in stays signed in for the
// run, and a hold's words are typed whatever the keyring does (here its daemon is killed after the
// sign-in, as a person's session may lose it).
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop_support/desktop_fixture.hpp"
#include "desktop_support/desktop_processes.hpp"
#include "desktop_support/sound_server.hpp"
#include "desktop_support/speaking_microphone.hpp"
#include "desktop_support/x_session.hpp"
#include "support/devservice_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gtktest::XSession;

constexpr const char* kWords = "Still signed in";

TEST(KeyringGoneWhileRunning, ThePersonStaysSignedInAndTheWordsAreTyped) {
    auto& session = XSession::get();
    testsupport::TempDir folder;
    std::string why;
    // The keyring on a bus of the test's own, which the program takes for its session bus.
    auto bus = session.another_bus(why);
    ASSERT_TRUE(bus) << why;
    auto keyring = Keyring::start(*bus, folder.path() / "keyring", why);
    ASSERT_TRUE(keyring) << why;

    auto speaking = start_speaking_microphone(folder.path());
    ASSERT_TRUE(speaking) << speaking.error();
    auto& mic = speaking->mic;
    const auto& clip = speaking->clip;

    testsupport::LocalPortLock port_lock;
    testsupport::DevServiceProcess service;
    auto port = service.start({"--port", std::to_string(VEXO_LOCAL_PORT), "--words", kWords});
    ASSERT_TRUE(port.has_value()) << port.error();

    std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", *bus}};
    for (const auto& [name, value] : speaking->server->client_env()) env[name] = value;
    const fs::path home = folder.path() / "home";
    ProgramRun program(testsupport::build_dir() / "vexo-dictation-local", home, env);
    install_browser(home);
    auto app = EntryApp::start(false, "Keyring gone");
    ASSERT_TRUE(app);

    ASSERT_TRUE(start_and_sign_in(program));
    // The sign-in brings Settings to the front; the person then goes back to the application.
    ASSERT_TRUE(program.wait_log("[settings] brought to the front")) << program.log_and_stacks();
    const std::size_t signed_out_before = program.log_count("there is no session to refresh");

    // The keyring's daemon dies while the program runs.
    keyring.reset();

    // Two holds: the first may find a live session opened before the keyring went, the second
    // opens its own.
    for (std::size_t hold = 1; hold <= 2; ++hold) {
        ASSERT_TRUE(app->set_text("plain", ""));
        ASSERT_TRUE(app->focus("plain"));
        {
            HeldPair keys;
            EXPECT_TRUE(program.wait_log("[dictation] start", hold)) << program.log();
            mic->play(clip);
            EXPECT_TRUE(mic->wait_played(60s));
            screenshot("keyring-gone-listening-" + std::to_string(hold));
        }

        EXPECT_TRUE(app->wait_changed("plain", std::string(kWords).size())) << hold << "\n" << program.log();
        EXPECT_EQ(app->text("plain"), kWords) << hold << "\n" << program.log();
        screenshot("keyring-gone-words-typed-" + std::to_string(hold));
        ASSERT_TRUE(program.wait_log("[dictation] typed ", hold)) << program.log();
    }
    EXPECT_EQ(program.log_count("there is no session to refresh"), signed_out_before) << program.log();
    EXPECT_EQ(program.log_count("[dictation] failed: signed_out"), 0u) << program.log();
    program.stop();
}

}  // namespace
}  // namespace vexo::desktoptest
