/*
 * Exercises SimSystem, the scripted operating-system layer, mostly one service per test. Most
 * services answer with whatever a setter scripted and record each call for later inspection.
 * Threads are real, so stack size and exceptions are observed from inside them, and stream
 * redirection works on a real temporary file. env_text sits on top of env_raw and adds a UTF-8
 * check.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/sim/sim_system.hpp"

namespace vexo::platform::sim {
namespace {

TEST(SimSystem, EnvTextRefusesWhatIsNotUtf8) {
    SimSystem sys;
    sys.set_env("GOOD", "DESK 1");
    sys.set_env("EMPTY", "");
    sys.set_env("BAD", std::string("\xff\xfe", 2));
    sys.set_env("SURROGATE", "\xed\xa0\x80");
    EXPECT_EQ(env_text(sys, "GOOD"), "DESK 1");
    EXPECT_EQ(env_text(sys, "EMPTY"), "");
    // The invalid bytes and the SURROGATE value are both refused as text, yet env_raw still
    // returns them. An empty value is valid text, while an unset name is absent.
    EXPECT_EQ(env_text(sys, "BAD"), std::nullopt);
    EXPECT_EQ(env_text(sys, "SURROGATE"), std::nullopt);
    EXPECT_TRUE(sys.env_raw("BAD").has_value());
    EXPECT_EQ(env_text(sys, "UNSET"), std::nullopt);
}

TEST(SimSystem, ThreadGetsTheStackSizeAskedFor) {
    SimSystem sys;
    std::size_t seen = 0;
    // The lambda reads its own thread's stack size through the glibc pthread_getattr_np call.
    auto thread = sys.spawn_thread("ctx", 8 * 1024 * 1024, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread);
    EXPECT_TRUE((*thread)->join());
    // The check is at least, not equal, because the system may round the requested size up.
    EXPECT_GE(seen, 8u * 1024 * 1024);
}

TEST(SimSystem, ThreadThatThrowsJoinsAsAbnormal) {
    SimSystem sys;
    auto thread = sys.spawn_thread("bad", 1 << 20, [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(thread);
    // An exception escaping the thread body is caught, and join returns an error whose text
    // contains the exception's message.
    auto joined = (*thread)->join();
    ASSERT_FALSE(joined);
    EXPECT_NE(joined.error().find("boom"), std::string::npos);
}

TEST(SimSystem, ShellOpenRecordsAndAnswersTheScriptedResult) {
    SimSystem sys;
    // Unscripted, shell_open answers a value above 32. After set_shell_open_result(2) it answers
    // 2, and both targets are recorded in call order.
    EXPECT_GT(sys.shell_open("https://a.test/"), 32);
    sys.set_shell_open_result(2);
    EXPECT_EQ(sys.shell_open("https://b.test/"), 2);
    EXPECT_EQ(sys.opened(), (std::vector<std::string>{"https://a.test/", "https://b.test/"}));
}

TEST(SimSystem, NamedMutexOutcomes) {
    SimSystem sys;
    sys.hold_mutex_elsewhere("Local\\Other");
    // The first create of a name reports Created and any later one reports AlreadyExisted, as does
    // a name held elsewhere.
    EXPECT_EQ(sys.create_named_mutex("Local\\Mine").outcome, NamedMutexOutcome::Created);
    EXPECT_EQ(sys.create_named_mutex("Local\\Mine").outcome, NamedMutexOutcome::AlreadyExisted);
    EXPECT_EQ(sys.create_named_mutex("Local\\Other").outcome, NamedMutexOutcome::AlreadyExisted);
    // From here on, every create fails with this text.
    sys.fail_mutexes("access denied");
    auto failed = sys.create_named_mutex("Local\\Third");
    EXPECT_EQ(failed.outcome, NamedMutexOutcome::Failed);
    EXPECT_EQ(failed.error, "access denied");
}

TEST(SimSystem, NetworkWaitWakesOnTrigger) {
    SimSystem sys;
    std::optional<Result<void>> got;
    std::thread waiter([&] { got = sys.wait_network_change(); });
    // The Result passed to trigger_network_change is what the waiting thread's wait_network_change
    // returns.
    sys.trigger_network_change(fail("no table"));
    waiter.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error(), "no table");
}

TEST(SimSystem, ScriptedReadings) {
    SimSystem sys;
    sys.set_idle_seconds(std::uint64_t{700});
    EXPECT_EQ(sys.idle_seconds().value(), 700u);
    sys.set_cursor(fail("no desktop"));
    EXPECT_FALSE(sys.cursor_position());
    sys.set_registry(RegistryHive::CurrentUser, "Software\\T", "V", RegistryValue{std::uint32_t{1}});
    EXPECT_EQ(std::get<std::uint32_t>(sys.read_registry(RegistryHive::CurrentUser, "Software\\T", "V").value()), 1u);
    EXPECT_FALSE(sys.read_registry(RegistryHive::LocalMachine, "Software\\T", "V"));
    sys.set_hidden_output("tasklist", std::string("\"PowerToys.exe\""));
    EXPECT_EQ(sys.run_hidden("tasklist", {"/NH"}).value(), "\"PowerToys.exe\"");
    // An unscripted command fails but is still recorded, so two runs are listed.
    EXPECT_FALSE(sys.run_hidden("missing", {}));
    EXPECT_EQ(sys.hidden_runs().size(), 2u);
}

TEST(SimSystem, RedirectOpensTheFileTruncatingOrAppending) {
    // The process id in the directory name keeps concurrent test processes from sharing the file.
    auto dir = std::filesystem::temp_directory_path() / ("vexo-redirect-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "out.log";
    { std::ofstream(file) << "old"; }
    SimSystem sys;
    // With false the file is kept and its three bytes remain; with true it is truncated to zero.
    ASSERT_TRUE(sys.redirect_std_streams(file, false));
    EXPECT_EQ(std::filesystem::file_size(file), 3u);
    ASSERT_TRUE(sys.redirect_std_streams(file, true));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    // Opening in a missing directory fails and is not recorded, which leaves two redirects.
    EXPECT_FALSE(sys.redirect_std_streams(dir / "missing" / "x.log", false));
    EXPECT_EQ(sys.redirects().size(), 2u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexo::platform::sim
