#pragma once
// The tray panel: the hidden window `tray` (tray.html) that opens next to the tray icon or the
// resting pill, the state its page draws, its placement on the right monitor, the watcher that
// closes it on Esc or a click outside, its size reports, and the quit that waits for the last
// words. The page commands that need the async runtime are in tray_commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "dictation/flags.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/shell.hpp"

namespace vexo::hotkeys {
class Hotkeys;
}

namespace vexo::surfaces {

using platform::AppHandle;

inline constexpr std::string_view tray_label = "tray";
inline constexpr double tray_panel_width = 308;
inline constexpr double tray_panel_height = 440;

// The key caps of the current bindings, as the panel and the resting pill show them.
struct TrayKeys {
    std::vector<std::string> dictate;
    std::vector<std::string> toggle;
    std::vector<std::string> pasteLast;
    bool double_tap = false;  // the dictate chord is exactly "Ctrl": a double tap dictates
};
Json tray_keys_json(const TrayKeys& keys);
// The key caps of `engine`'s bindings now; none without an engine.
TrayKeys current_key_caps(const std::shared_ptr<hotkeys::Hotkeys>& engine);

enum class Opener { Tray, Pill };

struct TrayState {
    bool signedIn = false;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::string> off;
    bool listening = false;
    bool offline = false;
    std::uint64_t saved = 0;
    std::optional<Json> words;  // {limit, used}
    std::uint64_t weekWords = 0;
    bool top = false;
    Opener from = Opener::Tray;
    TrayKeys keys;
};
Json tray_state_json(const TrayState& state);
// The `words` object from a cached account `words` value: `limit` then `used`, each copied or null.
Json tray_words(const Json& cached);

// A screen rectangle in physical pixels (the tray icon's or the resting pill's capsule).
struct Anchor {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Anchor&, const Anchor&) = default;
};

// Where a placement puts the panel, physical pixels.
struct PanelPlacement {
    std::int32_t left = 0, top = 0;
    std::uint32_t width = 0, height = 0;
    bool below = false;  // opened downwards from the anchor
    friend bool operator==(const PanelPlacement&, const PanelPlacement&) = default;
};
// The pure part of `TrayPanel::place`: `height` in logical pixels on that monitor.
PanelPlacement tray_panel_geometry(const platform::Monitor& monitor, const Anchor& anchor, double height);

enum class FocusBack { Give, Keep };

// The script run in the page at each showing: the page's own hook, then the size reporter once.
std::string tray_shown_script();
// 120 .. 720 rounded up; 440 when not finite.
double tray_panel_height_for(double reported);

class Pill;
// The resting pill goes for good: saved as a preference, refreshed, and Settings shows it.
void turn_off_resting_pill(AppHandle& app, Pill& pill);

// What the panel reaches that other parts of the program own; given when it is made, or installed
// later by their owners.
struct TrayPanelPorts {
    // The account view's cache (plan label, `words`) and its background refresh.
    std::function<std::pair<std::optional<std::string>, std::optional<Json>>()> cached_plan_and_words;
    // Pastes the last dictation, asked from the tray.
    std::function<void()> paste_last;
    // The words of the last seven days (the statistics' view).
    std::function<std::uint64_t()> week_words;
    // The panel opened (true) or closed: the tray icon keeps its tooltip off while it is open (the
    // tooltip would stay drawn over the panel's corner).
    std::function<void(bool open)> open_changed;
};

// The panel's reach into the desktop and the hold, given at construction; readers left empty read
// the facilities given (tests give a scripted keyboard and a fake clock).
struct TrayPorts {
    std::function<bool(std::uint16_t vk)> key_down;          // the installed keyboard
    std::function<Result<platform::Point>()> cursor;          // the installed system
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;     // the watcher's and the quit's waits
    std::function<void()> stop_dictation;                     // the hold's stop, not cancelled
    std::function<void()> toggle_hands_free;                  // the hold's hands-free toggle
    std::function<TrayKeys()> key_caps = {};                  // the hotkey engine's; none: no keys
    // The flags of the pipeline whose hold it shows and ends (never empty).
    std::shared_ptr<DictationFlags> dictation_flags = {};
    // The keyboard and pointer read when `key_down` and `cursor` are left empty, and the desktop
    // whose window in front gets the focus back.
    platform::Platform facilities = {};
};

// The tray panel of one application: its window, where it was opened and from what, the window to
// give the focus back to, the watcher that closes it, and the quit. Made with `create`: the
// watcher and the quit threads hold it, so it lives as long as any of them.
class TrayPanel : public std::enable_shared_from_this<TrayPanel> {
public:
    static std::shared_ptr<TrayPanel> create(TrayPorts ports = {}, TrayPanelPorts panel_ports = {});
    TrayPanel(const TrayPanel&) = delete;
    TrayPanel& operator=(const TrayPanel&) = delete;

    std::atomic<bool> made{false};
    std::atomic<bool> shown{false};
    std::atomic<bool> opened_from_pill{false};
    std::atomic<bool> opened_down{false};
    // Watcher threads still running (each ends at the first pass that finds the panel hidden).
    std::atomic<int> watchers{0};

    // The ports given at construction, the program's own in every empty member.
    const TrayPorts& ports() const { return ports_; }

    // Makes the hidden panel window with the page guard and the focus-loss handler; sets `made`.
    // Main thread.
    Result<void> make(AppHandle& app);

    // The plan label and the `words` value of the cached account view; both none without one.
    std::pair<std::optional<std::string>, std::optional<Json>> cached_plan_and_words();
    TrayState build_state();
    // The words of the week, through the panel's port; 0 (said once) when it is not joined.
    std::uint64_t week_words();
    void emit_state(AppHandle& app);

    // Opens the panel at the anchor, or closes it when it is open. Any thread.
    void show(AppHandle& app, Anchor anchor, Opener opener);
    // Main thread.
    void show_now(AppHandle& app, Anchor anchor);
    // Main thread; `height` in logical pixels (none: the height the window has now).
    void place(AppHandle& app, platform::Window& window, const Anchor& anchor, std::optional<double> height);
    void hide(AppHandle& app, FocusBack focus);
    void on_event(AppHandle& app, platform::WindowEvent event);
    // Thread body: every 30 ms, Esc or a new press outside the panel closes it.
    void watch_clicks(AppHandle& app);

    std::optional<Anchor> anchor() const;
    std::optional<platform::Rect> rect() const;

    // `tray_size`: the page reports its height (logical pixels). Only the panel's own page counts.
    void size(AppHandle& app, std::string_view window_label, double height);
    // The page's word, with a report of its height, that it has put a frame on the screen since it
    // was shown: logged once a showing with the time from the show.
    void drawn(std::string_view window_label);
    void resize(AppHandle& app, Anchor anchor, double height);

    // Starts the quit thread and returns.
    void request_quit(AppHandle& app);
    // Ends a running hold as if let go, waits (at most about 12 s) for its words, exits with 0.
    void quit_after_last_words(AppHandle& app);

    void install_ports(const std::function<void(TrayPanelPorts&)>& edit);
    TrayPanelPorts panel_ports() const;
    std::vector<std::string> missing_ports() const;
    // Logs "[tray] the tray cannot reach {name}: not connected" once per name.
    void note_missing_port(std::string_view name);
    // Tells the `open_changed` port that the panel opened or closed.
    void tell_open_changed(bool open);

private:
    TrayPanel(TrayPorts ports, TrayPanelPorts panel_ports);

    // A window in front when the panel opened, to give the focus back to.
    struct Remembered {
        platform::WindowHandle window = 0;
        platform::ProcessId process = 0;
    };
    // Each slot has its own lock, held only to copy or replace the value.
    template <typename T>
    class Slot {
    public:
        std::optional<T> get() const {
            std::lock_guard guard(lock_);
            return value_;
        }
        void set(std::optional<T> value) {
            std::lock_guard guard(lock_);
            value_ = std::move(value);
        }
        std::optional<T> take() {
            std::lock_guard guard(lock_);
            return std::exchange(value_, std::nullopt);
        }

    private:
        mutable std::mutex lock_;
        std::optional<T> value_;
    };
    std::optional<Remembered> window_in_front() const;

    const TrayPorts ports_;
    Slot<std::chrono::steady_clock::time_point> last_hide_;
    Slot<std::chrono::steady_clock::time_point> shown_at_;  // until the page's first frame since
    Slot<Anchor> anchor_;
    Slot<Remembered> remembered_;
    Slot<platform::Rect> panel_rect_;
    mutable std::mutex panel_ports_lock_;
    TrayPanelPorts panel_ports_;
    std::set<std::string, std::less<>> noted_;
};

}  // namespace vexo::surfaces
