/*
 * Keeps a window's requested state as plain fields under one mutex so tests can read it back and
 * drive it: each *_impl override applies its change at once on the caller's thread, and the
 * reading and driving methods take the same mutex. Handlers taken from the spec (page load, window
 * events) are copied under the lock and called after it is released, so a handler may call back
 * into the window. Once follow_monitor_scale has been given a look-up, set_position_impl also
 * rescales the size.
 */
#include "platform/sim/sim_window.hpp"

#include <atomic>

namespace vexo::platform::sim {
namespace {

// Handles are handed out from here, 0x10 apart, so each window made in the process gets its own
// value.
std::atomic<WindowHandle> g_next_handle{0x10010};

}  // namespace

// The base is built from spec.label before spec is moved; the later initialisers read spec_, which
// is declared before them and so is already set. A window that starts hidden never starts focused,
// whatever the spec says.
SimWindow::SimWindow(WindowSpec spec)
    : Window(spec.label),
      spec_(std::move(spec)),
      handle_(g_next_handle.fetch_add(0x10)),
      visible_(spec_.visible),
      focused_(spec_.visible && spec_.focused),
      on_top_(spec_.always_on_top),
      size_{static_cast<std::uint32_t>(spec_.inner_size.width), static_cast<std::uint32_t>(spec_.inner_size.height)} {}

WindowSpec SimWindow::spec() const {
    std::lock_guard g(lock_);
    return spec_;
}
bool SimWindow::visible() const {
    std::lock_guard g(lock_);
    return visible_;
}
bool SimWindow::focused() const {
    std::lock_guard g(lock_);
    return focused_;
}
bool SimWindow::always_on_top() const {
    std::lock_guard g(lock_);
    return on_top_;
}
bool SimWindow::ignores_cursor() const {
    std::lock_guard g(lock_);
    return pointer_passes_;
}
bool SimWindow::closed() const {
    std::lock_guard g(lock_);
    return closed_;
}
Point SimWindow::position() const {
    std::lock_guard g(lock_);
    return position_;
}
Size SimWindow::size() const {
    std::lock_guard g(lock_);
    return size_;
}
std::optional<Rect> SimWindow::region() const {
    std::lock_guard g(lock_);
    return region_;
}
int SimWindow::background_shows() const {
    std::lock_guard g(lock_);
    return background_shows_;
}
int SimWindow::quiet_shows() const {
    std::lock_guard g(lock_);
    return quiet_shows_;
}
void SimWindow::refuse_regions(bool refuse) {
    std::lock_guard g(lock_);
    refuse_regions_ = refuse;
}
void SimWindow::lose_handle(bool lost) {
    std::lock_guard g(lock_);
    handle_lost_ = lost;
}
std::vector<std::string> SimWindow::scripts() const {
    std::lock_guard g(lock_);
    return scripts_;
}
std::vector<std::pair<std::string, Json>> SimWindow::events() const {
    std::lock_guard g(lock_);
    return events_;
}
void SimWindow::set_scale(double scale) {
    std::lock_guard g(lock_);
    scale_ = scale;
}
void SimWindow::load_page(PageLoad phase) {
    std::function<void(Window&, PageLoad, const std::string&)> handler;
    std::string url;
    {
        std::lock_guard g(lock_);
        handler = spec_.on_page_load;
        url = "vexo://localhost/" + spec_.page;
    }
    // Called with the lock released: the lock is a plain std::mutex, so a handler reading the
    // window back would otherwise deadlock.
    if (handler) handler(*this, phase, url);
}
void SimWindow::fire(WindowEvent event) {
    std::function<void(Window&, WindowEvent)> handler;
    {
        std::lock_guard g(lock_);
        handler = spec_.on_event;
        // The focus flag follows the event before the handler runs, so focused() inside the
        // handler already answers the new state.
        if (event == WindowEvent::Focused) focused_ = true;
        if (event == WindowEvent::Unfocused) focused_ = false;
    }
    if (handler) handler(*this, event);
}

Result<void> SimWindow::show_impl() {
    std::lock_guard g(lock_);
    visible_ = true;
    return {};
}
Result<void> SimWindow::hide_impl() {
    std::lock_guard g(lock_);
    visible_ = false;
    // A hidden window loses the focus; showing it again does not give it back.
    focused_ = false;
    return {};
}
Result<void> SimWindow::set_focus_impl() {
    std::lock_guard g(lock_);
    // A spec that is not focusable leaves the focus as it was, and the call still succeeds.
    if (spec_.focusable) focused_ = true;
    return {};
}
Result<void> SimWindow::unminimize_impl() {
    std::lock_guard g(lock_);
    minimized_ = false;
    return {};
}
Result<void> SimWindow::set_always_on_top_impl(bool on) {
    std::lock_guard g(lock_);
    on_top_ = on;
    return {};
}
Result<bool> SimWindow::is_visible_impl() {
    std::lock_guard g(lock_);
    return visible_;
}
Result<void> SimWindow::set_position_impl(Point outer) {
    std::function<std::optional<double>(Point)> scale_at;
    {
        std::lock_guard g(lock_);
        position_ = outer;
        if (!scale_at_) return {};
        scale_at = scale_at_;
    }
    // The monitor look-up runs unlocked: it takes the application's lock, which is held while
    // windows are made.
    auto scale = scale_at(outer);
    std::lock_guard g(lock_);
    // Nothing changes off every monitor, on a monitor of the same scale, or when the current scale
    // is not positive.
    if (!scale || *scale == scale_ || scale_ <= 0) return {};
    const double ratio = *scale / scale_;
    // The size scales by the ratio, rounded to nearest by the 0.5: 800x600 at scale 1.0 moved onto
    // a 1.5 monitor gives 1200x900; moving on to a 1.25 monitor gives ratio 0.833… and 1000x750.
    size_ = {static_cast<std::uint32_t>(size_.width * ratio + 0.5), static_cast<std::uint32_t>(size_.height * ratio + 0.5)};
    scale_ = *scale;
    return {};
}
void SimWindow::follow_monitor_scale(std::function<std::optional<double>(Point)> scale_at) {
    std::lock_guard g(lock_);
    scale_at_ = std::move(scale_at);
}
Result<void> SimWindow::set_size_impl(Size inner) {
    std::lock_guard g(lock_);
    size_ = inner;
    return {};
}
Result<Point> SimWindow::inner_position_impl() {
    std::lock_guard g(lock_);
    return position_;  // the sim's windows have no frame
}
Result<Size> SimWindow::inner_size_impl() {
    std::lock_guard g(lock_);
    return size_;
}
Result<double> SimWindow::scale_factor_impl() {
    std::lock_guard g(lock_);
    return scale_;
}
Result<void> SimWindow::set_pointer_passes_impl(bool passes) {
    std::lock_guard g(lock_);
    pointer_passes_ = passes;
    return {};
}
Result<void> SimWindow::set_region_impl(std::optional<Rect> region) {
    std::lock_guard g(lock_);
    // On refusal the previous region is kept.
    if (handle_lost_ || refuse_regions_) return fail("the region was refused");
    region_ = region;
    return {};
}
Result<void> SimWindow::show_without_activating_impl() {
    std::lock_guard g(lock_);
    if (handle_lost_) return fail("the window has no system window");
    visible_ = true;
    // A quiet show also puts the window on top and counts one more in quiet_shows.
    on_top_ = true;
    ++quiet_shows_;
    return {};
}
Result<void> SimWindow::show_in_background_impl() {
    std::lock_guard g(lock_);
    // An already visible window is left alone and not counted, so background_shows counts only
    // shows that changed something.
    if (visible_) return {};
    visible_ = true;
    ++background_shows_;
    return {};
}
Result<void> SimWindow::hide_without_activating_impl() {
    std::lock_guard g(lock_);
    if (handle_lost_) return fail("the window has no system window");
    visible_ = false;
    return {};
}
Result<void> SimWindow::eval_impl(std::string script) {
    std::lock_guard g(lock_);
    scripts_.push_back(std::move(script));
    return {};
}
Result<void> SimWindow::emit_impl(std::string event, Json payload) {
    std::lock_guard g(lock_);
    events_.emplace_back(std::move(event), std::move(payload));
    return {};
}
Result<void> SimWindow::close_impl() {
    std::function<void(Window&, WindowEvent)> handler;
    {
        std::lock_guard g(lock_);
        closed_ = true;
        visible_ = false;
        handler = spec_.on_event;
    }
    // The Destroyed event goes to the same on_event handler as fire, outside the lock; closed()
    // already answers true inside it.
    if (handler) handler(*this, WindowEvent::Destroyed);
    return {};
}
Result<WindowHandle> SimWindow::native_handle_impl() {
    std::lock_guard g(lock_);
    if (handle_lost_) return fail("the window has no system window");
    return handle_;
}

}  // namespace vexo::platform::sim
