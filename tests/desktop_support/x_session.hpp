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
    // Waits until `window`'s top-left corner on the root is `at` and its size is `size`.
    bool wait_geometry(std::uint64_t window, platform::Point at, platform::Size size,
                       std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until the window manager's frame around `window` takes the pointer exactly over
    // `area` (window coordinates; empty: nowhere): the frame copies the window's input shape.
    bool wait_input_shape(std::uint64_t window, std::vector<platform::Rect> area,
                          std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until _NET_ACTIVE_WINDOW names `window`.
    bool wait_active(std::uint64_t window, std::chrono::seconds limit = std::chrono::seconds(20));
    std::uint64_t active_window();
    // The managed window of the process `pid` (by _NET_WM_PID), once the window manager lists it.
    std::uint64_t wait_window_of(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30));
    // Asks the window manager to activate `window` (as a pager would); wait_active tells when it has.
    void activate(std::uint64_t window);
    // Gives `window` the keyboard focus directly (when the window manager believes it has it
    // already but the server's focus went elsewhere).
    void set_input_focus(std::uint64_t window);
    // Waits until something other than black is drawn at the centre of `area` (root coordinates).
    bool wait_painted(platform::Rect area, std::chrono::seconds limit = std::chrono::seconds(20));
    // A button press and release at a root position (XTest): 1 left, 2 middle, 3 right.
    void click(platform::Point at, int button = 1);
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
    // The whole screen as a PNG.
    bool screenshot(const std::filesystem::path& file);

private:
    XSession() = default;
    bool start(std::string& why);
    template <typename Condition>
    bool wait_x(Condition done, std::chrono::seconds limit);

    bool start_bus(std::string& why);

    std::string display_;
    std::string bus_;
    void* x_ = nullptr;  // Display*
    void* keyboard_ = nullptr;  // XDevice* of the desktop's own keyboard
    std::vector<pid_t> children_;
};

}  // namespace vexo::gtktest
