/*
 * Tests WindowsClipboardModel, an in-memory model of a clipboard together with message windows,
 * per-thread message loops and delayed rendering. Only the thread that opened the clipboard may
 * change it, and formats keep the order in which they were first set. A format promised without
 * data is rendered by a message sent to the owner window on that window's own thread. A thread
 * blocked in send_message still answers sends aimed at its own windows. LoopThread provides a
 * window whose procedure runs on a pumping thread of its own, so tests can see which thread each
 * notice arrives on.
 */
#include "support/windows_clipboard_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vexo::testsupport {
namespace {

using namespace platform::windows_desktop;

using Bytes = std::vector<std::uint8_t>;

// A window with a message loop on a thread of its own.
class LoopThread {
public:
    // Blocks until the new thread has registered the class, created its window and reported the
    // handle and its thread id, so window and thread are set when construction ends.
    LoopThread(WindowsClipboardModel& clip, std::u16string cls, WindowProc proc, int delay_loop_ms = 0) : clip_(clip) {
        std::promise<std::pair<WindowHandle, ThreadId>> made;
        auto answer = made.get_future();
        thread_ = std::thread([&, cls, proc, delay_loop_ms] {
            clip_.register_window_class(cls, proc);
            made.set_value({clip_.create_message_window(cls, cls), clip_.current_thread_id()});
            // A delay here leaves the window created but not yet pumping messages.
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_loop_ms));
            WindowMessage message;
            while (clip_.get_message(message) > 0) clip_.dispatch_message(message);
        });
        std::tie(window, thread) = answer.get();
    }
    // The quit message makes get_message return 0, which ends the loop so the join can finish.
    ~LoopThread() {
        clip_.post_thread_message(thread, kMsgQuit, 0, 0);
        thread_.join();
    }
    WindowHandle window = 0;
    ThreadId thread = 0;

private:
    WindowsClipboardModel& clip_;
    std::thread thread_;
};

TEST(WindowsClipboardModel, OneOpenerThreadAtATime) {
    WindowsClipboardModel clip;
    ASSERT_TRUE(clip.open(0));
    std::async(std::launch::async, [&] {
        // While the test thread holds the clipboard open, another thread can neither open, close
        // nor empty it, and set_data reports it as not open.
        EXPECT_FALSE(clip.open(0));
        EXPECT_FALSE(clip.close());
        EXPECT_FALSE(clip.empty());
        EXPECT_EQ(clip.set_data(kClipUnicodeText, Bytes{1, 0}), kErrorClipboardNotOpen);
    }).get();
    ASSERT_TRUE(clip.close());
    // Once the clipboard is closed, any thread may open it.
    std::async(std::launch::async, [&] {
        EXPECT_TRUE(clip.open(0));
        EXPECT_TRUE(clip.close());
    }).get();

    // With these settings the next open succeeds, the two after it are refused, and opens then
    // succeed again.
    clip.hold_open_for_attempts(2, 1);
    EXPECT_TRUE(clip.open(0));
    clip.close();
    EXPECT_FALSE(clip.open(0));
    EXPECT_FALSE(clip.open(0));
    EXPECT_TRUE(clip.open(0));
    clip.close();
    EXPECT_EQ(clip.refused_opens(), 3);  // with the other thread's
}

TEST(WindowsClipboardModel, RegisteredFormatsAndOrder) {
    WindowsClipboardModel clip;
    auto html = clip.register_format(u"HTML Format");
    // The first registered name gets kClipFirstRegistered.
    EXPECT_EQ(html, kClipFirstRegistered);
    // Names match without regard to case. A new name takes the next id, and an empty name gets 0.
    EXPECT_EQ(clip.register_format(u"html format"), html);
    EXPECT_EQ(clip.register_format(u"Other"), html + 1);
    EXPECT_EQ(clip.register_format(u""), 0u);

    ASSERT_TRUE(clip.open(0));
    ASSERT_TRUE(clip.empty());
    for (ClipFormat f : {html, 1u, kClipUnicodeText}) EXPECT_EQ(clip.set_data(f, Bytes{7}), 0u);
    EXPECT_EQ(clip.set_data(1, Bytes{8}), 0u);  // replaced in place
    std::vector<ClipFormat> order;
    // Enumeration starts from 0; each call returns the format after the one given, and 0 ends it.
    for (ClipFormat f = clip.enum_formats(0); f; f = clip.enum_formats(f)) order.push_back(f);
    EXPECT_EQ(order, (std::vector<ClipFormat>{html, 1, kClipUnicodeText}));
    EXPECT_EQ(clip.get_data(1), Bytes{8});
    EXPECT_EQ(clip.set_data(5, std::nullopt), kErrorClipboardNotOpen) << "a promise needs an owner window";
    clip.close();
}

TEST(WindowsClipboardModel, OwnerGetsRenderAndDestroyNoticesOnItsOwnThread) {
    WindowsClipboardModel clip;
    std::atomic<ThreadId> render_thread{0}, destroy_thread{0};
    std::atomic<int> destroys{0};
    LoopThread owner(clip, u"Owner", [&](WindowHandle, std::uint32_t msg, std::uintptr_t wparam, std::intptr_t) -> std::intptr_t {
        if (msg == kMsgRenderFormat) {
            render_thread = clip.current_thread_id();
            clip.set_data(static_cast<ClipFormat>(wparam), Bytes{'h', 'i'});
        }
        if (msg == kMsgDestroyClipboard) {
            destroy_thread = clip.current_thread_id();
            ++destroys;
        }
        return 0;
    });
    // The owner promises from its own thread.
    clip.send_message(owner.window, 0, 0, 0);
    std::async(std::launch::async, [&] {
        // Opening with owner.window and then emptying makes that window the owner, so the promised
        // text is left for it to render.
        ASSERT_TRUE(clip.open(owner.window));
        clip.empty();
        EXPECT_EQ(clip.set_data(kClipUnicodeText, std::nullopt), 0u);
        clip.close();
    }).get();
    EXPECT_EQ(clip.owner(), owner.window);

    ASSERT_TRUE(clip.open(0));
    // Reading a promised format sends the render message to the owner, whose procedure supplies hi
    // on its own thread before get_data returns.
    EXPECT_EQ(clip.get_data(kClipUnicodeText), (Bytes{'h', 'i'}));
    EXPECT_EQ(render_thread.load(), owner.thread);
    // Emptying sends the destroy notice to the owner exactly once, on the owner's thread, and
    // clears ownership.
    EXPECT_TRUE(clip.empty());
    EXPECT_EQ(destroys.load(), 1);
    EXPECT_EQ(destroy_thread.load(), owner.thread);
    EXPECT_EQ(clip.owner(), 0u);
    clip.close();
}

TEST(WindowsClipboardModel, SendWaitsForTheLoopAndAnswersSendsMeanwhile) {
    WindowsClipboardModel clip;
    // B's loop starts late: the send waits for it.
    LoopThread b(clip, u"B", [](WindowHandle, std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        return msg == 0x400 ? 42 : 0;
    }, 50);
    // The send blocks until B's loop starts 50 ms later, then returns the 42 from B's procedure.
    EXPECT_EQ(clip.send_message(b.window, 0x400, 0, 0), 42);

    // A sends to C; C's procedure sends back to A's window while A waits: A answers it.
    std::promise<WindowHandle> a_window;
    auto a_window_future = a_window.get_future().share();
    LoopThread c(clip, u"C", [&](WindowHandle, std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        if (msg != 0x401) return 0;
        return clip.send_message(a_window_future.get(), 0x402, 0, 0) + 1;
    });
    // A's thread has no message loop, yet while it is blocked sending to C it still runs A's
    // procedure for C's nested send.
    std::intptr_t answer = std::async(std::launch::async, [&] {
        clip.register_window_class(u"A", [](WindowHandle, std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
            return msg == 0x402 ? 10 : 0;
        });
        a_window.set_value(clip.create_message_window(u"A", u"A"));
        return clip.send_message(c.window, 0x401, 0, 0);
    }).get();
    // A's procedure answers 10 and C adds 1, so A's send returns 11.
    EXPECT_EQ(answer, 11);
}

TEST(WindowsClipboardModel, DestroyingTheOwnerRendersEverythingFirst) {
    WindowsClipboardModel clip;
    LoopThread owner(clip, u"Owner", [&](WindowHandle self, std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
        if (msg == kMsgRenderAllFormats && clip.open(self)) {
            clip.set_data(kClipUnicodeText, Bytes{'a', 0});
            clip.close();
        }
        if (msg == 0x400 && clip.open(self)) {
            clip.empty();
            clip.set_data(kClipUnicodeText, std::nullopt);
            clip.set_data(5, std::nullopt);
            clip.close();
        }
        return 0;
    });
    // Makes the owner empty the clipboard and promise both text and format 5 without data.
    clip.send_message(owner.window, 0x400, 0, 0);
    // Destroying the owner first sends it the render-all message, and its procedure renders only
    // the text.
    EXPECT_TRUE(clip.destroy_window(owner.window));
    EXPECT_EQ(clip.owner(), 0u);
    // The rendered format stays as data; the one left unrendered is gone.
    EXPECT_EQ(clip.contents(), (std::vector<WindowsClipboardModel::Entry>{{kClipUnicodeText, Bytes{'a', 0}}}));
    EXPECT_EQ(clip.send_message(owner.window, 0x400, 0, 0), 0) << "a destroyed window answers nothing";
}

TEST(WindowsClipboardModel, WindowCreationCanBeRefused) {
    WindowsClipboardModel clip;
    clip.register_window_class(u"X", [](WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) -> std::intptr_t { return 0; });
    clip.fail_window_creation(true);
    // While failure is switched on, creation returns the null handle 0.
    EXPECT_EQ(clip.create_message_window(u"X", u"X"), 0u);
    clip.fail_window_creation(false);
    EXPECT_NE(clip.create_message_window(u"X", u"X"), 0u);
    // A class that was never registered also yields 0.
    EXPECT_EQ(clip.create_message_window(u"Unregistered", u""), 0u);
}

}  // namespace
}  // namespace vexo::testsupport
