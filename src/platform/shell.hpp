#pragma once
// The web-view window shell: an application is assembled with a builder, built once, and its
// event loop then owns the main thread. Every window operation runs on the main thread: `Window`
// moves its calls there itself; the app-level operations are marshalled by the implementation.
// Both are safe to call from any thread unless a comment says otherwise.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/types.hpp"

namespace vexo::platform {

class AppHandle;

// ---------------------------------------------------------------------------------------------
// Windows.

enum class PageLoad { Started, Finished };

enum class WindowEvent { Focused, Unfocused, CloseRequested, Destroyed };

class Window;

struct WindowSpec {
    std::string label;
    // An embedded page path, optionally with "#section" ("settings.html#keys").
    std::string page;
    std::string title;
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool centered = true;  // in the primary monitor's work area
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool always_on_top = false;
    bool focused = true;
    bool focusable = true;
    bool skip_taskbar = false;
    // False: the X window manager never takes the window in (no frame, no placement, no focus),
    // for a layer over a monitor that it should not touch. Windows has no such manager.
    bool managed = true;
    std::optional<Rgba> background;  // transparent pages give {0, 0, 0, 0}
    // A window made hidden whose page lays itself out and draws while it is hidden, so that its
    // first shown frame is the page's latest drawing (a hidden page draws nothing).
    bool drawn_while_hidden = false;
    // The page runs in a web process of its own, started with the window and ended with it: what
    // its drawing held goes back to the system when the window closes, and its work never holds up
    // the other pages, which share one process. (The Windows build makes no web views.)
    bool own_web_process = false;
    // Run before any page script, in order, on every load.
    std::vector<std::string> init_scripts;
    std::function<void(Window&, PageLoad, const std::string& url)> on_page_load;
    std::function<void(Window&, WindowEvent)> on_event;
};

// A window of the shell, the same for every backend. Each public operation is moved to the shell's
// main thread here, once, and refused there on a window that is closed; only then does it reach
// the backend, which implements the protected `*_impl` operations and may assume that it runs on
// the main thread on a window that is still open. The public operations are safe from any thread.
// A window is always owned by a shared pointer (the shell makes it).
class Window : public std::enable_shared_from_this<Window> {
public:
    virtual ~Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::string label() const { return label_; }

    Result<void> show();
    Result<void> hide();
    Result<void> set_focus();
    Result<void> unminimize();
    Result<void> set_always_on_top(bool on);
    Result<bool> is_visible();
    // Outer position and inner size, physical pixels.
    Result<void> set_position(Point outer);
    Result<void> set_size(Size inner);
    Result<Point> inner_position();
    Result<Size> inner_size();
    Result<double> scale_factor();
    // Sets or clears both extended style bits below (clearing keeps the layered one, as the window
    // stays see-through).
    Result<void> set_ignore_cursor_events(bool ignore);
    // Scripts of one window run in the order they were handed in. Never waits for the main thread
    // to run the script (callers may hold a lock the main thread wants).
    Result<void> eval(std::string script);
    Result<void> emit(std::string event, Json payload);
    Result<void> close();
    Result<WindowHandle> native_handle();
    // Whether the window has the keyboard focus now.
    Result<bool> is_focused();

    // Styling of the pill and the overlay (Windows semantics), kept here for every backend: the
    // extended style bits (WS_EX_*), which need the system window. The pointer passes through the
    // window with both WS_EX_LAYERED and WS_EX_TRANSPARENT, and only then.
    Result<std::uint32_t> ex_style();
    Result<void> set_ex_style(std::uint32_t style);
    // Cuts the window to a rectangle of its own area (physical pixels from its top-left corner),
    // or with none gives it its whole area back; an error when the system refuses the region.
    Result<void> set_region(std::optional<Rect> region);
    // Shows the window on top of the others without activating it: the focus stays where it was.
    Result<void> show_without_activating();
    // Hides the window without activating another one.
    Result<void> hide_without_activating();
    // Shows a hidden window without taking the focus from the window in front: the desktop may keep
    // it under that window, and marks it as asking for the person's attention until it has the
    // focus. A window shown already stays as it is.
    Result<void> show_in_background();

    // The moment a frame of the window reached the screen, on the steady clock.
    using FrameTime = std::chrono::steady_clock::time_point;
    // Calls `shown` on the main thread with the first frame the window put on the screen at or
    // after `since` (at once when that frame has already been shown; otherwise at the next one).
    // Does not wait for the main thread. An error when the backend reports no frames.
    Result<void> on_frame_after(FrameTime since, std::function<void(FrameTime)> shown);

protected:
    explicit Window(std::string label) : label_(std::move(label)) {}

    // --- The backend. ---
    // How an operation reaches the main thread: whether the calling thread is it, and a task run
    // there in posting order (a backend whose state is safe from every thread may run it at once).
    virtual bool on_main_thread_impl() const = 0;
    virtual void post_impl(std::function<void()> task) = 0;
    // From here on: on the main thread; every operation but `closed_impl` on an open window.
    virtual bool closed_impl() const = 0;
    virtual Result<void> show_impl() = 0;
    virtual Result<void> hide_impl() = 0;
    virtual Result<void> set_focus_impl() = 0;
    virtual Result<void> unminimize_impl() = 0;
    virtual Result<void> set_always_on_top_impl(bool on) = 0;
    virtual Result<bool> is_visible_impl() = 0;
    virtual Result<void> set_position_impl(Point outer) = 0;
    virtual Result<void> set_size_impl(Size inner) = 0;
    virtual Result<Point> inner_position_impl() = 0;
    virtual Result<Size> inner_size_impl() = 0;
    virtual Result<double> scale_factor_impl() = 0;
    // Whether the pointer passes through the whole window to the windows below it.
    virtual Result<void> set_pointer_passes_impl(bool passes) = 0;
    virtual Result<void> eval_impl(std::string script) = 0;
    virtual Result<void> emit_impl(std::string event, Json payload) = 0;
    virtual Result<void> close_impl() = 0;
    virtual Result<WindowHandle> native_handle_impl() = 0;
    virtual Result<bool> is_focused_impl() = 0;
    virtual Result<void> set_region_impl(std::optional<Rect> region) = 0;
    virtual Result<void> show_without_activating_impl() = 0;
    virtual Result<void> hide_without_activating_impl() = 0;
    virtual Result<void> show_in_background_impl() = 0;
    // Only a backend that sees its frames reach the screen reports them.
    virtual bool reports_frames() const { return false; }
    virtual void on_frame_after_impl(FrameTime, std::function<void(FrameTime)>) {}

private:
    // Runs `op` on the main thread and waits for its answer; a closed window answers an error.
    template <typename T, typename Op>
    Result<T> on_main(Op op);
    // Queues `op` on the main thread without waiting; dropped when the window has closed by then.
    template <typename Op>
    void send(Op op);

    const std::string label_;
    // Main-thread state, atomic only so a backend that runs operations at once on the calling
    // thread stays sound.
    std::atomic<std::uint32_t> ex_style_{0};
};

inline constexpr std::uint32_t kExStyleTransparent = 0x20;    // WS_EX_TRANSPARENT
inline constexpr std::uint32_t kExStyleLayered = 0x80000;     // WS_EX_LAYERED

// ---------------------------------------------------------------------------------------------
// The IPC bridge: a page calls a command by name with a JSON argument and awaits a promise.

struct CommandCall {
    std::string name;
    Json args;
    std::string window_label;
    bool ours = true;  // the calling page is one of the program's embedded pages
};

// Settles the page's promise: a value resolves it, an error text rejects it. Call exactly once,
// from any thread.
using CommandReply = std::function<void(Result<Json>)>;
using CommandHandler = std::function<void(AppHandle&, CommandCall, CommandReply)>;

// ---------------------------------------------------------------------------------------------
// What the shell is built from (the program's embedded context, converted by the caller).

// One page asset as the shell serves it to a web view.
struct ServedAsset {
    std::string mime_type;
    std::string body;                     // decompressed bytes
    std::string content_security_policy;  // sent with pages (HTML); empty for other assets
};

struct ShellConfig {
    std::string identifier;    // "ai.vexo.dictation": names the app data folder
    std::string product_name;
    std::string version;
    std::string content_security_policy;
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    // Page assets by path ("dictation.html"); none for an unknown path.
    std::function<std::optional<ServedAsset>(std::string_view path)> asset;
    // Checks a page's call before it goes anywhere ("plugin:..." names included): none lets it
    // through, a text rejects it with that text. Without a check every call goes through.
    std::function<std::optional<std::string>(const CommandCall& call)> refuse_call;
    std::optional<RgbaImage> default_window_icon;
};

// ---------------------------------------------------------------------------------------------
// Monitors.

struct Monitor {
    std::string name;
    Rect bounds;     // physical
    Rect work_area;  // physical, without the task bar
    double scale = 1.0;
    bool primary = false;
    // The window manager pushes a window that reaches outside the work area back inside it (X
    // window managers do; Windows leaves a window where it is put).
    bool work_area_enforced = false;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// ---------------------------------------------------------------------------------------------
// Tray.

struct TrayMenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
    bool separator = false;  // id and label unused
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayClick {
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
    Rect icon;  // the icon's rectangle, physical
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    RgbaImage icon;
    std::optional<std::vector<TrayMenuItem>> menu;
    bool menu_on_left_click = false;  // the program shows its menu on right click only
    std::function<void(AppHandle&, const TrayClick&)> on_click;
    std::function<void(AppHandle&, const std::string& item_id)> on_menu;
};

class Tray {
public:
    virtual ~Tray() = default;
    virtual Result<void> set_icon(RgbaImage icon) = 0;
    virtual Result<void> set_tooltip(std::string text) = 0;
    virtual Result<void> set_menu(std::optional<std::vector<TrayMenuItem>> menu) = 0;
};

// ---------------------------------------------------------------------------------------------
// Notifications.

// A toast with one button; `on_activate` runs when the person clicks it (or the toast).
struct Toast {
    std::string app_id;
    std::string title;
    std::string body;
    std::string button_label;
    std::function<void()> on_activate;
};

// ---------------------------------------------------------------------------------------------
// Global shortcuts.

// Modifier bits of a parsed shortcut.
enum ShortcutModifier : std::uint32_t {
    ShortcutCtrl = 0x01,
    ShortcutAlt = 0x02,
    ShortcutShift = 0x04,
    ShortcutSuper = 0x08,
};

struct Shortcut {
    std::uint32_t modifiers = 0;
    std::string key;  // the key's code name ("KeyV", "Space", "F5", "Digit7")
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(AppHandle&, const Shortcut&, ShortcutState)>;

// ---------------------------------------------------------------------------------------------
// The running application: the handle every part of the program keeps. Safe to share across
// threads.

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Runs the event loop on the calling (main) thread until an exit is requested; answers the
    // requested code. Call once.
    virtual int run() = 0;
    virtual void request_exit(int code) = 0;

    // Main thread.
    virtual bool on_main_thread() const = 0;
    // Fire and forget; runs in posting order.
    virtual void post(std::function<void()> task) = 0;

    // Configuration the shell was built from, and the app data folder it derives from the
    // identifier (%APPDATA%\<identifier>).
    virtual const ShellConfig& config() const = 0;
    virtual Result<std::filesystem::path> app_data_dir() const = 0;

    // Windows by label.
    virtual Result<std::shared_ptr<Window>> create_window(WindowSpec spec) = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    // An event to every window.
    virtual Result<void> emit_all(std::string event, Json payload) = 0;

    // Monitors.
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> monitor_at(Point physical) = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;

    // Tray.
    virtual Result<std::shared_ptr<Tray>> create_tray(TraySpec spec) = 0;

    // Deep links: registration of a URL scheme for the current user, and the link event whose
    // payload is a JSON array of URL texts.
    virtual Result<void> register_scheme(std::string scheme) = 0;
    virtual void on_open_url(std::function<void(AppHandle&, const std::string& payload)> listener) = 0;
    // A second launch's arguments (program path first): when exactly one argument follows and it
    // is a URL of a registered scheme, the link event is raised with it. Answers whether it was.
    virtual bool deliver_link_args(const std::vector<std::string>& args) = 0;

    // Notifications: the plain form answers whether it was shown.
    virtual bool notify(std::string title, std::string body) = 0;
    virtual Result<void> show_toast(Toast toast) = 0;

    // Start at login (the launch arguments were given to the builder).
    virtual Result<void> autostart_enable() = 0;
    virtual Result<void> autostart_disable() = 0;
    virtual Result<bool> autostart_enabled() = 0;

    // Global shortcuts; callable from the main thread and from tasks.
    virtual Result<Shortcut> parse_shortcut(std::string_view text) = 0;
    virtual Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
    virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
    virtual Result<void> unregister_all_shortcuts() = 0;

    // Updater: the feed, download and signature check are portable code; the shell only launches
    // the downloaded installer (then the process exits with 0) and restarts the program.
    virtual Result<void> install_update(const std::filesystem::path& installer, std::vector<std::string> args) = 0;
    virtual void restart() = 0;

    // Runs `task` on the main thread and waits for its answer (at once when already on it). The
    // wait lasts until the event loop takes the task: do not call it after the loop has ended.
    template <typename F>
    auto run_on_main(F task) -> decltype(task()) {
        using T = decltype(task());
        if (on_main_thread()) return task();
        auto done = std::make_shared<std::promise<T>>();
        auto answer = done->get_future();
        post([done, task = std::move(task)]() mutable {
            if constexpr (std::is_void_v<T>) {
                task();
                done->set_value();
            } else {
                done->set_value(task());
            }
        });
        return answer.get();
    }
};

// Shows a toast with a button; when toasts are not available, the plain notification instead.
// Answers whether anything was shown.
bool notify_with_button(AppHandle& app, Toast toast);

// ---------------------------------------------------------------------------------------------
// Assembly. The program registers the facilities in a fixed order, then builds.

struct UpdaterSettings {};  // defaults: feed and key come from the ShellConfig

class AppBuilder {
public:
    virtual ~AppBuilder() = default;
    // A second launch hands over its arguments and working folder, then ends.
    virtual void single_instance(std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)> on_second) = 0;
    virtual void command_handler(CommandHandler handler) = 0;
    virtual void deep_links() = 0;
    virtual void updater(UpdaterSettings settings) = 0;
    virtual void notifications() = 0;
    virtual void global_shortcuts() = 0;
    virtual void autostart(std::vector<std::string> launch_args) = 0;
    // Runs once on the main thread inside `build`, before the event loop takes any event.
    virtual void setup(std::function<void(AppHandle&)> step) = 0;
    // The error text is the shell's own.
    virtual Result<std::shared_ptr<AppHandle>> build(ShellConfig config) = 0;
};

class Shell {
public:
    virtual ~Shell() = default;
    virtual std::unique_ptr<AppBuilder> builder() = 0;
};

}  // namespace vexo::platform
