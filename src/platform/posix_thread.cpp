/*
 * Starts a POSIX thread with a chosen stack size and name, and returns a handle that can join it.
 * The body, the name and a record of how the body ended live in a heap `ThreadState` that the
 * thread reads. The handle keeps that state so `join` can report an exception the body threw. A
 * handle dropped without a join detaches the thread and leaves the state to it.
 */
#include "platform/posix_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace vexo::platform {
namespace {

std::string errno_text(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

struct ThreadState {
    std::function<void()> body;
    std::string name;
    bool ended_abnormally = false;
    std::string what;
};

void* thread_main(void* arg) {
    auto* state = static_cast<ThreadState*>(arg);
    // Only the first 15 characters are passed, since a thread name holds 15 plus its terminator;
    // the call's result is not checked.
    if (!state->name.empty()) pthread_setname_np(pthread_self(), state->name.substr(0, 15).c_str());
    // Catching here keeps an exception from leaving the thread's start function, which would end
    // the process; `join` reports it instead.
    try {
        state->body();
    } catch (const std::exception& e) {
        state->ended_abnormally = true;
        state->what = e.what();
    } catch (...) {
        state->ended_abnormally = true;
        state->what = "unknown failure";
    }
    return nullptr;
}

class PosixThread final : public ThreadHandle {
public:
    PosixThread(pthread_t id, std::unique_ptr<ThreadState> state) : id_(id), state_(std::move(state)) {}
    ~PosixThread() override {
        // A detached thread owns its state from here on.
        if (!joined_) {
            pthread_detach(id_);
            (void)state_.release();
        }
    }
    Result<void> join() override {
        if (joined_) return fail("the thread was joined already");
        int rc = pthread_join(id_, nullptr);
        if (rc != 0) return fail(errno_text("join", rc));
        // Set only after a successful join, so a failed join can be tried again and the destructor
        // still detaches.
        joined_ = true;
        if (state_->ended_abnormally) return fail("the thread ended abnormally: " + state_->what);
        return {};
    }

private:
    pthread_t id_;
    std::unique_ptr<ThreadState> state_;
    bool joined_ = false;
};

}  // namespace

Result<std::unique_ptr<ThreadHandle>> spawn_posix_thread(std::string name, std::size_t stack_bytes,
                                                         std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(errno_text("thread attributes", rc));
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
        pthread_attr_destroy(&attr);
        return fail(errno_text("thread stack size", rc));
    }
    auto state = std::make_unique<ThreadState>();
    state->body = std::move(body);
    state->name = std::move(name);
    pthread_t id;
    // The thread gets a raw pointer while `state` keeps ownership; if creation fails, `state`
    // frees it on return because no thread uses it.
    int rc = pthread_create(&id, &attr, thread_main, state.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(errno_text("thread", rc));
    return std::make_unique<PosixThread>(id, std::move(state));
}

}  // namespace vexo::platform
