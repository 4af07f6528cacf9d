// The desktop under Wine: the window in front and its owner, window facts and enumeration, the
// focused control and its caret, monitors, process image paths, the front-window watch through
// WinEvent hooks, and UI Automation's focused element.
#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

#include "platform/windows/desktop.hpp"
#include "platform/windows/input.hpp"
#include "support/wait.hpp"
#include "windows_facilities/test_window.hpp"

namespace vexo {
namespace {

using platform::WindowHandle;
using platform::windows_desktop::WindowsDesktop;
using testsupport::eventually;
using testsupport::TestWindow;

// Turns a Win32 window handle into the integer WindowHandle the desktop interface takes, so the
// test's own windows can be compared with what the desktop returns.
WindowHandle handle(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

// The window must be focused before the desktop is queried, because foreground_window and the
// later focus checks read the window in front.
TEST(WindowsDesktop, TheWindowInFrontAndItsFacts) {
    TestWindow app(L"Vexo front");
    ASSERT_TRUE(app.focus());
    WindowsDesktop desktop;
    const WindowHandle window = handle(app.window());
    EXPECT_EQ(desktop.foreground_window(), window);
    // The owning process is this test process, since TestWindow creates the window here, but the
    // owning thread is the window's own thread as reported by app.thread_id().
    EXPECT_EQ(desktop.window_owner(window).process, GetCurrentProcessId());
    EXPECT_EQ(desktop.window_owner(window).thread, app.thread_id());
    EXPECT_EQ(desktop.current_process_id(), GetCurrentProcessId());

    EXPECT_EQ(desktop.class_name(window, 256), u"VexoTestWindow");
    // The size counts UTF-16 units including the terminator, so a size of 5 keeps four characters:
    // "Vexo" out of "VexoTestWindow".
    EXPECT_EQ(desktop.class_name(window, 5), u"Vexo") << "cut as a buffer of that size holds it";
    // The title L"Vexo front" has 10 units, so the length counts no terminator.
    EXPECT_EQ(desktop.window_text_length(window), 10);
    EXPECT_TRUE(desktop.is_window_visible(window));
    EXPECT_FALSE(desktop.is_iconic(window));
    EXPECT_EQ(desktop.window_style(window) & WS_CAPTION, static_cast<std::uint32_t>(WS_CAPTION));
    EXPECT_EQ(desktop.window_ex_style(window) & platform::kExStyleToolWindow, 0u);

    // The screen Rect below is built as origin plus width and height, so the fields read as x, y,
    // width, height: the window sits at (100,100) and is 480 by 120, and the client width must
    // come out below that 480.
    EXPECT_EQ(desktop.window_rect(window), (platform::Rect{100, 100, 480, 120}));
    const auto client = desktop.client_size(window);
    ASSERT_TRUE(client);
    EXPECT_GT(client->width, 0u);
    EXPECT_LT(client->width, 480u) << "inside the frame";
    // Maps the client area's (0,0) to screen coordinates, which must fall within the outer window
    // rect because the client area lies inside the frame.
    const auto origin = desktop.client_to_screen(window, {0, 0});
    ASSERT_TRUE(origin);
    EXPECT_TRUE((platform::Rect{100, 100, 480, 120}).contains(*origin));
    // Both monitor queries must return the whole screen as GetSystemMetrics sizes it, so a single
    // monitor is expected.
    const platform::Rect screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    EXPECT_EQ(desktop.monitor_of_window(window), screen);
    EXPECT_EQ(desktop.monitor_nearest_window(window), screen);
    // Only a definite true fails here; false and an empty optional both pass.
    EXPECT_NE(desktop.window_cloaked(window), std::optional<bool>(true));

    // A window that is gone, or never was.
    const WindowHandle gone = 0x7FFF0;
    // A handle with no live window gives thread 0, empty optionals and an empty class name.
    EXPECT_EQ(desktop.window_owner(gone).thread, 0u);
    EXPECT_FALSE(desktop.window_rect(gone));
    EXPECT_FALSE(desktop.client_size(gone));
    EXPECT_EQ(desktop.class_name(gone, 256), u"");

    ShowWindow(app.window(), SW_MINIMIZE);
    // Polled, because the minimised state may settle only after ShowWindow returns.
    EXPECT_TRUE(eventually([&] { return desktop.is_iconic(window); }));
    EXPECT_TRUE(testsupport::save_screenshot("windows-minimised"));
}

// The windows are focused in turn, so "above" should precede "below" in enum_windows' top-down
// order.
TEST(WindowsDesktop, WindowsAreEnumeratedTopDown) {
    TestWindow below(L"Vexo below"), above(L"Vexo above");
    ASSERT_TRUE(below.focus());
    ASSERT_TRUE(above.focus());
    WindowsDesktop desktop;
    // Wine raises a window activated from its own thread in that thread's own time.
    const auto above_first = [&] {
        std::vector<WindowHandle> order;
        // The visitor returns true to keep going, so every top-level window is collected before
        // both are looked up and their positions compared.
        desktop.enum_windows([&](WindowHandle w) {
            order.push_back(w);
            return true;
        });
        const auto a = std::find(order.begin(), order.end(), handle(above.window()));
        const auto b = std::find(order.begin(), order.end(), handle(below.window()));
        return a != order.end() && b != order.end() && a < b;
    };
    EXPECT_TRUE(eventually(above_first));

    int visited = 0;
    // ++visited reaches 2 on the second call, and 2 < 2 is false, so enumeration stops there; with
    // two test windows open at least two calls happen.
    desktop.enum_windows([&](WindowHandle) { return ++visited < 2; });
    EXPECT_EQ(visited, 2) << "stops when the visitor says so";
    EXPECT_TRUE(testsupport::save_screenshot("windows-two-windows"));
}

TEST(WindowsDesktop, TheFocusedControlAndItsCaret) {
    TestWindow app(L"Vexo caret");
    ASSERT_TRUE(app.focus());
    WindowsDesktop desktop;
    // The edit child, not the top-level window, holds the keyboard focus after focus().
    EXPECT_EQ(desktop.gui_thread_focus(app.thread_id()), handle(app.edit()));
    EXPECT_EQ(desktop.gui_thread_focus(0), handle(app.edit())) << "0: the thread in front";
    // An unknown thread id yields a result that tests false.
    EXPECT_FALSE(desktop.gui_thread_focus(0x7FFFFFF0)) << "no such thread";

    // The caret before typing is the baseline its later position is compared with.
    auto before = desktop.gui_thread_caret(app.thread_id());
    ASSERT_TRUE(before);
    EXPECT_EQ(before->window, handle(app.edit()));
    platform::windows_desktop::WindowsInput input;
    std::vector<platform::KeyInput> typed;
    for (char16_t unit : u"typed") {
        // The u"typed" array ends in a zero unit, which is skipped rather than sent as a key.
        if (!unit) break;
        // Each unit becomes a Unicode down and up with virtual key 0, so five letters make ten
        // events, and send_input must report all ten as sent.
        typed.push_back({0, unit, platform::kKeyEventUnicode});
        typed.push_back({0, unit, platform::kKeyEventUnicode | platform::kKeyEventKeyUp});
    }
    ASSERT_EQ(input.send_input(typed), typed.size());
    // Typing lands asynchronously, so the caret is read again only once the edit holds the whole
    // text.
    ASSERT_TRUE(eventually([&] { return app.text() == L"typed"; }));
    auto after = desktop.gui_thread_caret(app.thread_id());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->window, handle(app.edit()));
    EXPECT_GT(after->rect.left, before->rect.left) << "the caret moved along the text";
    EXPECT_GT(after->rect.bottom, after->rect.top);
    const auto edit_size = desktop.client_size(handle(app.edit()));
    ASSERT_TRUE(edit_size);
    // The caret rect is in the edit's client coordinates, so its right edge must not pass the
    // edit's client width.
    EXPECT_LE(after->rect.right, static_cast<std::int32_t>(edit_size->width)) << "in the edit's client area";
}

TEST(WindowsDesktop, ProcessImagePaths) {
    WindowsDesktop desktop;
    auto own = desktop.process_image_path(GetCurrentProcessId(), MAX_PATH);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->ends_with(u"test_windows_facilities.exe"));
    // A 4-unit buffer cannot hold the path, and the result is a failure rather than a shortened
    // path as class_name gives.
    EXPECT_FALSE(desktop.process_image_path(GetCurrentProcessId(), 4)) << "a buffer too small";
    EXPECT_FALSE(desktop.process_image_path(0x7FFFFFF0, MAX_PATH)) << "no such process";
}

// Records the events a hook delivers on a watch thread of its own.
class Watch {
public:
    // The constructor blocks on the promise until the watch thread reports whether the hook was
    // set, so ok is final before it returns; hooked is a local here and is last touched by
    // set_value, before get() returns.
    Watch(WindowsDesktop& desktop, std::uint32_t min, std::uint32_t max, platform::ProcessId process) {
        std::promise<bool> hooked;
        thread_ = std::jthread([&, min, max, process](std::stop_token stop) {
            // Stored before hooking so the callback can tell whether it runs on the watch thread;
            // a call from any other thread is counted in elsewhere_.
            watch_thread_ = GetCurrentThreadId();
            auto hook = desktop.set_win_event_hook(min, max, process, [this](const platform::WinEvent& e) {
                std::lock_guard lock(lock_);
                events_.push_back(e);
                if (GetCurrentThreadId() != watch_thread_) ++elsewhere_;
            });
            hooked.set_value(hook.has_value());
            // On failure the thread ends without a loop; otherwise it pumps messages until stop is
            // requested, then unhooks on the same thread that hooked.
            if (!hook) return;
            desktop.run_message_loop(stop);
            desktop.unhook_win_event(*hook);
        });
        ok = hooked.get_future().get();
    }
    bool saw(std::uint32_t event, HWND window) {
        std::lock_guard lock(lock_);
        return std::any_of(events_.begin(), events_.end(), [&](const platform::WinEvent& e) {
            // Object id 0 and child id 0 are OBJID_WINDOW and CHILDID_SELF: the event concerns the
            // window itself, not a part of it.
            return e.event == event && e.window == handle(window) && e.object_id == 0 && e.child_id == 0;
        });
    }
    // Events outside the range, or delivered on another thread than the watch's.
    int strays(std::uint32_t min, std::uint32_t max) {
        std::lock_guard lock(lock_);
        // Sums deliveries off the watch thread with events outside [min, max]; zero means both the
        // hook's range and its thread held.
        return elsewhere_ + static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const platform::WinEvent& e) {
                   return e.event < min || e.event > max;
               }));
    }

    bool ok = false;

private:
    // Guards events_ and elsewhere_, which the callback writes and the test thread reads.
    std::mutex lock_;
    std::vector<platform::WinEvent> events_;
    int elsewhere_ = 0;
    std::atomic<DWORD> watch_thread_{0};
    // Declared last, so it is destroyed first: the jthread destructor requests stop and joins
    // while the mutex and the vector still exist.
    std::jthread thread_;
};

// Wine 8 makes none of the foreground, minimise and location events itself (it makes the
// creation and focus events), so those come here as an application's NotifyWinEvent would send
// them; the hooks, their ranges and the watch loop are the system's and ours either way.
TEST(WindowsDesktop, TheFrontWindowWatchGetsItsEventsInItsLoop) {
    // EVENT_OBJECT_CREATE in Win32.
    constexpr std::uint32_t kObjectCreate = 0x8000;
    WindowsDesktop desktop;
    // Optional so the window is made only after all four hooks are in place; made earlier, its
    // creation event would come before the created watch existed.
    std::optional<TestWindow> app;
    Watch front(desktop, platform::kEventSystemForeground, platform::kEventSystemForeground, 0);
    Watch minimise(desktop, platform::kEventSystemMinimizeStart, platform::kEventSystemMinimizeEnd, 0);
    // The last two watches are limited to this process, while the first two pass 0 and hear from
    // any process.
    Watch moves(desktop, platform::kEventObjectLocationChange, platform::kEventObjectLocationChange, GetCurrentProcessId());
    Watch created(desktop, kObjectCreate, kObjectCreate, GetCurrentProcessId());
    ASSERT_TRUE(front.ok && minimise.ok && moves.ok && created.ok);

    app.emplace(L"Vexo watched");
    ASSERT_TRUE(app->focus());
    EXPECT_TRUE(eventually([&] { return created.saw(kObjectCreate, app->window()); })) << "made by the system";
    struct Case {
        Watch& watch;
        std::uint32_t event;
    } cases[] = {
        {front, platform::kEventSystemForeground},
        {minimise, platform::kEventSystemMinimizeStart},
        {minimise, platform::kEventSystemMinimizeEnd},
        {moves, platform::kEventObjectLocationChange},
    };
    // Each case raises one event from the window's thread and waits until the matching watch
    // records it for this window.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // From the window's own thread: Wine tells a thread of new hooks only through its message loop.
        app->notify_win_event(c.event);
        EXPECT_TRUE(eventually([&] { return c.watch.saw(c.event, app->window()); }));
    }
    // Minimise sees both its events yet no strays, since both lie in its range; created is not
    // checked this way.
    EXPECT_EQ(front.strays(platform::kEventSystemForeground, platform::kEventSystemForeground), 0);
    EXPECT_EQ(minimise.strays(platform::kEventSystemMinimizeStart, platform::kEventSystemMinimizeEnd), 0);
    EXPECT_EQ(moves.strays(platform::kEventObjectLocationChange, platform::kEventObjectLocationChange), 0);
}

TEST(WindowsDesktop, UIAutomationTellsPasswordFields) {
    TestWindow app(L"Vexo automation");
    ASSERT_TRUE(app.focus());
    WindowsDesktop desktop;
    auto password = desktop.focused_element_is_password();
    auto rect = desktop.focused_element_rect();
    // Shows the error of whichever query failed, taking password's first.
    if (!password || !rect) {
        GTEST_SKIP() << "no UI Automation here: " << (password ? rect.error() : password.error());
    }
    EXPECT_FALSE(*password);
    RECT edit{};
    GetWindowRect(app.edit(), &edit);
    // The element rect is left, top, right, bottom in screen coordinates, the same form as the
    // edit's GetWindowRect.
    EXPECT_EQ(*rect, (platform::Edges{edit.left, edit.top, edit.right, edit.bottom}));
    // Sets a password character on the same focused edit, so the next query must report true
    // without any refocus.
    SendMessageW(app.edit(), EM_SETPASSWORDCHAR, L'*', 0);
    EXPECT_EQ(desktop.focused_element_is_password(), true);
}

}  // namespace
}  // namespace vexo
