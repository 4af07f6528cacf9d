#pragma once
// The async runtime: coroutine tasks on an Asio io_context run by a few worker threads, a separate
// pool for blocking work, and the small synchronisation primitives the tasks share (an async
// mutex, notify-all, a one-permit wake-up, a bounded channel). Waiting in any primitive suspends
// the task, never the worker thread, and can be cancelled (so `race` can abandon it).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace vexo {

template <typename T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

namespace detail {
// Logs a task that ended by an exception; tasks are expected to answer errors as values.
void report_task_failure(std::exception_ptr error);

template <typename F>
Task<std::invoke_result_t<F&>> invoke_as_task(F f) {
    co_return f();
}
}  // namespace detail

// Worker threads running one io_context, a thread for steady beats, and the blocking pool.
// Stopping (or destroying) the runtime abandons tasks still suspended; primitives they wait on
// must not be used afterwards.
class Runtime {
public:
    explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    // One thread of its own, for a task that wakes on a steady beat (the live socket's 40 ms
    // tick). On the shared workers every wake-up hands the reactor from one worker to the other,
    // two thread wake-ups where one would do; tasks here must not block.
    Executor steady_executor() { return steady_.get_executor(); }
    boost::asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a task that runs on its own; an exception escaping it is logged.
    template <typename T>
    void spawn(Task<T> task) {
        boost::asio::co_spawn(io_, std::move(task), [](std::exception_ptr e, auto&&...) {
            if (e) detail::report_task_failure(e);
        });
    }
    // The same for a function answering a task (a lambda with captures): the function object is
    // kept alive until its task ends, so the captures stay valid.
    template <typename F>
        requires std::is_invocable_v<F&>
    void spawn(F function) {
        boost::asio::co_spawn(io_, std::move(function), [](std::exception_ptr e, auto&&...) {
            if (e) detail::report_task_failure(e);
        });
    }

    // Runs a blocking function on the blocking pool; the awaiting task resumes on its own executor
    // with the function's result. A blocking function cannot be interrupted: a task given up (the
    // loser of a `race`) still waits for it to end, so the function's captures stay valid.
    template <typename F>
    Task<std::invoke_result_t<F&>> run_blocking(F f) {
        // A named coroutine rather than a capturing lambda: g++ 12 mishandles lambda captures in co_await.
        auto work = detail::invoke_as_task(std::move(f));
        // The spawn is given no cancellation slot: Asio would forward a cancellation onto the pool,
        // where it could arrive after the function ended and the slot was freed, or end the pool's
        // coroutine by an exception nobody catches.
        co_return co_await boost::asio::co_spawn(
            blocking_, std::move(work),
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    }

    // Runs a task to completion from a plain thread (never from one of the runtime's workers).
    template <typename T>
    T block_on(Task<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

    // Stops the workers and the blocking pool and joins them. Called by the destructor, which waits
    // for a stop begun elsewhere.
    void stop();
    // The same from a thread of its own; the answer is ready once every thread has been joined. A
    // task that never returns (one waiting on an event loop that has ended) keeps it from ever
    // being ready, so the caller can give up waiting; the runtime must then outlive the stop.
    std::future<void> stop_in_background();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::io_context steady_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> steady_work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> workers_;
    std::thread steady_thread_;
    std::mutex stopping_;
    bool stopped_ = false;  // under `stopping_`
};

// Runs a task to completion on the calling thread with a private io_context (for callers outside
// any runtime, such as the self-test and the blocking HTTP form).
template <typename T>
T block_on(Task<T> task) {
    boost::asio::io_context io(1);
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

// Suspends the calling task for the given time.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

template <typename T>
using ValueOrMonostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <typename A, typename B>
Task<std::variant<ValueOrMonostate<A>, ValueOrMonostate<B>>> race_here(Task<A> a, Task<B> b) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_return co_await (std::move(a) || std::move(b));
}
}  // namespace detail

// Runs both tasks; the first to finish wins and the other is cancelled (and awaited until it has
// unwound). Index 0 of the answer is the first task's result. The two run on a strand of the
// current executor: Asio's group of operations is not safe when one of them completes on another
// worker thread while the group is still starting the other.
template <typename A, typename B>
Task<std::variant<ValueOrMonostate<A>, ValueOrMonostate<B>>> race(Task<A> a, Task<B> b) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto both = detail::race_here(std::move(a), std::move(b));
    // A cancellation of the caller reaches the pair through a signal of our own, emitted on the
    // strand. Asio's own forwarding into a spawned task dispatches a pointer into the spawn's state
    // from the cancelling thread, and the pair may end (and free that state) on the strand before
    // the dispatch runs there.
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    auto caller = state.slot();
    if (caller.is_connected())
        caller.assign([signal, strand](boost::asio::cancellation_type type) {
            boost::asio::post(strand, [signal, type] { signal->emit(type); });
        });
    struct Unhook {
        boost::asio::cancellation_slot slot;
        ~Unhook() {
            if (slot.is_connected()) slot.clear();
        }
    } unhook{caller};
    co_return co_await boost::asio::co_spawn(
        strand, std::move(both), boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
}

namespace detail {

// The waiting part every primitive shares: a FIFO of suspended tasks, each resumed on its own
// executor. A waiter completes with true when woken, false when its wait was cancelled.
class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
public:
    std::mutex mutex;

    // Suspends until `wake_one`/`wake_all` picks this waiter. `ready` runs under the lock first;
    // when it answers true the task does not suspend at all. Callers pass a named local: g++ 12
    // destroys some temporaries inside co_await expressions twice.
    Task<bool> wait(const std::function<bool()>& ready);

    // Resume the oldest waiter / every current waiter; the caller holds `mutex`.
    bool wake_one_locked();
    std::size_t wake_all_locked();
    bool has_waiters_locked() const { return !waiters_.empty(); }

private:
    struct Waiter;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::uint64_t next_id_ = 0;
};

}  // namespace detail

// A mutex for tasks: held across co_await, handed to waiters in arrival order.
class AsyncMutex {
public:
    AsyncMutex();

    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }
        bool owns() const { return owner_ != nullptr; }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    // Waits for the mutex; the guard releases it.
    Task<Guard> lock();
    // Takes the mutex only when free and nobody queues for it.
    std::optional<Guard> try_lock();

private:
    void unlock();
    std::shared_ptr<detail::WaitQueue> queue_;
    bool locked_ = false;  // guarded by queue_->mutex
};

// Wakes every task waiting at the moment of `notify_all`; later waiters wait for the next one.
class Notify {
public:
    Notify();
    // Answers false when the wait was cancelled.
    Task<bool> wait();
    void notify_all();

private:
    std::shared_ptr<detail::WaitQueue> queue_;
};

// A wake-up with at most one stored permit: `wake` resumes one waiter, or stores the permit when
// nobody waits (two wakes with nobody waiting still leave one permit); `wait` consumes it.
class WakeUp {
public:
    WakeUp();
    Task<bool> wait();
    void wake();
    // Consumes a stored permit without waiting.
    bool try_take();

private:
    std::shared_ptr<detail::WaitQueue> queue_;
    bool permit_ = false;  // guarded by queue_->mutex
};

// A bounded multi-producer channel. Sending never waits: `try_send` answers false when the channel
// is full or closed. `receive` waits for a value; after `close` the values already sent are still
// received, then it answers none.
template <typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity), queue_(std::make_shared<detail::WaitQueue>()) {}

    bool try_send(T value) {
        std::lock_guard lock(queue_->mutex);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        queue_->wake_one_locked();
        return true;
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(queue_->mutex);
        return take_locked();
    }

    // None when the channel is closed and drained, or when the wait was cancelled.
    Task<std::optional<T>> receive() {
        for (;;) {
            std::optional<T> value;
            bool done = false;
            const std::function<bool()> ready = [&] {
                value = take_locked();
                done = value.has_value() || closed_;
                return done;
            };
            bool woken = co_await queue_->wait(ready);
            if (!woken) co_return value;
            // Read from the task itself: awaiting another task once cancelled would throw.
            auto state = co_await boost::asio::this_coro::cancellation_state;
            std::lock_guard lock(queue_->mutex);
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                // A receive that lost a race can be woken with a value nobody will read: the
                // value goes back in front, and the turn to the next receiver.
                if (value) items_.push_front(std::move(*value));
                if (!items_.empty()) queue_->wake_one_locked();
                co_return std::nullopt;
            }
            if (done) co_return value;
            // Woken, but a receiver that did not wait took the value first: wait again.
            if (auto v = take_locked()) co_return v;
            if (closed_) co_return std::nullopt;
        }
    }

    void close() {
        std::lock_guard lock(queue_->mutex);
        closed_ = true;
        queue_->wake_all_locked();
    }

    bool is_closed() const {
        std::lock_guard lock(queue_->mutex);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(queue_->mutex);
        return items_.size();
    }

private:
    std::optional<T> take_locked() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        return value;
    }

    std::size_t capacity_;
    std::shared_ptr<detail::WaitQueue> queue_;
    std::deque<T> items_;  // guarded by queue_->mutex
    bool closed_ = false;
};

}  // namespace vexo
