/*
 * Emulates Win32 message-only windows in process, with one mutex guarding the tables of threads,
 * queues, classes and windows. Each calling OS thread gets a numeric ThreadId on first use, and
 * each ThreadId a queue of sent and posted messages with its own condition variable. A send to
 * another thread's window queues a Sent record there and blocks until the owner's get_message or
 * its own wait runs the procedure and marks it done; a send on the owner thread calls the
 * procedure directly. destroy_window takes the same path, so WM_DESTROY runs on the window's
 * thread.
 */
#include "support/message_windows.hpp"

namespace vexo::testsupport {

using platform::windows_desktop::kMsgDestroy;
using platform::windows_desktop::kMsgQuit;

MessageWindows::MessageWindows(BeforeDestroy before_destroy) : before_destroy_(std::move(before_destroy)) {}

MessageWindows::~MessageWindows() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, queue] : queues_) queue->cv.notify_all();
}

// Numbers OS threads in order of first call, from 1000: the first thread seen gets 1000, the next
// 1001, and later calls return the same number.
ThreadId MessageWindows::thread_id_locked() {
    auto [it, added] = thread_ids_.try_emplace(std::this_thread::get_id(), next_thread_id_);
    if (added) ++next_thread_id_;
    return it->second;
}

// Creates the queue on first use, so a message can be posted to a thread before it has called
// get_message.
MessageWindows::Queue& MessageWindows::queue_locked(ThreadId thread) {
    auto& slot = queues_[thread];
    if (!slot) slot = std::make_unique<Queue>();
    return *slot;
}

ThreadId MessageWindows::current_thread_id() {
    std::lock_guard lock(mutex_);
    return thread_id_locked();
}

ThreadId MessageWindows::window_thread(WindowHandle window) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? 0 : it->second.thread;
}

bool MessageWindows::register_window_class(std::u16string_view class_name, WindowProc proc) {
    std::lock_guard lock(mutex_);
    // try_emplace keeps the first procedure: registering a name again returns false and changes
    // nothing.
    return classes_.try_emplace(std::u16string(class_name), std::move(proc)).second;
}

WindowHandle MessageWindows::create_message_window(std::u16string_view class_name, std::u16string_view) {
    std::lock_guard lock(mutex_);
    auto cls = classes_.find(std::u16string(class_name));
    // An unregistered class yields handle 0.
    if (cls == classes_.end()) return 0;
    ThreadId me = thread_id_locked();
    // The owner gets a queue before anyone can send to the window.
    queue_locked(me);
    WindowHandle handle = next_window_;
    // Handles step by 2 from 0x20000, so none is 0: the first window is 0x20000, the second
    // 0x20002.
    next_window_ += 2;
    windows_[handle] = Window{me, cls->second};
    return handle;
}

// Runs a sent message on the calling (owning) thread and wakes its sender. Called with the host
// lock held; the procedure itself runs without it.
void MessageWindows::answer(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sent>& sent) {
    auto it = windows_.find(sent->window);
    // The procedure is copied under the lock, since the window may be erased once the lock is
    // dropped.
    WindowProc proc = it == windows_.end() ? WindowProc{} : it->second.proc;
    lock.unlock();
    std::intptr_t result = 0;
    if (sent->destroy) {
        destroy_here(sent->window);
    } else if (proc) {
        result = proc(sent->window, sent->message, sent->wparam, sent->lparam);
    }
    lock.lock();
    sent->result = result;
    sent->done = true;
    // Wakes the sender, whose wait_answer waits on its own queue's condition variable for done.
    queue_locked(sent->from).cv.notify_all();
}

std::intptr_t MessageWindows::send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                         std::intptr_t lparam) {
    std::unique_lock lock(mutex_);
    auto it = windows_.find(window);
    // A send to an unknown window answers 0.
    if (it == windows_.end()) return 0;
    ThreadId me = thread_id_locked();
    // On the owning thread the procedure runs directly, so a window can send to itself without
    // waiting on itself.
    if (it->second.thread == me) {
        WindowProc proc = it->second.proc;
        lock.unlock();
        return proc(window, message, wparam, lparam);
    }
    // Shared between the sender and the answering thread; result is read here after done is set.
    auto sent = std::make_shared<Sent>(Sent{window, message, wparam, lparam, me});
    queue_locked(it->second.thread).sent.push_back(sent);
    queue_locked(it->second.thread).cv.notify_all();
    wait_answer(lock, sent, me);
    return sent->result;
}

// While waiting, answer what others send to this thread's windows, as Windows does.
void MessageWindows::wait_answer(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sent>& sent, ThreadId me) {
    Queue& mine = queue_locked(me);
    // A loop, since the queue's condition variable also wakes for new messages and spuriously;
    // stopping_ ends the wait with result left at 0.
    while (!sent->done && !stopping_) {
        if (!mine.sent.empty()) {
            auto incoming = mine.sent.front();
            mine.sent.pop_front();
            answer(lock, incoming);
            continue;
        }
        mine.cv.wait(lock);
    }
}

int MessageWindows::get_message(WindowMessage& out) {
    std::unique_lock lock(mutex_);
    ThreadId me = thread_id_locked();
    Queue& mine = queue_locked(me);
    for (;;) {
        if (stopping_) return -1;
        // Sent messages are answered first, inside this call, before any posted message is
        // returned.
        if (!mine.sent.empty()) {
            auto incoming = mine.sent.front();
            mine.sent.pop_front();
            answer(lock, incoming);
            continue;
        }
        if (!mine.posted.empty()) {
            out = mine.posted.front();
            mine.posted.pop_front();
            // WM_QUIT returns 0 so the caller's loop ends; -1 means the host is stopping.
            return out.message == kMsgQuit ? 0 : 1;
        }
        mine.cv.wait(lock);
    }
}

std::intptr_t MessageWindows::dispatch_message(const WindowMessage& message) {
    WindowProc proc;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(message.window);
        if (it == windows_.end()) return 0;
        proc = it->second.proc;
    }
    return proc(message.window, message.message, message.wparam, message.lparam);
}

bool MessageWindows::post_thread_message(ThreadId thread, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam) {
    std::lock_guard lock(mutex_);
    Queue& queue = queue_locked(thread);
    // Window 0 marks a thread message; dispatch_message finds no such window and returns 0.
    queue.posted.push_back(WindowMessage{0, message, wparam, lparam});
    queue.cv.notify_all();
    // Posting to a thread does not fail: a queue is made for any ThreadId, known or not.
    return true;
}

bool MessageWindows::post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                  std::intptr_t lparam) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    Queue& queue = queue_locked(it->second.thread);
    queue.posted.push_back(WindowMessage{window, message, wparam, lparam});
    queue.cv.notify_all();
    return true;
}

bool MessageWindows::destroy_window(WindowHandle window) {
    std::unique_lock lock(mutex_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    ThreadId me = thread_id_locked();
    if (it->second.thread == me) {
        lock.unlock();
        destroy_here(window);
        return true;
    }
    // A window is destroyed on its own thread: have that thread do it and wait.
    auto sent = std::make_shared<Sent>(Sent{window, kMsgDestroy, 0, 0, me, true});
    queue_locked(it->second.thread).sent.push_back(sent);
    queue_locked(it->second.thread).cv.notify_all();
    wait_answer(lock, sent, me);
    // Also reached when the host began stopping before the owner answered.
    return true;
}

void MessageWindows::destroy_here(WindowHandle window) {
    WindowProc proc;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(window);
        if (it == windows_.end()) return;
        proc = it->second.proc;
    }
    // Runs outside the lock, like the procedure, so either may call back into the host.
    if (before_destroy_) before_destroy_(window, proc);
    proc(window, kMsgDestroy, 0, 0);
    std::lock_guard lock(mutex_);
    // Erased only after WM_DESTROY returned, so the procedure can still send to its window during
    // destruction.
    windows_.erase(window);
}

}  // namespace vexo::testsupport
