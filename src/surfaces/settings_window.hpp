#pragma once
// The settings window, the program's one ordinary window: made on demand (hidden), shown once its
// page has drawn the settings it read (the page says so) or after a 2.5 s watchdog, brought to the
// front on later requests, destroyed when the person closes it. A window that waited for its page
// comes with the focus only where the person still is where they were when they asked for it: once
// they turned to another window, opened the tray panel or began a dictation, it comes behind, asking
// for their attention. One the program opens by itself (the start's) comes behind as well once the
// person has used the keyboard or the pointer since the start. Its first paint takes the page
// colour the page last showed (dark or cream), reported by the page through `settings_page_dark`
// and kept across runs in the page-dark marker.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "shared/follow_ups.hpp"

namespace vexo::surfaces {

using platform::AppHandle;
using platform::Window;

inline constexpr std::string_view settings_label = "settings";
inline constexpr platform::Rgba settings_dark_background{0x14, 0x12, 0x0E, 0xFF};
inline constexpr platform::Rgba settings_light_background{0xFD, 0xF9, 0xF1, 0xFF};

struct SettingsWindowSize {
    platform::LogicalSize inner;
    platform::LogicalSize min;
    friend bool operator==(const SettingsWindowSize&, const SettingsWindowSize&) = default;
};
// 880 x 640 where the primary work area leaves 48 px to spare, shrunk to fit, never below
// 600 x 460 unless the work area itself is smaller; 880 x 640 when the monitor is unknown.
SettingsWindowSize settings_window_size(const std::optional<platform::Monitor>& primary);

// Always on top, focus, then not on top; every step's error is ignored.
void bring_to_front(Window& window);

// The initialisation script that reports the page's dark class through `settings_page_dark`.
extern const std::string_view dark_reporter_script;

// The page-dark marker in the app data folder; none when that folder is unknown.
std::optional<std::filesystem::path> page_dark_path(AppHandle& app);

// How a new window's watchdog is started.
using WatchdogStart = std::function<void(std::shared_ptr<Window>)>;

// The window in front of the desktop: its handle (0 for none) and whether it is one of the
// program's own (the tray panel). An unmapped window, whatever the desktop says is active, is none.
struct FrontWindow {
    platform::WindowHandle window = 0;
    bool ours = false;
    friend bool operator==(const FrontWindow&, const FrontWindow&) = default;
};

struct SettingsWindowPorts {
    AppHandle& app;  // must outlive the settings window
    // None: a plain detached thread that sleeps 2.5 s and then has the main thread check; it holds
    // the window and reaches the settings window, which must outlive the main loop.
    WatchdogStart start_watchdog;
    // Where it answers "open settings" and "reload the page", as it is made; none: a set of its
    // own.
    std::shared_ptr<FollowUps> follow_ups{};
    // What the person is doing when a window that waited for its page comes (seconds after it was
    // asked for on a busy machine): the window in front, and whether a dictation is under way.
    // None: the window always comes with the focus.
    std::function<FrontWindow()> window_in_front{};
    std::function<bool()> dictation_busy{};
    // Keeps the page's microphone list as the devices change, from the window's making to its end
    // (the answer lives that long). None: the list is the one the page read as it loaded.
    std::function<std::shared_ptr<void>()> follow_microphones{};
    // How long ago the person last used the keyboard or the pointer; none when the desktop cannot
    // say (a window the program opens by itself then follows the rules of one asked for).
    std::function<std::optional<std::chrono::milliseconds>()> idle_time{};
};

// The settings window of one application, and the page-dark flag its first paint takes.
class SettingsWindow {
public:
    explicit SettingsWindow(SettingsWindowPorts ports);
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    // Callable from any thread: shows Settings at a section on the main thread; returns at once.
    // The posted work reaches this object: it must outlive the application's main loop.
    void open_settings(std::string section);
    // The same for a window the program opens by itself, not on the person's request (the start's):
    // once the person has used the keyboard or the pointer since the start, it comes behind.
    void open_settings_by_itself(std::string section);
    // Main thread: brings the existing window forward (switching the section unless it is
    // "general") or makes a new one; `by_itself` as above, for a new one.
    void show_settings_window(const std::string& section, bool by_itself = false);

    // Main thread, the page's word that it has drawn what it read: a new window is shown now.
    void settings_page_ready();
    // Callable from any thread, the page asking for what it draws (the settings, the account): a
    // page still reading is at work, however slowly the machine lets it, and the watchdog's rounds
    // count again from here. Only a page that stalls is shown before it has drawn what it read.
    void settings_page_reading();
    // Main thread, the watchdog's check once its 2.5 s have passed: shows the window when its page
    // never said it had drawn. False while the page may still say so: the watchdog waits again
    // (`kWatchdogRounds` times in all before it shows the window whatever its page did).
    bool settings_watchdog_check(Window& window);
    static constexpr int kWatchdogRounds = 4;

    // The page-dark flag, read from the marker on its first use.
    bool page_dark();
    // The command's body: a change is kept in the flag and the marker.
    void settings_page_dark(bool dark);

    // The page's part of a reload: tells an open settings page to read everything again.
    void tell_settings_page_changed();

private:
    void start_watchdog(std::shared_ptr<Window> window);
    bool& dark_flag_locked();
    // Main thread: why a window shown now, after its page, must leave the focus where the person
    // put it since it was asked for; none when it comes to the front with the focus.
    std::optional<std::string> person_busy_elsewhere();
    // Main thread: shows the window that waited for its page, to the front with the focus or
    // behind what the person is doing; the text that says which for the log.
    std::string show_late(Window& window);

    SettingsWindowPorts ports_;
    std::mutex dark_lock_;
    std::optional<bool> dark_;  // none until its first use reads the marker
    // Main-thread state: the window made last while its page has not yet said it has drawn, and
    // when it was asked for.
    std::weak_ptr<Window> awaiting_page_;
    std::chrono::steady_clock::time_point asked_;
    // The window in front when the window was last asked for, and whether the program asked for
    // it by itself.
    FrontWindow front_when_asked_;
    bool by_itself_ = false;
    // The start, as near as this window's part of the program knows it: when it was made.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    int watchdog_rounds_ = 0;
    // Main-thread: the open window's follower of the microphones, and that window.
    std::shared_ptr<void> microphones_;
    const Window* microphones_window_ = nullptr;
};

}  // namespace vexo::surfaces
