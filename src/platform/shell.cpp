/*
 * Moves every public Window operation to the main thread, through one of two paths. `on_main`
 * blocks until the backend's answer comes back; `send` queues the work and discards its result.
 * Both check `closed_impl` on the main thread at the moment the work runs, and only then call a
 * `*_impl`. The extended-style bits are kept in `ex_style_` here and turned into one "pointer
 * passes" flag for the backend.
 */
#include "platform/shell.hpp"

namespace vexo::platform {

// ---------------------------------------------------------------------------------------------
// Window: the one place a window operation moves to the main thread.

template <typename T, typename Op>
Result<T> Window::on_main(Op op) {
    // The closed check is inside the task, so it sees the window as it is when the task runs, not
    // when it was posted.
    auto guarded = [this, op = std::move(op)]() mutable -> Result<T> {
        if (closed_impl()) return fail("the window `" + label_ + "` is closed");
        return op();
    };
    // Running at once on the main thread is required: posting and then waiting there would block
    // the only thread that could run the task.
    if (on_main_thread_impl()) return guarded();
    // The task holds the window, so a window dropped by everyone else meanwhile is still there.
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto answer = done->get_future();
    // `shared_from_this` requires the window to be owned by a shared pointer; otherwise it throws
    // `std::bad_weak_ptr`.
    post_impl([self = shared_from_this(), done, guarded = std::move(guarded)]() mutable {
        done->set_value(guarded());
    });
    return answer.get();
}

template <typename Op>
void Window::send(Op op) {
    post_impl([self = shared_from_this(), op = std::move(op)]() mutable {
        if (!self->closed_impl()) (void)op();
    });
}

namespace {
constexpr std::uint32_t kPointerPasses = kExStyleLayered | kExStyleTransparent;
bool pointer_passes(std::uint32_t style) { return (style & kPointerPasses) == kPointerPasses; }
}  // namespace

Result<void> Window::show() {
    return on_main<void>([this] { return show_impl(); });
}
Result<void> Window::hide() {
    return on_main<void>([this] { return hide_impl(); });
}
Result<void> Window::set_focus() {
    return on_main<void>([this] { return set_focus_impl(); });
}
Result<void> Window::unminimize() {
    return on_main<void>([this] { return unminimize_impl(); });
}
Result<void> Window::set_always_on_top(bool on) {
    return on_main<void>([this, on] { return set_always_on_top_impl(on); });
}
Result<bool> Window::is_visible() {
    return on_main<bool>([this] { return is_visible_impl(); });
}
Result<void> Window::set_position(Point outer) {
    return on_main<void>([this, outer] { return set_position_impl(outer); });
}
Result<void> Window::set_size(Size inner) {
    return on_main<void>([this, inner] { return set_size_impl(inner); });
}
Result<Point> Window::inner_position() {
    return on_main<Point>([this] { return inner_position_impl(); });
}
Result<Size> Window::inner_size() {
    return on_main<Size>([this] { return inner_size_impl(); });
}
Result<double> Window::scale_factor() {
    return on_main<double>([this] { return scale_factor_impl(); });
}

Result<void> Window::set_ignore_cursor_events(bool ignore) {
    return on_main<void>([this, ignore] {
        // Setting adds both bits; clearing removes only the transparent bit. Example: 0 becomes
        // 0x80020 with `ignore` true, then 0x80000 with `ignore` false, which no longer passes the
        // pointer.
        if (ignore) ex_style_ |= kPointerPasses;
        else ex_style_ &= ~kExStyleTransparent;
        return set_pointer_passes_impl(ignore);
    });
}

Result<void> Window::eval(std::string script) {
    // Success is answered before the script runs. A closed window or a failing `eval_impl` is
    // never reported to the caller.
    send([this, script = std::move(script)]() mutable { return eval_impl(std::move(script)); });
    return {};
}
Result<void> Window::emit(std::string event, Json payload) {
    send([this, event = std::move(event), payload = std::move(payload)]() mutable {
        return emit_impl(std::move(event), std::move(payload));
    });
    return {};
}

Result<void> Window::close() {
    return on_main<void>([this] { return close_impl(); });
}
Result<WindowHandle> Window::native_handle() {
    return on_main<WindowHandle>([this] { return native_handle_impl(); });
}
Result<bool> Window::is_focused() {
    return on_main<bool>([this] { return is_focused_impl(); });
}

Result<std::uint32_t> Window::ex_style() {
    return on_main<std::uint32_t>([this]() -> Result<std::uint32_t> {
        // The system window is asked for first, so a window without one answers that error instead
        // of the cached bits.
        if (auto handle = native_handle_impl(); !handle) return fail(handle.error());
        return ex_style_.load();
    });
}
Result<void> Window::set_ex_style(std::uint32_t style) {
    return on_main<void>([this, style]() -> Result<void> {
        if (auto handle = native_handle_impl(); !handle) return fail(handle.error());
        // The whole style is stored, and the backend learns only whether both pointer bits are
        // set: 0x80000 alone gives false.
        ex_style_ = style;
        return set_pointer_passes_impl(pointer_passes(style));
    });
}
Result<void> Window::set_region(std::optional<Rect> region) {
    return on_main<void>([this, region] { return set_region_impl(region); });
}
Result<void> Window::show_without_activating() {
    return on_main<void>([this] { return show_without_activating_impl(); });
}
Result<void> Window::hide_without_activating() {
    return on_main<void>([this] { return hide_without_activating_impl(); });
}
Result<void> Window::show_in_background() {
    return on_main<void>([this] { return show_in_background_impl(); });
}
Result<void> Window::on_frame_after(FrameTime since, std::function<void(FrameTime)> shown) {
    // This check runs on the calling thread, so an error comes back at once, before anything is
    // queued.
    if (!reports_frames()) return fail("the window `" + label_ + "` reports no frames");
    send([this, since, shown = std::move(shown)]() mutable -> Result<void> {
        on_frame_after_impl(since, std::move(shown));
        return {};
    });
    return {};
}

// ---------------------------------------------------------------------------------------------

bool notify_with_button(AppHandle& app, Toast toast) {
    // Title and body are copied before the toast is moved away, so the plain fallback still has
    // them.
    std::string title = toast.title, body = toast.body;
    if (app.show_toast(std::move(toast))) return true;
    return app.notify(std::move(title), std::move(body));
}

}  // namespace vexo::platform
