#pragma once
// The desktop as the program sees it: processes, top-level windows and their facts, the window in
// front, the focused control of a GUI thread, UI Automation's focused element, process image paths.
// Windows semantics: handles are numbers (0 is none), EnumWindows order is top of the Z order first.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "platform/types.hpp"

namespace vexo::platform {

// Window style bits the program looks at.
inline constexpr std::uint32_t kStyleEditPassword = 0x20;  // ES_PASSWORD on an edit control
inline constexpr std::uint32_t kExStyleToolWindow = 0x80;  // WS_EX_TOOLWINDOW
inline constexpr std::uint32_t kExStyleNoActivate = 0x08000000;  // WS_EX_NOACTIVATE

// WinEvent numbers the program hooks.
inline constexpr std::uint32_t kEventSystemForeground = 0x0003;
inline constexpr std::uint32_t kEventSystemMinimizeStart = 0x0016;
inline constexpr std::uint32_t kEventSystemMinimizeEnd = 0x0017;
inline constexpr std::uint32_t kEventObjectLocationChange = 0x800B;

// A rectangle by its edges, as RECT holds it (right and bottom just outside).
struct Edges {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const Edges&, const Edges&) = default;
};

// GetGUIThreadInfo's caret: the window that owns it and its rectangle in that window's client
// coordinates.
struct GuiCaret {
    WindowHandle window = 0;
    Edges rect;
};

// One WinEvent as a hook callback receives it.
struct WinEvent {
    std::uint32_t event = 0;
    WindowHandle window = 0;
    std::int32_t object_id = 0;  // 0: the window itself (OBJID_WINDOW)
    std::int32_t child_id = 0;   // 0: CHILDID_SELF
};
using WinEventHook = std::uint64_t;

// What the focused element answers when asked whether it is a password field.
enum class PasswordAnswer { Plain, Password, NotSaid };

struct WindowOwner {
    ProcessId process = 0;
    ThreadId thread = 0;  // 0 when the window does not exist
};

class Desktop {
public:
    virtual ~Desktop() = default;

    virtual ProcessId current_process_id() = 0;
    // The window in front, or 0.
    virtual WindowHandle foreground_window() = 0;
    virtual WindowOwner window_owner(WindowHandle window) = 0;
    // Asks the system to bring the window to the front; it may refuse.
    virtual bool set_foreground_window(WindowHandle window) = 0;

    // Calls `visit` for each top-level window from the top of the Z order until it answers false.
    virtual void enum_windows(const std::function<bool(WindowHandle)>& visit) = 0;
    virtual bool is_window_visible(WindowHandle window) = 0;
    virtual bool is_iconic(WindowHandle window) = 0;
    virtual std::uint32_t window_style(WindowHandle window) = 0;
    virtual std::uint32_t window_ex_style(WindowHandle window) = 0;
    // Length of the title in UTF-16 units; 0 or less when there is none.
    virtual int window_text_length(WindowHandle window) = 0;
    // The class name cut to `max_units` - 1 UTF-16 units, as a buffer of that size holds it.
    virtual std::u16string class_name(WindowHandle window, std::size_t max_units) = 0;

    // The keyboard focus window of a GUI thread (GetGUIThreadInfo's focus); 0 when none, none when
    // the thread cannot be asked.
    virtual std::optional<WindowHandle> gui_thread_focus(ThreadId thread) = 0;

    // The window's rectangle on the screen (GetWindowRect), physical; none when it cannot be read.
    virtual std::optional<Rect> window_rect(WindowHandle window) = 0;
    // The rectangle of the monitor that holds most of the window (MonitorFromWindow with
    // MONITOR_DEFAULTTONULL, then GetMonitorInfoW); none when no monitor holds any of it.
    virtual std::optional<Rect> monitor_of_window(WindowHandle window) = 0;

    // UI Automation: whether the focused element is a password field; an error text when the
    // automation client cannot be reached, there is no focused element or the property cannot be read.
    virtual Result<bool> focused_element_is_password() = 0;
    // The same question with an unanswered one kept apart: NotSaid when the focused element's
    // application is there but did not answer in time (stopped, or swapping), so that its field
    // may yet be a password field. A desktop that cannot tell the two apart answers as
    // `focused_element_is_password` does.
    virtual Result<PasswordAnswer> focused_element_password_answer() {
        auto answer = focused_element_is_password();
        if (!answer) return fail(answer.error());
        return *answer ? PasswordAnswer::Password : PasswordAnswer::Plain;
    }

    // The caret of a GUI thread; none when the thread cannot be asked. `window` is 0 when the
    // thread has no caret.
    virtual std::optional<GuiCaret> gui_thread_caret(ThreadId thread) = 0;
    // A point of the window's client area in screen coordinates (ClientToScreen).
    virtual std::optional<Point> client_to_screen(WindowHandle window, Point client) = 0;
    // The client area's size (GetClientRect); none when it cannot be read.
    virtual std::optional<Size> client_size(WindowHandle window) = 0;
    // UI Automation: the focused element's bounding rectangle, or an error text.
    virtual Result<Edges> focused_element_rect() = 0;
    // Whether the compositor keeps the window cloaked (DWMWA_CLOAKED); none when it cannot say.
    virtual std::optional<bool> window_cloaked(WindowHandle window) = 0;
    // The rectangle of the monitor nearest the window (MONITOR_DEFAULTTONEAREST); none when it
    // cannot be read.
    virtual std::optional<Rect> monitor_nearest_window(WindowHandle window) = 0;

    // Whether a compositor draws the windows, so that what a see-through window leaves clear shows
    // the desktop behind it (as it always does on Windows since 8). Asked afresh each time: a
    // desktop can start or end its compositor at any moment.
    virtual bool composition_enabled() { return true; }

    // Out-of-context WinEvent hooks for the events `min`..`max` of one process (0: all). The
    // callback runs on the installing thread, inside its `run_message_loop`.
    virtual Result<WinEventHook> set_win_event_hook(std::uint32_t min, std::uint32_t max, ProcessId process,
                                                    std::function<void(const WinEvent&)> callback) = 0;
    virtual void unhook_win_event(WinEventHook hook) = 0;
    // The calling thread's message loop; returns once `stop` is requested.
    virtual void run_message_loop(std::stop_token stop) = 0;

    // The full image path of a process, read into a buffer of `max_units` UTF-16 units; none when
    // the process cannot be opened or the query fails.
    virtual std::optional<std::u16string> process_image_path(ProcessId process, std::size_t max_units) = 0;
};

}  // namespace vexo::platform
