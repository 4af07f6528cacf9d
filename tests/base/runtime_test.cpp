#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/runtime.hpp"

using namespace vexo;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Lets every task that is ready run until it suspends (single-threaded block_on).
Task<void> settle() {
    for (int i = 0; i < 8; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Whether the task is still waiting after a short while (it is cancelled then).
Task<bool> still_waiting(Task<bool> wait) {
    auto outcome = co_await race(std::move(wait), sleep_for(30ms));
    co_return outcome.index() == 1;
}

}  // namespace

TEST(Runtime, MutexExcludesAcrossSuspension) {
    Runtime runtime(4, 1);
    AsyncMutex mutex;
    std::atomic<int> inside{0}, overlaps{0};
    int counter = 0;  // guarded by the async mutex only

    auto all_done = runtime.block_on([](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& overlaps,
                                        int& counter) -> Task<int> {
        Channel<int> done(64);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 40; ++i) {
            asio::co_spawn(
                ex,
                [&]() -> Task<void> {
                    auto guard = co_await mutex.lock();
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    int seen = counter;
                    co_await sleep_for(200us);  // held across a real suspension
                    counter = seen + 1;
                    inside.fetch_sub(1);
                    guard.release();
                    done.try_send(1);
                },
                asio::detached);
        }
        int n = 0;
        while (n < 40) n += (co_await done.receive()).value_or(0);
        co_return n;
    }(mutex, inside, overlaps, counter));

    EXPECT_EQ(all_done, 40);
    EXPECT_EQ(counter, 40);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(Runtime, MutexServesWaitersInArrivalOrder) {
    auto order = block_on([]() -> Task<std::string> {
        AsyncMutex mutex;
        std::string order;
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await mutex.lock();
        for (char name : std::string("abcd")) {
            asio::co_spawn(
                ex,
                [&, name]() -> Task<void> {
                    auto guard = co_await mutex.lock();
                    order += name;
                    co_await settle();
                },
                asio::detached);
            co_await settle();  // each queues before the next one arrives
        }
        // A cancelled waiter leaves the queue without taking the mutex.
        EXPECT_TRUE(co_await still_waiting([&]() -> Task<bool> {
            auto guard = co_await mutex.lock();
            co_return guard.owns();
        }()));
        held.release();
        // The mutex went to the oldest waiter: a newcomer cannot take it.
        EXPECT_FALSE(mutex.try_lock().has_value());
        auto last = co_await mutex.lock();
        co_return order;
    }());
    EXPECT_EQ(order, "abcd");
}

TEST(Runtime, NotifyWakesEveryCurrentWaiter) {
    auto woken = block_on([]() -> Task<int> {
        Notify notify;
        int woken = 0;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 5; ++i)
            asio::co_spawn(
                ex, [&]() -> Task<void> { woken += (co_await notify.wait()) ? 1 : 0; }, asio::detached);
        co_await settle();
        EXPECT_EQ(woken, 0);
        notify.notify_all();
        co_await settle();
        // A notify with nobody waiting is not kept for later waiters.
        notify.notify_all();
        EXPECT_TRUE(co_await still_waiting(notify.wait()));
        co_return woken;
    }());
    EXPECT_EQ(woken, 5);
}

TEST(Runtime, WakeUpKeepsAtMostOnePermit) {
    block_on([]() -> Task<void> {
        WakeUp wakeup;
        wakeup.wake();
        wakeup.wake();
        EXPECT_FALSE(co_await still_waiting(wakeup.wait()));  // the stored permit
        EXPECT_TRUE(co_await still_waiting(wakeup.wait()));   // only one was stored

        bool resumed = false;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex, [&]() -> Task<void> { resumed = co_await wakeup.wait(); }, asio::detached);
        co_await settle();
        wakeup.wake();  // goes to the waiter, leaves no permit
        co_await settle();
        EXPECT_TRUE(resumed);
        EXPECT_FALSE(wakeup.try_take());
    }());
}

TEST(Runtime, ChannelIsBoundedAndDrainsAfterClose) {
    block_on([]() -> Task<void> {
        Channel<int> channel(2);
        EXPECT_TRUE(channel.try_send(1));
        EXPECT_TRUE(channel.try_send(2));
        EXPECT_FALSE(channel.try_send(3));  // full: answers at once
        EXPECT_EQ(co_await channel.receive(), 1);
        EXPECT_TRUE(channel.try_send(3));
        channel.close();
        EXPECT_FALSE(channel.try_send(4));
        EXPECT_EQ(co_await channel.receive(), 2);
        EXPECT_EQ(co_await channel.receive(), 3);
        EXPECT_EQ(co_await channel.receive(), std::nullopt);

        // A receiver waits for the sender; a cancelled receive takes nothing.
        Channel<std::string> words(4);
        std::optional<std::string> got;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex, [&]() -> Task<void> { got = co_await words.receive(); }, asio::detached);
        co_await settle();
        EXPECT_FALSE(got.has_value());
        EXPECT_TRUE(words.try_send("hello"));
        co_await settle();
        EXPECT_EQ(got, "hello");
        auto raced = co_await race(words.receive(), sleep_for(20ms));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_TRUE(words.try_send("kept"));
        EXPECT_EQ(words.try_receive(), "kept");
    }());
}

// The other side of a race gives the waiter what it waits for and wins in the same step: the
// waiter is woken and cancelled at once, and what woke it must stay for the next one.
TEST(Runtime, AWaitWokenAsItLosesARaceKeepsWhatWokeIt) {
    block_on([]() -> Task<void> {
        WakeUp wakeup;
        auto raced = co_await race(wakeup.wait(), [&]() -> Task<void> {
            co_await settle();  // the wait queues first
            wakeup.wake();
        }());
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_TRUE(wakeup.try_take()) << "the wake-up was lost";

        Channel<std::string> answers(1);
        auto received = co_await race(answers.receive(), [&]() -> Task<void> {
            co_await settle();
            answers.try_send("the words");
        }());
        EXPECT_EQ(received.index(), 1u);
        EXPECT_EQ(answers.try_receive(), "the words") << "the value was lost";
    }());
}

TEST(Runtime, BlockOnAndBlockingPoolAnswerResults) {
    Runtime runtime(2, 2);
    auto caller = std::this_thread::get_id();
    auto answer = runtime.block_on([](Runtime& runtime, std::thread::id caller) -> Task<std::string> {
        auto worker = std::this_thread::get_id();
        auto pool_thread = co_await runtime.run_blocking([] { return std::this_thread::get_id(); });
        bool ran = false;
        co_await runtime.run_blocking([&ran] { ran = true; });
        std::string out = std::to_string(co_await runtime.run_blocking([] { return 6 * 7; }));
        if (worker == caller || pool_thread == worker || pool_thread == caller || !ran) out += " (wrong thread)";
        co_return out;
    }(runtime, caller));
    EXPECT_EQ(answer, "42");

    EXPECT_EQ(block_on([]() -> Task<int> {
                  co_await sleep_for(1ms);
                  co_return 7;
              }()),
              7);

    // A spawned function keeps its captures alive across suspensions.
    std::promise<int> got;
    int base = 40;
    runtime.spawn([&got, base]() -> Task<void> {
        co_await sleep_for(1ms);
        got.set_value(base + 2);
    });
    EXPECT_EQ(got.get_future().get(), 42);

    // A spawned task that throws is logged and does not take the runtime down.
    runtime.spawn([]() -> Task<void> {
        throw std::runtime_error("boom");
        co_return;
    }());
    EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 1; }()), 1);
}

TEST(Runtime, BlockingWorkAbandonedByARaceRunsToItsEndSafely) {
    // The other side wins while the blocking function runs and lets it finish at the same moment,
    // so the cancellation and the function's own end meet: the loser must still unwind cleanly,
    // after the function ended, with nothing reached after it was freed.
    Runtime runtime(2, 2);
    auto rounds = runtime.block_on([](Runtime& runtime) -> Task<int> {
        int clean = 0;
        for (int i = 0; i < 300; ++i) {
            std::promise<void> started;
            std::promise<void> release;
            auto release_seen = release.get_future();
            bool finished = false;
            auto work = runtime.run_blocking([&started, &release_seen, &finished, i] {
                started.set_value();
                release_seen.wait();
                finished = true;
                return std::string(64, char('a' + i % 26));  // a value that owns memory
            });
            auto winner = [](std::promise<void>& started, std::promise<void>& release) -> Task<void> {
                auto seen = started.get_future();
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                seen.wait();
                release.set_value();
            }(started, release);
            auto raced = co_await race(std::move(work), std::move(winner));
            // Either side may end first; the blocking side is only given up after its function ended.
            bool answer_right = raced.index() == 1 || std::get<0>(raced) == std::string(64, char('a' + i % 26));
            if (finished && answer_right) ++clean;
        }
        co_return clean;
    }(runtime));
    EXPECT_EQ(rounds, 300);
}

TEST(Runtime, ASteadyTaskStaysOnItsOwnThreadWhateverWakesIt) {
    // A task on the steady thread that waits on primitives a worker task wakes, and on the
    // blocking pool, always resumes on that one thread, which is neither a worker nor the caller.
    Runtime runtime(2, 2);
    std::promise<std::vector<std::thread::id>> seen;
    Channel<int> rounds(32);
    std::promise<std::thread::id> worker;
    asio::co_spawn(
        runtime.steady_executor(),
        [&]() -> Task<void> {
            std::vector<std::thread::id> ids{std::this_thread::get_id()};
            for (int i = 0; i < 20; ++i) {
                EXPECT_EQ(co_await rounds.receive(), i);
                ids.push_back(std::this_thread::get_id());
                co_await runtime.run_blocking([] {});
                ids.push_back(std::this_thread::get_id());
            }
            seen.set_value(std::move(ids));
        },
        asio::detached);
    runtime.spawn([&]() -> Task<void> {
        worker.set_value(std::this_thread::get_id());
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(rounds.try_send(i));
            co_await sleep_for(1ms);
        }
    });
    const auto ids = seen.get_future().get();
    const auto worker_id = worker.get_future().get();
    ASSERT_EQ(ids.size(), 41u);
    for (auto id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_NE(ids.front(), worker_id);
    EXPECT_NE(ids.front(), std::this_thread::get_id());
}

// A task that never returns (one waiting on an event loop that has ended) keeps a stop from
// ending: stopped in the background, the caller can give up waiting instead of hanging, and the
// stop ends once the task does. The destructor waits for that stop rather than racing it.
TEST(Runtime, AStopInTheBackgroundWaitsForItsLastTaskWithoutHoldingTheCaller) {
    std::future<void> stopped;
    std::promise<void> gate;
    {
        Runtime runtime(2, 2);
        std::promise<void> running;
        boost::asio::post(runtime.executor(), [&running, held = gate.get_future()]() mutable {
            running.set_value();
            held.wait();
        });
        running.get_future().wait();
        stopped = runtime.stop_in_background();
        EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "a task still runs";
        gate.set_value();
    }
    // The runtime is gone; the stop it waited for ends without touching it.
    stopped.get();
}
