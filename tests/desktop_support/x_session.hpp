#pragma once
// A desktop of its own for the shell's tests: Xvfb on a free display with two monitors side by side
// (RandR monitors "left", primary, 1920x1200 at 0,0 and "right", 1280x1024 at 1920,0), openbox as
// the window manager, trayer as the tray host along the bottom and xcompmgr drawing see-through
// windows as such, and a session bus of its own (dbus-daemon, with no services to start). Started
// once per test process; every wait is for an X event (a display number, a property, a selection
// owner, a mapping).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace vexo::gtktest {

class XSession {
public:
    // Starts everything or fails the calling test with the reason.
    static XSession& get();
    ~XSession();

    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_; }

    // Waits until the window manager manages `window` (it is in _NET_CLIENT_LIST).
    bool wait_managed(std::uint64_t window, std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until `window` is shown with its top-left corner on the root at `at` and its size `size`
    // (an unshown window has a place too, where nobody sees it).
    bool wait_geometry(std::uint64_t window, platform::Point at, platform::Size size,
                       std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until `window` is no longer shown: unmapped, or gone.
    bool wait_unmapped(std::uint64_t window, std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until `window` is shown and the window manager's frame around it takes the pointer
    // exactly over `area` (window coordinates; empty: nowhere): the frame copies the window's
    // input shape.
    bool wait_input_shape(std::uint64_t window, std::vector<platform::Rect> area,
                          std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until _NET_ACTIVE_WINDOW names `window`.
    bool wait_active(std::uint64_t window, std::chrono::seconds limit = std::chrono::seconds(20));
    std::uint64_t active_window();
    // Waits until the active window is one that `which` accepts.
    bool wait_active_by(const std::function<bool(std::uint64_t)>& which,
                        std::chrono::seconds limit = std::chrono::seconds(20));
    // The managed window of the process `pid` (by _NET_WM_PID), once the window manager lists it.
    std::uint64_t wait_window_of(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits until the window manager has handled what was asked of it before (a map, and which
    // window it then made active): it answers a new window's request for its frame extents after
    // every earlier request.
    bool wait_window_manager_caught_up(std::chrono::seconds limit = std::chrono::seconds(20));
    // Asks the window manager to activate `window` (as a pager would); wait_active tells when it has.
    void activate(std::uint64_t window);
    // Asks the window manager to close `window` as its close button would (_NET_CLOSE_WINDOW), and
    // waits until the window manager no longer lists it.
    bool close_window(std::uint64_t window, std::chrono::seconds limit = std::chrono::seconds(20));
    // Gives `window` the keyboard focus directly (when the window manager believes it has it
    // already but the server's focus went elsewhere).
    void set_input_focus(std::uint64_t window);
    // The window the server's keyboard focus is on (0 for none, 1 for PointerRoot).
    std::uint64_t input_focus();
    // Waits until something other than black is drawn at the centre of `area` (root coordinates).
    bool wait_painted(platform::Rect area, std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until `done` holds, asking it again at each change drawn on the screen (XDamage on the
    // root) and at other events of the desktop: what it reads of the screen is read only when
    // something was drawn, never over and over on a busy desktop.
    bool wait_drawn(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until the pixel at a root position (0xRRGGBB) is one that `which` accepts.
    bool wait_pixel(platform::Point at, const std::function<bool(std::uint32_t)>& which,
                    std::chrono::seconds limit = std::chrono::seconds(20));
    // A button press and release at a root position (XTest): 1 left, 2 middle, 3 right.
    void click(platform::Point at, int button = 1);
    // The pointer moved to a root position (XTest), pressing nothing.
    void move_pointer(platform::Point at);
    // A key press and release (XTest) of the key that types `keysym`.
    void key(unsigned long keysym);
    // The keys pressed in order, then let go in the reverse order (XTest).
    void chord(const std::vector<unsigned long>& keysyms);
    // The keycode that types `keysym` (0 when none does).
    unsigned keycode(unsigned long keysym);
    // One key by keycode, pressed or let go on the desktop's own keyboard (a person typing: not
    // injected), or through XTest (injected, as another program's synthesis).
    void keyboard_key(unsigned keycode, bool down);
    void injected_key(unsigned keycode, bool down);
    // Grabs a key with a modifier mask on the root window, as another program holding a shortcut.
    void grab_key(unsigned long keysym, unsigned modifiers);
    void ungrab_key(unsigned long keysym, unsigned modifiers);
    // Runs `trigger` with the keyboard focus on a window of the test's own, then waits until
    // another client grabs the keyboard (the focus leaves that window for the grab): a popped-up
    // menu then takes the keys.
    bool wait_keyboard_grab(const std::function<void()>& trigger, std::chrono::seconds limit = std::chrono::seconds(20));
    // The rectangle of `window` on the root (its inside, without the window manager's frame).
    std::optional<platform::Rect> geometry(std::uint64_t window);
    // What the screen shows in `area` (root coordinates), one 0xRRGGBB value a pixel, row by row;
    // empty when it cannot be read.
    std::vector<std::uint32_t> pixels(platform::Rect area);
    // Whether the window manager keeps `window` off the task bar (_NET_WM_STATE_SKIP_TASKBAR).
    bool skips_taskbar(std::uint64_t window);
    // The size of the whole screen (every monitor).
    platform::Size screen_size();
    // The whole screen as a PNG.
    bool screenshot(const std::filesystem::path& file);
    // Another session bus like the desktop's own (no service files), ended with the desktop; its
    // address, or none with the reason in `why`. For services a test wants apart from the
    // desktop's bus (a keyring).
    std::optional<std::string> another_bus(std::string& why);
    // Waits until a tray icon is embedded in the tray host (a shown window carrying _XEMBED_INFO,
    // larger than a pixel) and answers its rectangle on the root.
    std::optional<platform::Rect> wait_tray_icon(std::chrono::seconds limit = std::chrono::seconds(30));

    // The accessibility bus (at-spi-bus-launcher with its bus, and the registry that bus starts),
    // started for the tests that need it; waits until org.a11y.Bus is owned on the session bus.
    bool start_accessibility_bus(std::string& why);
    // Ends the launcher and the registry by their ids; waits until the name is gone.
    void stop_accessibility_bus();
    bool accessibility_bus_running() const { return a11y_launcher_ > 0; }
    // Ends the compositor, or starts it again; waits until its selection (_NET_WM_CM_S0) says so.
    bool set_compositor(bool on);
    // Shows the right monitor or takes it away, leaving the left one alone: a desktop of one
    // monitor. False when the X server did not take the change.
    bool set_right_monitor(bool shown);
    // Stops the window manager (SIGSTOP) or lets it go on, as a manager busy with something else
    // would be: what clients ask of it (a move, a map) waits meanwhile, what they do to their own
    // windows (an unmap) does not.
    void pause_window_manager(bool paused);
    // A window titled `title` (WM_NAME), shown or not, anywhere in the tree; 0 when there is none.
    std::uint64_t window_titled(const std::string& title);
    // The window's title (WM_NAME); empty when it has none.
    std::string title(std::uint64_t window);

    // A program of the test's own with pipes to its standard input and output; `unset` names
    // variables of this process it does not get. Ended with end_child.
    struct Child {
        pid_t pid = -1;
        int in = -1;   // its standard input
        int out = -1;  // its standard output
    };
    static Child spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {});
    static void end_child(Child& child);

private:
    XSession() = default;
    bool start(std::string& why);
    template <typename Condition>
    bool wait_x(Condition done, std::chrono::seconds limit);

    bool start_bus(std::string& why);
    std::optional<std::string> launch_bus(std::string& why);
    // Waits until `name` has an owner on the session bus (or, with `owned` false, none).
    bool wait_bus_name(const char* name, bool owned, std::chrono::seconds limit);

    pid_t compositor_ = -1;
    pid_t window_manager_ = -1;
    pid_t a11y_launcher_ = -1;

    std::string display_;
    std::string bus_;
    void* x_ = nullptr;  // Display*
    void* keyboard_ = nullptr;  // XDevice* of the desktop's own keyboard
    std::vector<pid_t> children_;
};

}  // namespace vexo::gtktest
