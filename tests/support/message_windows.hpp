#pragma once
// Message-only windows in process, for the tests of the Windows clipboard's own logic: threads with
// message queues, window classes and windows that belong to the thread that made them, sent
// messages that wait for the owning thread's answer (and answer what is sent to the waiting thread
// meanwhile), posted messages and WM_QUIT, as Windows has them. The model of the Windows clipboard
// (windows_clipboard_model.hpp) runs on it. A send to a thread
// that is not answering blocks, so a deadlock in the program shows up as one.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/windows/message_clipboard.hpp"

namespace vexo::testsupport {

using platform::ThreadId;
using platform::WindowHandle;
using platform::windows_desktop::WindowMessage;
using platform::windows_desktop::WindowProc;

class MessageWindows {
public:
    // Runs on a window's own thread just before WM_DESTROY reaches it, with its procedure.
    using BeforeDestroy = std::function<void(WindowHandle, const WindowProc&)>;

    explicit MessageWindows(BeforeDestroy before_destroy = {});
    // Wakes every waiting thread: their get_message answers -1 and their sends give up.
    ~MessageWindows();
    MessageWindows(const MessageWindows&) = delete;
    MessageWindows& operator=(const MessageWindows&) = delete;

    ThreadId current_thread_id();
    bool register_window_class(std::u16string_view class_name, WindowProc proc);
    WindowHandle create_message_window(std::u16string_view class_name, std::u16string_view title);
    // On the window's own thread (the caller waits for it there).
    bool destroy_window(WindowHandle window);
    int get_message(WindowMessage& out);
    std::intptr_t dispatch_message(const WindowMessage& message);
    std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
    bool post_thread_message(ThreadId thread, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
    // Queued for the window's thread, whose loop dispatches it to the window; false for no such window.
    bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);
    // The thread a window belongs to; 0 for no such window.
    ThreadId window_thread(WindowHandle window);

private:
    struct Sent {
        WindowHandle window = 0;
        std::uint32_t message = 0;
        std::uintptr_t wparam = 0;
        std::intptr_t lparam = 0;
        ThreadId from = 0;
        bool destroy = false;  // run DestroyWindow on the window's own thread
        std::intptr_t result = 0;
        bool done = false;
    };
    struct Queue {
        std::deque<std::shared_ptr<Sent>> sent;
        std::deque<WindowMessage> posted;
        std::condition_variable cv;
    };
    struct Window {
        ThreadId thread = 0;
        WindowProc proc;
    };

    ThreadId thread_id_locked();
    Queue& queue_locked(ThreadId thread);
    void answer(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sent>& sent);
    void wait_answer(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Sent>& sent, ThreadId me);
    void destroy_here(WindowHandle window);

    const BeforeDestroy before_destroy_;
    // Never held while a window procedure runs.
    std::mutex mutex_;
    std::map<std::thread::id, ThreadId> thread_ids_;
    ThreadId next_thread_id_ = 1000;
    std::map<ThreadId, std::unique_ptr<Queue>> queues_;
    std::map<std::u16string, WindowProc> classes_;
    std::map<WindowHandle, Window> windows_;
    WindowHandle next_window_ = 0x20000;
    bool stopping_ = false;
};

}  // namespace vexo::testsupport
