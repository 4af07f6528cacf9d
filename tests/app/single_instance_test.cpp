/*
 * Checks the single-instance path. is_link decides which arguments count as deep links.
 * on_second_launch routes a handed-over command line to the shell's deep-link facility or to
 * Settings. claim_single_instance makes one process the listener, and later starts hand it their
 * arguments and working folder. The socket tests make several claims in one process under a
 * temporary root, so the first claim must stay alive until the second has handed over, and
 * releasing its listener lets the next claim become the first copy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "app/single_instance.hpp"
#include "base/log.hpp"
#include "platform/sim/sim_shell.hpp"
#include "platform/single_instance_socket.hpp"
#include "shared/follow_ups.hpp"
#include "support/process_scope.hpp"
#include "support/temp_dir.hpp"

using namespace vexo;

// Each row pairs an argument with what is_link answers. The scheme matches in any letter case and
// must stand at the very start, followed by "://". A single slash, backslashes, a multi-byte
// character inside the prefix, or the scheme appearing later in an https URL all fail.
TEST(SingleInstance, LinkTable) {
    struct Case {
        std::string arg;
        bool link;
    } cases[] = {
        {"vexo-dictation://auth/callback?code=a&state=b", true},
        {"VEXO-DICTATION://AUTH/CALLBACK?code=a", true},
        {"Vexo-Dictation://settings", true},
        {"vexo-dictation://", true},        // exactly 17 bytes
        {"vexo-dictation:/", false},        // 16 bytes
        {"vexo-dictation:\\\\settings", false},
        {"--autostart", false},
        {"", false},
        {"vexo-dictatio\xc3\xa9://x", false},  // a multi-byte character across the prefix
        {"vexo-dictation:\xc3\xa9/x", false},
        {"https://vexo-dictation://", false},
    };
    // Streaming c.arg into the failure message names the failing row, since the loop keeps no
    // index.
    for (const auto& c : cases) EXPECT_EQ(is_link(c.arg), c.link) << c.arg;
}

// Every second launch is first offered whole to the deep-link port; links:N counts all arguments,
// program path included. Settings opens on its general section only when the port reports the
// arguments as not taken.
TEST(SingleInstance, SecondLaunchOpensSettingsUnlessALinkCame) {
    FollowUps follow_ups;
    platform::sim::SimShell shell;
    platform::ShellConfig config;
    config.deep_link_schemes = {"vexo-dictation"};
    // value() stops the test if building fails, so every case runs against a built app handle
    // registered for the vexo-dictation scheme.
    auto app = shell.builder()->build(config).value();
    std::vector<std::string> calls;
    std::vector<std::string> log;
    // The sink captures log lines so each case can require exactly one hand-over line. It is reset
    // to nullptr at the end because the lambda refers to this test's locals.
    set_log_sink([&](std::string_view line) { log.emplace_back(line); });
    // The hooks must be installed before on_second_launch runs, which reaches the deep-link and
    // settings handlers only through these ports.
    follow_ups.install([&](FollowUpPorts& h) {
        // The stand-in shell's deep-link facility decides what it takes.
        h.deep_link_args = [&](const std::vector<std::string>& args) {
            calls.push_back("links:" + std::to_string(args.size()));
            // The port returns what the app handle answers, and on_second_launch acts on it: a
            // delivered link suppresses the Settings fallback.
            return app->deliver_link_args(args);
        };
        h.open_settings = [&](const std::string& section) { calls.push_back("settings:" + section); };
    });
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        {{"/opt/vexo"}, {"links:1", "settings:general"}},
        {{"/opt/vexo", "--autostart"}, {"links:2", "settings:general"}},
        {{"/opt/vexo", "VEXO-DICTATION://auth/callback?code=1"}, {"links:2"}},
        // A link the facility does not take brings up Settings instead of being dropped.
        {{"/opt/vexo", "vexo-dictation://settings", "--x"}, {"links:3", "settings:general"}},
        {{"/opt/vexo", "--autostart", "vexo-dictation://settings/general"}, {"links:3", "settings:general"}},
        {{"/opt/vexo", "vexo-dictation://a b"}, {"links:2", "settings:general"}},
        {{"/opt/vexo", "vexo-dictation://%"}, {"links:2", "settings:general"}},
        {{"/opt/vexo", "vexo-dictation:/"}, {"links:2", "settings:general"}},
    };
    for (const auto& c : cases) {
        // Both recorders outlive the loop and collect from every call, so they are emptied per
        // case.
        calls.clear();
        log.clear();
        // The third argument is the second launch's working folder; these cases do not vary it.
        on_second_launch(follow_ups, c.args, "/home");
        EXPECT_EQ(calls, c.want);
        EXPECT_EQ(log, std::vector<std::string>{"[shell] a second launch handed over to this copy\n"});
    }
    set_log_sink(nullptr);
}

namespace {

// Collects hand-overs from the listener's callback, which may run on another thread than the test,
// hence the mutex and the condition variable the test waits on.
struct Received {
    std::mutex m;
    std::condition_variable cv;
    std::vector<platform::LaunchHandOver> launches;

    void add(platform::LaunchHandOver l) {
        std::lock_guard g(m);
        launches.push_back(std::move(l));
        // Notifying under the lock after the push means a waiter whose predicate then sees the
        // element cannot miss the wake-up.
        cv.notify_all();
    }
};

}  // namespace

TEST(SingleInstanceSocket, SecondCopyHandsItsArgumentsToTheFirst) {
    testsupport::TempDir root;
    platform::SingleInstanceOptions options{"vexo-test", root.path()};
    Received got;
    // The first claim passes a callback and becomes the listener. first keeps that listener alive,
    // so it has to outlive the second claim.
    auto first = platform::claim_single_instance(options, {{"/opt/vexo"}, "/"},
                                                 [&](platform::LaunchHandOver l) { got.add(std::move(l)); });
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(first->handed_over());

    // The second claim passes an empty callback and non-ASCII bytes, to show the arguments and
    // working folder reach the first copy unchanged.
    auto second = platform::claim_single_instance(options, {{"/opt/vexo", "vexo-dictation://settings", "ünï"}, "/work"}, {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    {
        std::unique_lock lock(got.m);
        // Waits at most five seconds; on timeout the size check below reports zero instead of
        // hanging.
        got.cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.launches.empty(); });
        ASSERT_EQ(got.launches.size(), 1u);
        EXPECT_EQ(got.launches[0].args, (std::vector<std::string>{"/opt/vexo", "vexo-dictation://settings", "ünï"}));
        EXPECT_EQ(got.launches[0].cwd, "/work");
    }

    // The folder is private to this user.
    struct stat st {};
    // The claim makes a folder named from the options' prefix and the user id under the root, and
    // its permission bits must be exactly 0700.
    ASSERT_EQ(::stat((root.path() / ("vexo-test-" + std::to_string(::getuid()))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Once the first copy ends, the next start becomes the first copy itself.
    first->listener.reset();
    // With the first listener released there is nothing left to hand over to, so this claim must
    // report handed_over() false.
    auto third = platform::claim_single_instance(options, {{"/opt/vexo"}, "/"}, {});
    ASSERT_TRUE(third) << third.error();
    EXPECT_FALSE(third->handed_over());
}

TEST(SingleInstanceSocket, RefusesAFolderOthersCanEnter) {
    testsupport::TempDir root;
    auto folder = root.path() / ("vexo-test-" + std::to_string(::getuid()));
    // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly. The claim must then refuse
    // the folder with an error mentioning "not private" instead of using it.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ::chmod(folder.c_str(), 0755);
    auto claim = platform::claim_single_instance({"vexo-test", root.path()}, {{"/opt/vexo"}, "/"}, {});
    ASSERT_FALSE(claim);
    EXPECT_NE(claim.error().find("not private"), std::string::npos) << claim.error();
}
