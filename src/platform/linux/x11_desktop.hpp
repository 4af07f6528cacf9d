#pragma once
// The desktop of an X11 session with an EWMH window manager, in the Windows terms of Desktop:
// a window handle is the X id of an application's top-level (client) window, its process the
// _NET_WM_PID it announces, the window in front _NET_ACTIVE_WINDOW. The focused control, the
// password test and the caret come from the accessibility bus (atspi_focus.hpp); the window watch
// from property and structure events. A field whose application is on the accessibility bus but
// does not say in time what it is (a busy or stopped application) is said as such (NotSaid): it may
// be a password field, so the words' delivery asks again and types nothing until it answers.
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/linux/atspi_focus.hpp"

namespace vexo::platform::linux_desktop {

class X11Desktop : public Desktop {
public:
    // Opens its own connection to the display named by DISPLAY; an error text when it cannot.
    static Result<std::unique_ptr<X11Desktop>> open();
    ~X11Desktop() override;

    ProcessId current_process_id() override;
    WindowHandle foreground_window() override;
    WindowOwner window_owner(WindowHandle window) override;
    bool set_foreground_window(WindowHandle window) override;
    void enum_windows(const std::function<bool(WindowHandle)>& visit) override;
    bool is_window_visible(WindowHandle window) override;
    bool is_iconic(WindowHandle window) override;
    std::uint32_t window_style(WindowHandle window) override;
    std::uint32_t window_ex_style(WindowHandle window) override;
    int window_text_length(WindowHandle window) override;
    std::u16string class_name(WindowHandle window, std::size_t max_units) override;
    std::optional<WindowHandle> gui_thread_focus(ThreadId thread) override;
    std::optional<Rect> window_rect(WindowHandle window) override;
    std::optional<Rect> monitor_of_window(WindowHandle window) override;
    Result<bool> focused_element_is_password() override;
    Result<PasswordAnswer> focused_element_password_answer() override;
    std::optional<GuiCaret> gui_thread_caret(ThreadId thread) override;
    std::optional<Point> client_to_screen(WindowHandle window, Point client) override;
    std::optional<Size> client_size(WindowHandle window) override;
    Result<Edges> focused_element_rect() override;
    std::optional<bool> window_cloaked(WindowHandle window) override;
    std::optional<Rect> monitor_nearest_window(WindowHandle window) override;
    // A compositing manager holds the screen's _NET_WM_CM_S selection.
    bool composition_enabled() override;
    Result<WinEventHook> set_win_event_hook(std::uint32_t min, std::uint32_t max, ProcessId process,
                                            std::function<void(const WinEvent&)> callback) override;
    void unhook_win_event(WinEventHook hook) override;
    void run_message_loop(std::stop_token stop) override;
    std::optional<std::u16string> process_image_path(ProcessId process, std::size_t max_units) override;

    // The window title as UTF-8 (_NET_WM_NAME, else WM_NAME).
    std::string window_title(WindowHandle window);

private:
    explicit X11Desktop(void* display);

    struct Hook {
        std::thread::id thread;
        std::uint32_t min = 0, max = 0;
        ProcessId process = 0;
        std::function<void(const WinEvent&)> callback;
    };
    std::vector<std::pair<WinEventHook, Hook>> hooks_for(std::thread::id thread, std::uint32_t event, ProcessId process);
    // The focused element of the window in front's application.
    Result<FocusedElement> focused_in_front(AccessibleFocus::Reading reading);

    std::mutex x_lock_;  // the connection is used by one thread at a time
    void* display_;      // Display*
    AccessibleFocus focus_;

    std::mutex hooks_lock_;
    std::map<WinEventHook, Hook> hooks_;
    WinEventHook next_hook_ = 1;
    // Each hooking thread's connection, open from its first hook, so that events from then on wait
    // for its message loop as they would in a thread's message queue.
    struct Watch {
        void* display = nullptr;  // Display*
        unsigned long front = 0;  // the window in front when the watch began
    };
    std::map<std::thread::id, Watch> watches_;
    static Watch begin_watch(void* display);
};

}  // namespace vexo::platform::linux_desktop
