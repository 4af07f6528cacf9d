// `run` end to end on the simulated platform. Each case runs in a fresh process of its own (the
// platform and the process-wide values are set once per process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

#include "account/dictation_history.hpp"
#include "app/startup.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "dictation/offline.hpp"
#include "dictation/upload.hpp"
#include "platform/known_folders.hpp"
#include "platform/platform.hpp"
#include "platform/sim/process_platform.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/sim/sim_system.hpp"
#include "shared/process_values.hpp"
#include "shared/secrets.hpp"
#include "support/temp_dir.hpp"

namespace vexo {
namespace {

using platform::sim::SimShell;
using platform::sim::SimSystem;

// A system whose context thread cannot start, or whose context build fails inside the thread.
class BrokenSystem : public SimSystem {
public:
    bool refuse_threads = false;
    Result<std::unique_ptr<platform::ThreadHandle>> spawn_thread(std::string name, std::size_t stack,
                                                                 std::function<void()> body) override {
        if (refuse_threads) return fail("Resource temporarily unavailable (os error 11)");
        return SimSystem::spawn_thread(std::move(name), stack, std::move(body));
    }
    std::pair<int, int> large_icon_metrics() override { throw std::runtime_error("the context broke"); }
};

void install(SimSystem* system, SimShell* shell) {
    platform::install_platform(platform::sim::process_platform_bundle(system, shell));
}

// Asks the program to end with code 5 once its shell has built the app.
void quit_once_built(SimShell* shell) {
    std::thread([shell] {
        while (!shell->last_app()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        shell->last_app()->request_exit(5);
    }).detach();
}

class RunDeathTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The folder the starts of one death test share. Each start's child runs the test's body again
// from its beginning: the parent alone makes the folder, and names it in the environment the
// children inherit.
struct SharedRoot {
    const bool child = testing::internal::InDeathTestChild();
    std::optional<testsupport::TempDir> dir;
    std::optional<testsupport::ScopedEnv> named;
    std::filesystem::path path;

    SharedRoot() {
        if (!child) {
            dir.emplace();
            named.emplace("VEXO_TEST_PROFILE_ROOT", dir->path().string());
        }
        path = child ? std::filesystem::path(std::getenv("VEXO_TEST_PROFILE_ROOT")) : dir->path();
    }
};

// The system of a start as a desktop session makes it: HOME and the XDG folders under `home`, the
// program started by its name alone, its output to real files.
SimSystem* session_system(const std::filesystem::path& home) {
    auto* system = new SimSystem();
    system->set_env("HOME", home.string());
    for (const auto& [variable, base] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                         std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CACHE_HOME", "cache"}})
        system->set_env(variable, (home / base).string());
    system->set_args({"exe"});
    system->set_real_redirect(true);
    return system;
}

TEST_F(RunDeathTest, ContextThatFailsEndsWithCode101) {
    EXPECT_EXIT(
        {
            auto* system = new BrokenSystem();
            system->set_args({"exe", "--sign-in-url"});
            install(system, new SimShell());
            end_process(run());
        },
        testing::ExitedWithCode(exit_context_failed), "failed during its creation");
}

TEST_F(RunDeathTest, ContextThreadThatCannotStartEndsWithCode101) {
    EXPECT_EXIT(
        {
            auto* system = new BrokenSystem();
            system->refuse_threads = true;
            install(system, new SimShell());
            end_process(run());
        },
        testing::ExitedWithCode(exit_context_failed), "unable to create thread with 8MiB stack");
}

TEST_F(RunDeathTest, NormalModeOpensTheLogAssemblesTheShellAndRunsItsLoop) {
    testsupport::TempDir dir;
    const auto lad = dir.path().string();
    EXPECT_EXIT(
        {
            auto* system = new SimSystem();
            system->set_env("XDG_STATE_HOME", lad);
            system->set_args({"exe", "--autostart"});
            system->set_real_redirect(true);
            auto* shell = new SimShell();
            install(system, shell);
            quit_once_built(shell);
            int code = run();
            auto log = read_whole(std::filesystem::path(lad) / "Vexo Dictation" / "logs" / "vexo-dictation.log");
            bool ok = code == 5 && log &&
                      log->starts_with("[app] Vorlo 1.0.5 at login starting (site " VEXO_SITE_ORIGIN
                                       ", api " VEXO_API_ORIGIN ")\n[app] log at " +
                                       lad + "/Vexo Dictation/logs/vexo-dictation.log\n") &&
                      shell->last_build().steps.size() == 8;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A profile an earlier version kept where LOCALAPPDATA and APPDATA pointed: a start with those
// variables keeps it in use and notes it in the config home; a later start without them (as a
// desktop session starts the program) logs there too, runs no first run again and puts nothing in
// the XDG folders.
TEST_F(RunDeathTest, AProfileFoundThroughTheVariablesStaysInUseForAStartWithoutThem) {
    const SharedRoot shared;
    const bool child = shared.child;
    const std::filesystem::path& root = shared.path;
    const auto home = root / "home";
    const auto local = root / "lad" / "Vexo Dictation", roaming = root / "ad" / "ai.vexo.dictation";
    const auto log_path = local / "logs" / "vexo-dictation.log";
    for (const auto& [file, text] : {std::pair{log_path, "[test] the earlier profile's log\n"},
                                     std::pair{roaming / "autostart-set", "1"}, std::pair{roaming / "hotkeys.json", "{}"}}) {
        if (child) break;
        std::filesystem::create_directories(file.parent_path());
        ASSERT_TRUE(write_atomic(file, text));
    }
    const auto start = [&](bool with_variables) {
        EXPECT_EXIT(
            {
                auto* system = session_system(home);
                if (with_variables) {
                    system->set_env("LOCALAPPDATA", (root / "lad").string());
                    system->set_env("APPDATA", (root / "ad").string());
                }
                auto* shell = new SimShell();
                install(system, shell);
                quit_once_built(shell);
                std::_Exit(run() == 5 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    };
    start(true);
    start(false);
    const std::string log = read_whole(log_path).value_or("");
    EXPECT_TRUE(log.starts_with("[test] the earlier profile's log\n")) << log;
    std::size_t starts = 0;
    for (auto at = log.find(" starting (site "); at != std::string::npos; at = log.find(" starting (site ", at + 1)) ++starts;
    EXPECT_EQ(starts, 2u) << log;
    EXPECT_EQ(read_whole(roaming / "autostart-set"), "1");
    EXPECT_TRUE(std::filesystem::exists(home / "config" / std::string(platform::earlier_folders_record)));
    EXPECT_FALSE(std::filesystem::exists(home / "config" / "ai.vexo.dictation" / "autostart-set")) << "a first run again";
    EXPECT_FALSE(std::filesystem::exists(home / "state" / "Vexo Dictation")) << "a log in the XDG folders";
}

// A start without the variables, before any start had noted the earlier profile, used the XDG
// folders and kept a dictation there (in its history, and a saved clip not sent yet). The next start
// with the variables finds the earlier profile again and keeps it in use: the dictation made in
// between comes along into it (shown in its history, sent from its queue) instead of staying
// unseen in folders no start reads any more.
TEST_F(RunDeathTest, DictationsKeptByAStartThatUsedTheXdgFoldersComeAlongIntoTheEarlierProfile) {
    const SharedRoot shared;
    const bool child = shared.child;
    const std::filesystem::path& root = shared.path;
    const auto home = root / "home";
    const auto local = root / "lad" / "Vexo Dictation", xdg_local = home / "data" / "Vexo Dictation";
    HistoryKey key;
    key.fill(7);
    if (!child) {
        std::filesystem::create_directories(local / "logs");
        ASSERT_TRUE(write_atomic(local / "logs" / "vexo-dictation.log", "[test] the earlier profile's log\n"));
        auto earlier = seal_history(key, {Entry{"Said long before.", now_ms() - 60'000}});
        ASSERT_TRUE(earlier);
        ASSERT_TRUE(write_atomic(local / "dictation-history.bin",
                                 std::string_view(reinterpret_cast<const char*>(earlier->data()), earlier->size())));
    }
    const auto start = [&](bool with_variables) {
        EXPECT_EXIT(
            {
                auto* system = session_system(home);
                if (with_variables) system->set_env("LOCALAPPDATA", (root / "lad").string());
                auto* shell = new SimShell();
                install(system, shell);
                // This computer's key, as the keyring keeps it from one start to the next.
                if (!secret_set(profile_name(app_identifier), history_key_account, base64_encode(key, Base64::Standard)))
                    std::_Exit(2);
                quit_once_built(shell);
                std::_Exit(run() == 5 ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    };
    start(false);
    const std::string said = "Said in between, while the XDG folders were in use.";
    if (!child) {
        // What that start kept of a dictation: its words in the history, and a clip still to send.
        auto between = seal_history(key, {Entry{said, now_ms()}});
        ASSERT_TRUE(between);
        std::filesystem::create_directories(xdg_local);
        ASSERT_TRUE(write_atomic(xdg_local / "dictation-history.bin",
                                 std::string_view(reinterpret_cast<const char*>(between->data()), between->size())));
        ASSERT_TRUE(save_clip(PendingStore{xdg_local / "pending-dictations", key}, wav_bytes(std::vector<std::int16_t>(1600, 9)),
                              100, std::nullopt, now_ms()));
    }
    start(true);

    const auto history = read_whole(local / "dictation-history.bin");
    ASSERT_TRUE(history);
    const auto kept = load_history(key, std::span(reinterpret_cast<const std::uint8_t*>(history->data()), history->size()));
    ASSERT_TRUE(kept);
    std::vector<std::string> texts;
    for (const auto& entry : kept->entries) texts.push_back(entry.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Said long before.", said}));
    EXPECT_FALSE(std::filesystem::exists(xdg_local / "dictation-history.bin")) << "kept twice";
    EXPECT_EQ(list_pending(local / "pending-dictations").size(), 1u);
    EXPECT_TRUE(list_pending(xdg_local / "pending-dictations").empty());
    const std::string log = read_whole(local / "logs" / "vexo-dictation.log").value_or("");
    EXPECT_NE(log.find("[app] the dictations kept at " + (xdg_local / "dictation-history.bin").string() +
                       " are carried over into this profile's history (1 new)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[app] 1 saved dictation(s) kept at " + (xdg_local / "pending-dictations").string() +
                       " are carried over into this profile's, to be sent from here"),
              std::string::npos)
        << log;
}

TEST_F(RunDeathTest, ShellThatCannotBeBuiltIsAFatalStop) {
    EXPECT_DEATH(
        {
            auto* system = new SimSystem();
            system->set_args({"exe"});
            auto* shell = new SimShell();
            shell->fail_builds("WebView2 is missing");
            install(system, shell);
            end_process(run());
        },
        "error while building the app: WebView2 is missing");
}

}  // namespace
}  // namespace vexo
