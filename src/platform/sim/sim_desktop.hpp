#pragma once
// The simulated desktop: processes, top-level windows in Z order, the window in front (which may
// refuse to change), each window's focused control with its class, style and UI Automation answer,
// and, once a simulated keyboard is attached, synthesized input that reaches the application in
// front: Unicode keys are decoded into its text, Ctrl+V makes it hold and read the attached
// clipboard (the stand-in's, or the tests' model of another desktop's) after a chosen delay (or
// never). A key can be stuck: it reads as down whatever is injected. Windows may carry a caret;
// WinEvent hooks see the window in front change, minimise and move, delivered on the hooking
// thread's message loop.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/sim/input_sim.hpp"

namespace vexo::platform::sim {

enum class UiaAnswer { password, not_password, failure };

struct SimDesktopWindow {
    ProcessId process = 0;
    std::string class_name = "AppWindow";
    std::string title = "Untitled";
    bool visible = true;
    bool iconic = false;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    // Its place on the screen; none: GetWindowRect fails for it.
    std::optional<Rect> rect = Rect{100, 100, 800, 600};
};

struct SimControl {
    std::string class_name = "Edit";
    std::uint32_t style = 0;
    UiaAnswer uia = UiaAnswer::not_password;
    // This many password questions go unanswered first, as a busy application's do (stopped, or
    // swapping); negative: every one.
    int unanswered = 0;
};

// The clipboard as the desktop's applications see it when they paste: one application at a time
// holds it to read, and the words it reads come from whoever put them there.
class AppClipboard {
public:
    virtual ~AppClipboard() = default;
    // Application `reader` takes the clipboard to read it; false while another program holds it.
    virtual bool hold(std::uintptr_t reader) = 0;
    // What the holder reads: the text, and the HTML fragment data; none when there is none.
    virtual std::optional<std::string> read_text(std::uintptr_t reader) = 0;
    virtual std::optional<std::string> read_html(std::uintptr_t reader) = 0;
    virtual void let_go(std::uintptr_t reader) = 0;
};

// How the application behind a window treats Ctrl+V (named apart from the shell's SimApp).
struct SimPasteApp {
    std::optional<int> paste_delay_ms = 0;  // none: never reads the clipboard
    bool reads_html = false;                // also reads the HTML when it is there
    int between_reads_ms = 0;               // keeps the clipboard open this long after reading the text
    // Reads the text once, lets go of the clipboard, and this long after reads it again and
    // inserts what it read then (as an X11 application that reads in separate requests).
    std::optional<int> reads_again_after_ms{};
};

class SimDesktop : public Desktop {
public:
    explicit SimDesktop(ProcessId own_process);
    ~SimDesktop() override;

    // Desktop
    ProcessId current_process_id() override;
    WindowHandle foreground_window() override;
    WindowOwner window_owner(WindowHandle window) override;
    bool composition_enabled() override;
    bool set_foreground_window(WindowHandle window) override;
    void enum_windows(const std::function<bool(WindowHandle)>& visit) override;
    bool is_window_visible(WindowHandle window) override;
    bool is_iconic(WindowHandle window) override;
    std::uint32_t window_style(WindowHandle window) override;
    std::uint32_t window_ex_style(WindowHandle window) override;
    int window_text_length(WindowHandle window) override;
    std::u16string class_name(WindowHandle window, std::size_t max_units) override;
    std::optional<WindowHandle> gui_thread_focus(ThreadId thread) override;
    Result<bool> focused_element_is_password() override;
    Result<PasswordAnswer> focused_element_password_answer() override;
    std::optional<std::u16string> process_image_path(ProcessId process, std::size_t max_units) override;
    std::optional<Rect> window_rect(WindowHandle window) override;
    std::optional<Rect> monitor_of_window(WindowHandle window) override;
    std::optional<GuiCaret> gui_thread_caret(ThreadId thread) override;
    std::optional<Point> client_to_screen(WindowHandle window, Point client) override;
    std::optional<Size> client_size(WindowHandle window) override;
    Result<Edges> focused_element_rect() override;
    std::optional<bool> window_cloaked(WindowHandle window) override;
    std::optional<Rect> monitor_nearest_window(WindowHandle window) override;
    Result<WinEventHook> set_win_event_hook(std::uint32_t min, std::uint32_t max, ProcessId process,
                                            std::function<void(const WinEvent&)> callback) override;
    void unhook_win_event(WinEventHook hook) override;
    void run_message_loop(std::stop_token stop) override;

    // --- Scripting for tests ---

    // A process whose image path cannot be read has none.
    void add_process(ProcessId process, std::optional<std::string> image_path);
    // A new top-level window at the top of the Z order (not brought to the front).
    WindowHandle add_window(const SimDesktopWindow& window);
    // Gives the window a focused control; answers the control's handle.
    WindowHandle focus_control(WindowHandle window, const SimControl& control);
    void set_app(WindowHandle window, const SimPasteApp& app);
    // The person brings a window to the front (0: nothing in front).
    void bring_to_front(WindowHandle window);
    void refuse_foreground(bool refuse);
    // The monitors' rectangles (physical), for the monitor that holds a window.
    void set_monitor_rects(std::vector<Rect> monitors);
    void uia_unreachable(bool unreachable);
    // How often the password property of the focused element was asked for.
    std::size_t password_questions();
    // The focused control's application answers the password questions from now on (it runs again).
    void answer_password_questions(WindowHandle control);
    // A desktop whose compositor is off (see-through windows drawn black).
    void set_composition_enabled(bool enabled);
    // How often whether a compositor runs was asked (a question to the X server on X11).
    std::size_t composition_questions();
    // The caret in the client coordinates of the window's focused control (of the window itself
    // without one); none: no caret.
    void set_caret(WindowHandle window, std::optional<Edges> caret);
    void set_cloaked(WindowHandle window, bool cloaked);
    // A focused control's place on the screen (its client area; none: the parent window's) and
    // what UI Automation reports as its bounding rectangle (none: the query fails).
    void set_control_place(WindowHandle control, std::optional<Rect> rect, std::optional<Edges> bounds);
    // Replaces a window's facts (visibility, styles, class...) without raising any event.
    void set_window_facts(WindowHandle window, const SimDesktopWindow& facts);
    SimDesktopWindow window_facts(WindowHandle window);
    // The window moves (none: its rectangle can no longer be read): a location change.
    void move_window(WindowHandle window, std::optional<Rect> rect);
    void minimize(WindowHandle window, bool minimized);
    // The next WinEvent hooks are refused.
    void refuse_hooks(bool refuse);
    // How many hooks are installed now.
    std::size_t hook_count();

    // Synthesized input of the keyboard reaches the application in front from now on.
    void attach_keyboard(SimInput& keyboard);
    // The clipboard the applications read on Ctrl+V; without one a paste reads nothing.
    void attach_clipboard(AppClipboard& clipboard);
    // The key reads as down and stays down whatever is injected, until unstuck.
    void stick_key(std::uint16_t vk, bool stuck);
    // The text the application behind the window has received, typed and pasted; a paste whose
    // read is under way is waited for.
    std::string text_of(WindowHandle window);
    std::vector<std::string> html_pastes_of(WindowHandle window);
    int paste_keys_of(WindowHandle window);
    // Waits until every clipboard read started by a paste key has finished.
    void wait_reads();

private:
    // The desktop's lock, taken once no clipboard read started by a paste key is under way.
    std::unique_lock<std::mutex> lock_once_read();
    struct WindowState {
        SimDesktopWindow facts;
        ThreadId thread = 0;
        WindowHandle control = 0;  // focused control, 0 when none
        WindowHandle parent = 0;   // set on controls
        SimControl control_facts;  // on controls
        std::optional<Rect> control_rect;
        std::optional<Edges> control_bounds;
        std::optional<Edges> caret;
        bool cloaked = false;
        SimPasteApp app;
        std::u16string document;
        std::vector<std::string> html;
        int paste_keys = 0;
    };

    struct Hook {
        std::uint32_t min = 0, max = 0;
        ProcessId process = 0;
        std::thread::id thread;
        std::function<void(const WinEvent&)> callback;
    };
    // Queues the event for every hook that takes it. Called with `mutex_` held.
    void raise_locked(std::uint32_t event, WindowHandle window);
    std::optional<Point> client_origin_locked(WindowHandle window);
    // Whether the password question about the control in front goes unanswered (one of its
    // unanswered questions is used up). Called with `mutex_` held.
    bool unanswered_question_locked();

    void on_synthesized(const KeyInput& event);
    void paste_into(WindowHandle window, SimPasteApp app);

    AppClipboard* clipboard_ = nullptr;
    const ProcessId own_process_;
    std::mutex mutex_;
    std::condition_variable reads_done_;
    std::map<ProcessId, std::optional<std::string>> processes_;
    std::map<WindowHandle, WindowState> windows_;
    std::vector<WindowHandle> z_order_;  // top first; top-level windows only
    WindowHandle foreground_ = 0;
    WindowHandle next_window_ = 0x1000;
    ThreadId next_thread_ = 500;
    bool refuse_foreground_ = false;
    std::vector<Rect> monitor_rects_{Rect{0, 0, 1920, 1080}};
    bool uia_unreachable_ = false;
    std::size_t password_questions_ = 0;
    bool composited_ = true;
    std::size_t composition_questions_ = 0;
    SimInput* keyboard_ = nullptr;
    std::set<std::uint16_t> stuck_;
    bool synth_control_ = false;  // Control pressed by synthesized input and not yet released
    int reads_running_ = 0;
    std::vector<std::thread> readers_;
    std::map<WinEventHook, Hook> hooks_;
    WinEventHook next_hook_ = 1;
    bool refuse_hooks_ = false;
    std::map<std::thread::id, std::deque<std::pair<WinEventHook, WinEvent>>> pending_;
    std::condition_variable events_;
};

}  // namespace vexo::platform::sim
