/*
 * Checks the loop that waits for network changes and signals after each wait, and the process-wide
 * wakeup it feeds. The loop takes a wait function, a signal callback, a stop token and a pause
 * used after a failed wait. The last test drives the real wakeup from a simulated address change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "shared/network_watcher.hpp"
#include "support/sim_platform.hpp"

using namespace vexo;

TEST(NetworkWatcher, EveryChangeOrFailureSignalsOnce) {
    // Outcomes of successive waits; the last wait stops the watcher.
    std::deque<Result<void>> outcomes = {Result<void>{}, fail("no route"), Result<void>{}};
    std::stop_source stop;
    int waits = 0;
    std::atomic<int> signals{0};
    // Waits 1 to 3 replay the queue. Wait 4 finds it empty, requests the stop and returns success.
    auto wait = [&]() -> Result<void> {
        ++waits;
        if (outcomes.empty()) {
            stop.request_stop();
            return {};
        }
        auto r = outcomes.front();
        outcomes.pop_front();
        return r;
    };
    watch_network_changes(wait, [&] { ++signals; }, stop.get_token(), std::chrono::milliseconds(1));
    // There are four signals for four waits: the stop requested inside wait 4 is seen only after
    // that wait has signalled.
    EXPECT_EQ(waits, 4);
    EXPECT_EQ(signals.load(), 4);  // the failed wait still signals after its pause
}

TEST(NetworkWatcher, StopEndsTheErrorPause) {
    std::stop_source stop;
    std::atomic<int> signals{0};
    std::jthread watcher([&] {
        watch_network_changes([] { return Result<void>(fail("down")); }, [&] { ++signals; }, stop.get_token(),
                              std::chrono::hours(1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
    // With a one-hour pause, this join returns only because the stop cuts the pause short. The
    // zero count shows that a stop during the pause skips the failed wait's signal.
    watcher.join();
    EXPECT_EQ(signals.load(), 0);
}

TEST(ConnectionWakeup, QuickWakeupsWithNobodyWaitingLeaveOnePermit) {
    auto& wakeup = connection_wakeup();
    // The wakeup is shared by the whole process, so leftover permits are drained first.
    while (wakeup.try_take()) {
    }
    wakeup.wake();
    wakeup.wake();
    EXPECT_TRUE(wakeup.try_take());
    EXPECT_FALSE(wakeup.try_take());
}

TEST(ConnectionWakeup, AddressChangeOnThePlatformWakesTheOfflineWatcher) {
    auto& system = testsupport::sim_platform().system;
    auto& wakeup = connection_wakeup();
    while (wakeup.try_take()) {
    }
    // The program's watcher thread: it never ends, like the real one.
    std::thread([&system] { watch_network_changes(system); }).detach();
    system.trigger_network_change();
    bool woken = false;
    // Polls for up to about one second (500 tries, 2 ms apart), because the detached thread
    // delivers the wake on its own schedule.
    for (int i = 0; i < 500 && !woken; ++i) {
        woken = wakeup.try_take();
        if (!woken) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(woken);
}
