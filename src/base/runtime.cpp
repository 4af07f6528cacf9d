#include "base/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <string>

#include "base/log.hpp"

namespace vexo {

namespace asio = boost::asio;

namespace detail {

void report_task_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log_line("runtime", std::string("task ended by an exception: ") + e.what());
    } catch (...) {
        log_line("runtime", "task ended by an exception");
    }
}

struct WaitQueue::Waiter {
    // Boost 1.81's any_completion_handler must be built in place: its move assignment recurses.
    template <typename Handler>
    Waiter(std::uint64_t id, Handler&& h)
        : id(id), executor(asio::get_associated_executor(h)), handler(std::forward<Handler>(h)) {}

    std::uint64_t id;
    Executor executor;  // where the task resumes
    asio::any_completion_handler<void(bool)> handler;

    // Resumes the task on its own executor, never inside the caller (who may hold locks). The
    // handler stays inside the waiter: any_completion_handler must not be copied or wrapped.
    static void complete(std::shared_ptr<Waiter> waiter, bool woken) {
        auto executor = waiter->executor;
        asio::post(executor, [waiter = std::move(waiter), woken] { std::move(waiter->handler)(woken); });
    }
};

Task<bool> WaitQueue::wait(const std::function<bool()>& ready) {
    {
        std::lock_guard lock(mutex);
        if (ready()) co_return true;
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, &ready](auto handler) {
            std::unique_lock lock(mutex);
            // Something may have changed between the first look and now; look again under the lock
            // that every waker takes, so no wake-up is lost.
            if (ready()) {
                lock.unlock();
                asio::post(asio::append(std::move(handler), true));
                return;
            }
            auto waiter = std::make_shared<Waiter>(++next_id_, std::move(handler));
            // The slot to listen on is the type-erased handler's own: it took over the original one.
            auto slot = waiter->handler.get_cancellation_slot();
            if (slot.is_connected()) {
                // The slot may fire after the waiter was woken or the queue is gone: it finds the
                // waiter by id through a weak reference, so a late signal does nothing.
                slot.assign([weak = weak_from_this(), id = waiter->id](asio::cancellation_type) {
                    auto self = weak.lock();
                    if (!self) return;
                    std::shared_ptr<Waiter> found;
                    {
                        std::lock_guard lock(self->mutex);
                        for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it) {
                            if ((*it)->id == id) {
                                found = std::move(*it);
                                self->waiters_.erase(it);
                                break;
                            }
                        }
                    }
                    if (found) Waiter::complete(std::move(found), false);
                });
            }
            waiters_.push_back(std::move(waiter));
        },
        asio::use_awaitable);
}

bool WaitQueue::wake_one_locked() {
    if (waiters_.empty()) return false;
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    Waiter::complete(std::move(waiter), true);
    return true;
}

std::size_t WaitQueue::wake_all_locked() {
    std::size_t n = waiters_.size();
    auto all = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : all) Waiter::complete(std::move(waiter), true);
    return n;
}

}  // namespace detail

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(static_cast<int>(workers ? workers : 1)),
      work_(io_.get_executor()),
      steady_work_(steady_.get_executor()),
      blocking_(blocking_threads ? blocking_threads : 1) {
    for (unsigned i = 0; i < (workers ? workers : 1); ++i) workers_.emplace_back([this] { io_.run(); });
    steady_thread_ = std::thread([this] { steady_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    std::lock_guard guard(stopping_);
    if (stopped_) return;
    work_.reset();
    steady_work_.reset();
    io_.stop();
    steady_.stop();
    for (auto& t : workers_) t.join();
    steady_thread_.join();
    blocking_.stop();
    blocking_.join();
    stopped_ = true;
}

std::future<void> Runtime::stop_in_background() {
    auto done = std::make_shared<std::promise<void>>();
    auto answer = done->get_future();
    std::thread([this, done] {
        stop();
        done->set_value();
    }).detach();
    return answer;
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

AsyncMutex::AsyncMutex() : queue_(std::make_shared<detail::WaitQueue>()) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    const std::function<bool()> ready = [this] {
        if (locked_) return false;
        locked_ = true;
        return true;
    };
    bool owned = co_await queue_->wait(ready);
    // A cancelled wait answers a guard that owns nothing.
    co_return owned ? Guard(this) : Guard();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(queue_->mutex);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    std::lock_guard lock(queue_->mutex);
    // Hand the mutex straight to the oldest waiter so a newcomer cannot overtake it.
    if (!queue_->wake_one_locked()) locked_ = false;
}

Notify::Notify() : queue_(std::make_shared<detail::WaitQueue>()) {}

Task<bool> Notify::wait() {
    const std::function<bool()> ready = [] { return false; };
    co_return co_await queue_->wait(ready);
}

void Notify::notify_all() {
    std::lock_guard lock(queue_->mutex);
    queue_->wake_all_locked();
}

WakeUp::WakeUp() : queue_(std::make_shared<detail::WaitQueue>()) {}

Task<bool> WakeUp::wait() {
    const std::function<bool()> ready = [this] { return std::exchange(permit_, false); };
    if (!co_await queue_->wait(ready)) co_return false;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) co_return true;
    // Woken in a race this wait already lost: the wake-up is kept for the next waiter.
    std::lock_guard lock(queue_->mutex);
    if (!queue_->wake_one_locked()) permit_ = true;
    co_return false;
}

void WakeUp::wake() {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->wake_one_locked()) permit_ = true;
}

bool WakeUp::try_take() {
    std::lock_guard lock(queue_->mutex);
    return std::exchange(permit_, false);
}

}  // namespace vexo
