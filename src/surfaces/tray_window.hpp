#pragma once
// The tray panel: the hidden window `tray` (tray.html) that opens next to the tray icon or the
// resting pill, the state its page draws, its placement on the right monitor, the watcher that
// closes it on Esc or a click outside, its size reports, and the quit that waits for the last
// words. The page commands that need the async runtime are in tray_commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/shell.hpp"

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
TrayKeys current_key_caps();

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
TrayState build_tray_state();

// The plan label and the `words` value of the cached account view; both none without one.
std::pair<std::optional<std::string>, std::optional<Json>> cached_plan_and_words();

// Process-wide slots of the panel.
inline std::atomic<bool> tray_panel_made{false};
inline std::atomic<bool> tray_panel_shown{false};
inline std::atomic<bool> tray_opened_from_pill{false};
inline std::atomic<bool> tray_opened_down{false};
// Watcher threads still running (each ends at the first pass that finds the panel hidden).
inline std::atomic<int> tray_watchers{0};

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
// The pure part of `place_tray_panel`: `height` in logical pixels on that monitor.
PanelPlacement tray_panel_geometry(const platform::Monitor& monitor, const Anchor& anchor, double height);

// Makes the hidden panel window with the page guard and the focus-loss handler; sets
// `tray_panel_made`. Main thread.
Result<void> make_tray_panel(AppHandle& app);

void emit_tray_state(AppHandle& app);
// Opens the panel at the anchor, or closes it when it is open. Any thread.
void show_tray_panel(AppHandle& app, Anchor anchor, Opener opener);
// Main thread.
void show_tray_panel_now(AppHandle& app, Anchor anchor);
// Main thread; `height` in logical pixels (none: the height the window has now).
void place_tray_panel(AppHandle& app, platform::Window& window, const Anchor& anchor, std::optional<double> height);
enum class FocusBack { Give, Keep };
void hide_tray_panel(AppHandle& app, FocusBack focus);
void on_tray_panel_event(AppHandle& app, platform::WindowEvent event);
// Thread body: every 30 ms, Esc or a new press outside the panel closes it.
void watch_tray_panel_clicks(AppHandle& app);
// The script run in the page at each showing: the page's own hook, then the size reporter once.
std::string tray_shown_script();

std::optional<Anchor> tray_anchor();
std::optional<platform::Rect> tray_panel_rect();

// `tray_size`: the page reports its height (logical pixels). Only the panel's own page counts.
void tray_size(AppHandle& app, std::string_view window_label, double height);
// 120 .. 720 rounded up; 440 when not finite.
double tray_panel_height_for(double reported);
void resize_tray_panel(AppHandle& app, Anchor anchor, double height);

// The resting pill goes for good: saved as a preference, refreshed, and Settings shows it.
void turn_off_resting_pill(AppHandle& app);

// Starts the quit thread and returns.
void request_quit(AppHandle& app);
// Ends a running hold as if let go, waits (at most about 12 s) for its words, exits with 0.
void quit_after_last_words(AppHandle& app);

// --- What the panel reaches that later parts of the program own; set at assembly -------------

struct TrayPanelPorts {
    // The account view's cache (plan label, `words`) and its background refresh.
    std::function<std::pair<std::optional<std::string>, std::optional<Json>>()> cached_plan_and_words;
    // Pastes the last dictation, asked from the tray.
    std::function<void()> paste_last;
    // The words of the last seven days (the statistics' view).
    std::function<std::uint64_t()> week_words;
};
void install_tray_panel_ports(const std::function<void(TrayPanelPorts&)>& edit);
TrayPanelPorts tray_panel_ports();
std::vector<std::string> missing_tray_panel_ports();
// Logs "[tray] the tray cannot reach {name}: not connected" once per name.
void note_missing_tray_port(std::string_view name);

// --- Test seams: members left empty keep the program's own ------------------------------------

struct TrayPorts {
    std::function<bool(std::uint16_t vk)> key_down;          // the installed keyboard
    std::function<Result<platform::Point>()> cursor;          // the installed system
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;     // the watcher's and the quit's waits
    std::function<void()> stop_dictation;                     // the hold's stop, not cancelled
    std::function<void()> toggle_hands_free;                  // the hold's hands-free toggle
};
TrayPorts tray_ports();
void set_tray_ports(TrayPorts ports);
// Test-only: every slot and flag back to the start, ports empty.
void reset_tray_window_for_tests();

}  // namespace vexo::surfaces
