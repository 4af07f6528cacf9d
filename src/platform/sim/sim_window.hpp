#pragma once
// The recording shell's window (sim_shell.hpp): what it was asked to be and do, kept as plain state
// that tests read back and drive. Thread-safe: it takes every operation at once on the calling
// thread, under its own lock, so tests drive it without an event loop.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace vexo::platform::sim {

class SimWindow final : public Window {
public:
    explicit SimWindow(WindowSpec spec);

    // --- reading back ---
    WindowSpec spec() const;
    bool visible() const;
    bool focused() const;
    bool always_on_top() const;
    bool ignores_cursor() const;
    bool closed() const;
    Point position() const;
    Size size() const;
    // The region the window is cut to; none: its whole area.
    std::optional<Rect> region() const;
    // How often it was shown without being activated.
    int quiet_shows() const;
    // How often it was shown in the background (without the focus, asking for attention).
    int background_shows() const;
    std::vector<std::string> scripts() const;
    std::vector<std::pair<std::string, Json>> events() const;
    // --- driving ---
    void set_scale(double scale);
    // The next region requests are refused (as SetWindowRgn answering 0).
    void refuse_regions(bool refuse);
    // The native handle cannot be had from now on (a window whose system window is gone).
    void lose_handle(bool lost);
    // Runs the page-load handler, as the web view would.
    void load_page(PageLoad phase);
    void fire(WindowEvent event);
    // Per-monitor scaling, as the system does it: a move onto a monitor of another scale gives the
    // window that scale and resizes it by the ratio of the two. `scale_at` answers the scale of the
    // monitor at a point (none: off every monitor, nothing changes).
    void follow_monitor_scale(std::function<std::optional<double>(Point)> scale_at);

protected:
    bool on_main_thread_impl() const override { return true; }
    void post_impl(std::function<void()> task) override { task(); }
    bool closed_impl() const override { return closed(); }
    Result<void> show_impl() override;
    Result<void> hide_impl() override;
    Result<void> set_focus_impl() override;
    Result<void> unminimize_impl() override;
    Result<void> set_always_on_top_impl(bool on) override;
    Result<bool> is_visible_impl() override;
    Result<void> set_position_impl(Point outer) override;
    Result<void> set_size_impl(Size inner) override;
    Result<Point> inner_position_impl() override;
    Result<Size> inner_size_impl() override;
    Result<double> scale_factor_impl() override;
    Result<void> set_pointer_passes_impl(bool passes) override;
    Result<void> eval_impl(std::string script) override;
    Result<void> emit_impl(std::string event, Json payload) override;
    Result<void> close_impl() override;
    Result<WindowHandle> native_handle_impl() override;
    Result<bool> is_focused_impl() override { return focused(); }
    Result<void> set_region_impl(std::optional<Rect> region) override;
    Result<void> show_without_activating_impl() override;
    Result<void> show_in_background_impl() override;
    Result<void> hide_without_activating_impl() override;

private:
    mutable std::mutex lock_;
    WindowSpec spec_;
    WindowHandle handle_;
    bool visible_;
    bool focused_;
    bool on_top_;
    bool pointer_passes_ = false;
    std::optional<Rect> region_;
    bool refuse_regions_ = false;
    bool handle_lost_ = false;
    int quiet_shows_ = 0;
    int background_shows_ = 0;
    bool closed_ = false;
    bool minimized_ = false;
    Point position_{};
    Size size_{};
    double scale_ = 1.0;
    std::function<std::optional<double>(Point)> scale_at_;
    std::vector<std::string> scripts_;
    std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace vexo::platform::sim
