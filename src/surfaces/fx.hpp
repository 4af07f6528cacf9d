#pragma once
// The words-at-the-caret overlay (window "dictation-fx"): whether it may be used, the window, the
// queue of page scripts, the search for the caret, the placement over the caret's monitor, the
// commands its page draws (the ghost words, the shimmer while polishing, the flight of finished
// words), the hiding, and the preview the settings page asks for. The page draws; this side only
// decides what and where.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/needed.hpp"
#include "dictation/finish.hpp"
#include "dictation/flags.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"
#include "surfaces/guarded.hpp"
#include "surfaces/pill.hpp"

namespace vexo::surfaces {

inline constexpr std::string_view fx_label = "dictation-fx";
// Scripts kept while the page is not ready: one more than this finds the queue full and empties it.
inline constexpr std::size_t fx_queue_limit = 64;
inline constexpr std::size_t ghost_text_limit = 160;  // characters (Unicode scalar values)
inline constexpr std::size_t fly_text_limit = 48;

// Physical screen pixels.
struct FxPoint {
    double x = 0, y = 0;
    friend bool operator==(const FxPoint&, const FxPoint&) = default;
};
// Where the words go: the caret's point and, when known, its field's (or window's) rectangle as
// left, top, right, bottom.
struct FxAnchor {
    FxPoint at;
    std::optional<std::array<double, 4>> box;
    friend bool operator==(const FxAnchor&, const FxAnchor&) = default;
};

template <typename T>
struct FxLocked {
    std::unique_lock<std::mutex> lock;
    T& value;
};

// Off when `system`'s VEXO_DICTATION_FX is exactly "0"; otherwise the `preview` preference, on a
// desktop that draws see-through windows. Read every call.
bool fx_enabled(platform::System* system);

// --- the commands the page receives (keys in ascending order, coordinates physical)
Json fx_screen_command(const platform::Monitor& monitor, std::string_view motion);
Json fx_ghost_command(std::string_view text, const FxAnchor& anchor, std::optional<FxPoint> from, bool polished);
Json fx_dismiss_command();
Json fx_awaiting_command();
Json fx_fly_command(std::string_view text, FxPoint from, FxPoint to);
std::string fx_script(const Json& command);
// The last `limit` characters of a text, or its first.
std::string last_chars(std::string_view text, std::size_t limit);
std::string first_chars(std::string_view text, std::size_t limit);

// --- the caret search
enum class CaretSource { Caret, Control, Pointer, Nowhere };
struct CaretFound {
    std::optional<FxAnchor> anchor;
    CaretSource source = CaretSource::Nowhere;
};
// The target window's caret, else the focused element, else the pointer, else nowhere.
CaretFound search_caret(platform::Desktop* desktop, platform::System* system, std::optional<WindowHandle> target);
std::string_view caret_source_name(CaretSource source);
// The monitor holding the point, else the primary one.
std::optional<platform::Monitor> fx_monitor_at(AppHandle& app, FxPoint point);

struct OverlayPorts {
    AppHandle& app;  // must outlive the overlay and the threads it starts
    // The pill whose holds and previews it follows: the overlay fills the pill's ports onto itself
    // as it is made (dismiss, claim, preview, live words), and they keep it.
    Needed<Pill> pill;
    // The flags of the pipeline whose words it shows (never empty): `ghost_shown` is written here.
    std::shared_ptr<DictationFlags> dictation_flags;
    // Where the caret search looks: the desktop's focused element and caret, the system's pointer.
    platform::Platform facilities;
    // How the overlay's threads wait (the hide's 520 ms, the preview's 330 ms steps); none: the
    // real clock.
    std::function<void(std::chrono::milliseconds)> sleep = {};
    // How long a hold's layer waits for the pill's first frame before it covers the monitor anyway.
    std::chrono::milliseconds pill_frame_wait{250};
};

// Which hold the overlay belongs to, read by its threads and the main thread.
struct OverlayFlags {
    // The hold (or preview) number that last claimed the overlay: late work of an older one gives up.
    std::atomic<std::uint64_t> fx_hold{0};
    // The overlay belongs to a hold still going on; cleared when the ghost is dismissed.
    std::atomic<bool> fx_current{false};
    // Whether the layer draws for the hold (or preview) that last claimed it: `fx_enabled` asked
    // once, at the claim. Asked again at every words' update, the question (on X11 one to the
    // server, which is busy drawing those very words) held each update up to a tenth of a second.
    std::atomic<bool> fx_on{false};
};
// `ghost_shown` (a ghost with words was sent during the current hold) is the pipeline's flag: the
// finish reads it to leave out the flight.

// The words-at-the-caret overlay of one application. Made by `Overlay::create` only, always shared:
// the caret search, the hide after the fade and the preview run on threads of their own that keep
// their share, and the window's page-load handler holds it weakly.
class Overlay : public std::enable_shared_from_this<Overlay> {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<Overlay> create(OverlayPorts ports);
    Overlay(Made, OverlayPorts ports);
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // Whether the overlay shows, on its facilities' system (`surfaces::fx_enabled`).
    bool fx_enabled() const;

    OverlayFlags& flags() { return flags_; }
    // The caret anchor (absent: nowhere) and the flight origin (the middle of the pill's waveform).
    FxLocked<std::optional<FxAnchor>> lock_fx_anchor();
    FxLocked<std::optional<FxPoint>> lock_fx_ghost();

    // The window, built hidden when a hold or preview first needs it (on the main thread, waited
    // for); none when the shell refuses it (logged).
    std::shared_ptr<platform::Window> ensure_fx_window();
    // "started": not ready; "finished": ready, and every queued script played in order.
    void on_fx_page_load(platform::Window& window, platform::PageLoad phase);
    // Evaluates the command's script when the page is ready, else queues it.
    void send_fx(const Json& command);

    // Thread body, once per hold: finds the caret, stores the anchor and places the window over
    // its monitor unless a newer hold has claimed the overlay.
    void find_caret_for_ghost(std::optional<WindowHandle> target, double pill_x, double pill_y, double pill_width,
                              std::uint64_t hold, std::uint64_t pill_frames);
    // Main thread. Nothing unless `hold` still owns the overlay.
    void show_fx_over_monitor(std::uint64_t hold, platform::Rect bounds);
    void show_fx_for_preview(platform::Rect bounds);

    // The key-down closure of the pill, once placed: the overlay belongs to this hold now.
    void claim_overlay(std::optional<WindowHandle> target, const PillPlacement& placement, std::uint64_t hold);

    // --- what the pipeline and the pill call
    void show_ghost_words(std::string_view text, bool polished);
    void show_ghost_awaiting();
    void dismiss_ghost();
    // Thread body: once the page has faded out, and the dismissal's hold still owns an overlay
    // nobody uses, has the drawn window closed (`close_fx_window`).
    void hide_fx_later(std::uint64_t hold);
    // Main thread. Nothing unless `hold` still owns an overlay nobody uses: closes the window, and
    // its web process ends with it; the next hold or preview makes a new one.
    void close_fx_window(std::uint64_t hold);

    // --- the settings page's preview
    void start_ghost_preview(const PillPlacement& pill, double scale, std::uint64_t preview);
    // Thread body of the preview.
    void open_fx_at_point(FxPoint origin, std::vector<std::string> samples, std::uint64_t preview);

private:
    // Fills the pill's ports onto this overlay.
    void fill_pill_ports();
    void pause(std::chrono::milliseconds ms);
    std::optional<FxAnchor> anchor_copy();
    std::optional<FxPoint> origin_copy();
    // Places the window over the monitor (on the main thread) and tells the page its coordinates.
    void cover_monitor(const platform::Monitor& monitor, std::function<void()> place);

    const OverlayPorts ports_;
    OverlayFlags flags_;
    Guarded<std::optional<FxAnchor>> anchor_;
    Guarded<std::optional<FxPoint>> origin_;
    // The queue and the page's readiness under one lock: a script is either evaluated or queued,
    // and the page-load handler takes the whole queue, so nothing is left behind across a load.
    Guarded<std::vector<std::string>> fx_queue_;
    std::atomic<bool> fx_page_ready_{false};
    // Two threads asking for the window at once must not both build it.
    std::mutex window_lock_;
};

class RestingPill;
// The finish's meeting with the overlay and the resting pill (the account view's words are not
// the overlay's: that member stays empty). The ports keep both.
FinishSurfacePorts fx_finish_surfaces(std::shared_ptr<Overlay> overlay, std::shared_ptr<RestingPill> rest);

}  // namespace vexo::surfaces
