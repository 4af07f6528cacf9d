// A window of the shell: made, placed, shown and hidden (a see-through one taken off the monitors
// first), given the focus, and what the person does to it.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/gtk/gtk_internal.hpp"

namespace vexo::platform::gtk {

int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

// A window of a fixed size (logical pixels): the window manager is told that its smallest and
// largest sizes are that one. GTK's own fixed size would follow the page's content, which fills
// the window, so such a window could never be made smaller.
void fix_size(GtkWindow* window, GtkWidget* view, int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    if (view) gtk_widget_set_size_request(view, width, height);
}

WebWindow::WebWindow(GtkShellApp& app, WindowSpec spec) : Window(spec.label), app_(app), spec_(std::move(spec)) {
    // An unmanaged window has no frame of the manager's: the frame of a see-through window shows
    // black where the window was for as long as a busy manager takes to take it down after an
    // unmap (a whole monitor for the words' layer).
    window_ = gtk_window_new(spec_.managed ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, spec_.title.c_str());
    gtk_window_set_decorated(w, spec_.decorations);
    gtk_window_set_keep_above(w, spec_.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, spec_.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, spec_.skip_taskbar);
    // A window that may not take the focus tells the window manager so (WM_HINTS input false) and
    // is never activated when it is mapped.
    gtk_window_set_accept_focus(w, spec_.focusable);
    gtk_window_set_focus_on_map(w, spec_.focusable && spec_.focused);
    const int width = static_cast<int>(std::lround(spec_.inner_size.width));
    const int height = static_cast<int>(std::lround(spec_.inner_size.height));
    gtk_window_set_default_size(w, width, height);
    if (spec_.min_inner_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::lround(spec_.min_inner_size->width));
        hints.min_height = static_cast<int>(std::lround(spec_.min_inner_size->height));
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    if (spec_.background) {
        const Rgba& c = *spec_.background;
        if (c.a < 255) {
            // A see-through page needs a window with an alpha channel (drawn by a compositor).
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
                gtk_widget_set_visual(window_, visual);
            gtk_widget_set_app_paintable(window_, TRUE);
        }
    }
    if (see_through()) {
        g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
        screen_ = GDK_SCREEN(g_object_ref(gtk_widget_get_screen(window_)));
        g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
    }
    fixed_size_ = {width, height};
    if (!spec_.resizable) fix_size(w, nullptr, width, height);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    gtk_widget_realize(window_);
    // Without a compositor a see-through window shows nothing until its page has drawn.
    if (see_through()) {
        drawn_ = cairo_region_create();
        apply_shape();
    }
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
        frame_clock_ = GDK_FRAME_CLOCK(g_object_ref(gdk_window_get_frame_clock(gdk)));
        g_signal_connect(frame_clock_, "after-paint", G_CALLBACK(on_after_paint), this);
    }

    if (spec_.centered) {
        auto monitors = read_monitors();
        const Monitor* primary = monitors.empty() ? nullptr : &monitors.front();
        for (const auto& m : monitors)
            if (m.primary) primary = &m;
        if (primary) {
            const double s = scale();
            const double x = primary->work_area.x + (primary->work_area.width - width * s) / 2;
            const double y = primary->work_area.y + (primary->work_area.height - height * s) / 2;
            gtk_window_move(w, to_logical(x, s), to_logical(y, s));
        }
    }
}

WebWindow::~WebWindow() {
    // Quietly: nothing may call back into a window that is being destroyed.
    if (load_watch_) g_source_remove(load_watch_);
    if (park_watch_) g_source_remove(park_watch_);
    if (frame_clock_) {
        g_signal_handlers_disconnect_by_data(frame_clock_, this);
        g_object_unref(frame_clock_);
    }
    if (screen_) {
        g_signal_handlers_disconnect_by_data(screen_, this);
        g_object_unref(screen_);
    }
    if (drawn_) cairo_region_destroy(drawn_);
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (holder_) gtk_widget_destroy(std::exchange(holder_, nullptr));
        GtkWidget* w = window_;
        window_ = nullptr;
        view_ = nullptr;
        gtk_widget_destroy(w);
    }
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
    }
}

void WebWindow::destroy_now() {
    if (!window_) return;
    gtk_widget_destroy(window_);  // on_destroy clears window_ and tells the handler
}

double WebWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

bool WebWindow::on_main_thread_impl() const { return app_.on_main_thread(); }

void WebWindow::post_impl(std::function<void()> task) { app_.post(std::move(task)); }

Result<void> WebWindow::show_impl() {
    // A window whose page has never loaded would show empty: it shows when the page has (and, for
    // a view off the screen, drawn there: moved in before, it would never draw in its window).
    if (!ready_to_show()) {
        put_off_show([this] { (void)show_impl(); });
        return {};
    }
    take_view_in();
    come_home();
    if (spec_.focusable) gtk_window_present(GTK_WINDOW(window_));
    else gtk_widget_show(window_);
    return {};
}

// A see-through window is taken off the monitors before it is unmapped, and unmapped once the
// window manager has moved it: while the manager takes an unmapped window down, its frame stays on
// the screen drawn in black (over a whole monitor for the words' layer, for as long as a busy
// desktop takes). Off the monitors that frame is seen nowhere. A manager may keep a window on its
// monitor all the same (openbox leaves a tenth of it there), so a layer as large as a monitor is not
// managed at all: it has no frame and is unmapped at once.
Result<void> WebWindow::hide_impl() {
    show_when_loaded_ = nullptr;
    if (!spec_.managed || !see_through() || !gtk_widget_get_visible(window_) || parking_) {
        if (!parking_) gtk_widget_hide(window_);
        return {};
    }
    if (!home_) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        home_ = std::pair{x, y};
    }
    parking_ = true;
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window_));
    const int off = to_logical(DisplayWidth(display, DefaultScreen(display)), scale()) + 64;
    gtk_window_move(GTK_WINDOW(window_), off, 0);
    // Should the manager never answer, the window is unmapped where it is.
    park_watch_ = g_timeout_add(500, &WebWindow::on_park_overdue, this);
    return {};
}

void WebWindow::park_done() {
    if (!parking_) return;
    parking_ = false;
    if (park_watch_) g_source_remove(park_watch_);
    park_watch_ = 0;
    parked_ = true;
    gtk_widget_hide(window_);
}

gboolean WebWindow::on_park_overdue(gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->park_watch_ = 0;
    self->park_done();
    return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!self->parking_ || !self->window_) return FALSE;
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(self->window_));
    const int off = to_logical(DisplayWidth(display, DefaultScreen(display)), self->scale());
    // A manager that keeps windows on the monitors answers with a place on them (openbox puts it
    // on another monitor): a window that takes the keyboard would keep it there, unseen as hidden,
    // until the patience ends, so it is unmapped now. An answer at its own place may be an older
    // one and is waited past.
    const bool kept_on = self->spec_.focusable &&
                         (!self->home_ || event->x != self->home_->first || event->y != self->home_->second);
    if (event->x >= off || kept_on) self->park_done();
    return FALSE;
}

void WebWindow::come_home() {
    if (!parking_ && !parked_) return;
    if (park_watch_) g_source_remove(park_watch_);
    park_watch_ = 0;
    // An unmapped window's place is taken as a wish only (openbox places it anew when it takes the
    // window up, on the monitor it chooses): it is moved home again once mapped.
    move_home_on_map_ = parked_;
    parking_ = parked_ = false;
    if (home_) gtk_window_move(GTK_WINDOW(window_), home_->first, home_->second);
}

Result<void> WebWindow::set_focus_impl() {
    if (!spec_.focusable) return fail("the window `" + spec_.label + "` cannot take the focus");
    // Focus maps a hidden window: one whose page has not drawn yet (off the screen, or at all)
    // comes, view and all, and takes the focus once it has. Mapped before, it would show empty,
    // and around a view still off the screen it would stay so for good.
    if (!ready_to_show()) {
        put_off_show([this] { (void)set_focus_impl(); });
        return {};
    }
    take_view_in();
    // GTK's present of a hidden window only maps it, and a window made not to take the focus on
    // its map (the tray panel) is then never activated: one whose show waits for its page would
    // stay behind the window in front. It is shown here, so the present below activates it.
    if (!gtk_widget_get_visible(window_)) {
        show_when_loaded_ = nullptr;
        come_home();
        gtk_widget_show(window_);
    }
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    // The request reaches the window manager now, not when the loop next flushes (seconds later on
    // a busy machine): a person who turns to another window after this returned keeps it.
    gdk_display_sync(gtk_widget_get_display(window_));
    return {};
}

Result<void> WebWindow::unminimize_impl() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

Result<void> WebWindow::set_always_on_top_impl(bool on) {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    return {};
}

Result<bool> WebWindow::is_visible_impl() { return gtk_widget_get_visible(window_) != FALSE && !parking_; }

Result<void> WebWindow::set_position_impl(Point outer) {
    const double s = scale();
    home_ = std::pair{to_logical(outer.x, s), to_logical(outer.y, s)};
    // A window on its way off the monitors, or off them, comes back there when it is shown.
    if (parking_ || parked_) return {};
    gtk_window_move(GTK_WINDOW(window_), home_->first, home_->second);
    return {};
}

Result<void> WebWindow::set_size_impl(Size inner) {
    const double s = scale();
    const int w = std::max(1, to_logical(inner.width, s));
    const int h = std::max(1, to_logical(inner.height, s));
    fixed_size_ = {w, h};
    if (!spec_.resizable) fix_size(GTK_WINDOW(window_), view_ ? GTK_WIDGET(view_) : nullptr, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    // An unmanaged window is given its size by no window manager: it takes it at once, so a hide
    // right after it finds the view (and the buffers it draws into) already at the new size.
    if (!spec_.managed && gtk_widget_get_visible(window_)) gtk_container_check_resize(GTK_CONTAINER(window_));
    return {};
}

Result<Point> WebWindow::inner_position_impl() {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return fail("the window `" + spec_.label + "` has no system window");
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const double s = scale();
    return Point{static_cast<std::int32_t>(std::lround(x * s)), static_cast<std::int32_t>(std::lround(y * s))};
}

Result<Size> WebWindow::inner_size_impl() {
    int w = 0, h = 0;
    // A fixed-size window is the size it asked for at once; the window manager's answer to a
    // resize comes later, and a shape cut for the old size would be wrong meanwhile.
    if (!spec_.resizable) std::tie(w, h) = fixed_size_;
    if (w <= 0 || h <= 0) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    const double s = scale();
    return Size{static_cast<std::uint32_t>(std::lround(std::max(w, 0) * s)),
                static_cast<std::uint32_t>(std::lround(std::max(h, 0) * s))};
}

Result<double> WebWindow::scale_factor_impl() { return scale(); }

Result<void> WebWindow::show_without_activating_impl() {
    if (!ready_to_show()) {
        put_off_show([this] { (void)show_without_activating_impl(); });
        return {};
    }
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    map_without_focus();
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
    return {};
}

Result<void> WebWindow::show_in_background_impl() {
    if (!ready_to_show()) {
        put_off_show([this] { (void)show_in_background_impl(); });
        return {};
    }
    if (gtk_widget_get_visible(window_) && !parking_) return {};
    // Mapped with no time of the person's (a user time of 0), which the window manager takes as a
    // window not to focus; the taskbar marks it until it has the focus.
    map_without_focus();
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
    return {};
}

Result<Json> WebWindow::window_command(std::string_view name) {
    GtkWindow* w = GTK_WINDOW(window_);
    if (name == "minimize") {
        gtk_window_iconify(w);
    } else if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
    } else if (name == "is_maximized") {
        return Json(gtk_window_is_maximized(w) != FALSE);
    } else if (name == "close") {
        // After the answer has gone out.
        app_.post([self = self()] { self->destroy_now(); });
    } else if (name == "start_dragging") {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    } else {
        return fail("Command plugin:window|" + std::string(name) + " not found");
    }
    return Json(nullptr);
}

Result<void> WebWindow::close_impl() {
    destroy_now();
    return {};
}

Result<WindowHandle> WebWindow::native_handle_impl() {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk) return fail("the window `" + spec_.label + "` has no system window");
    return static_cast<WindowHandle>(GDK_WINDOW_XID(gdk));
}

Result<bool> WebWindow::is_focused_impl() { return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) != FALSE; }

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->spec_.on_event) self->spec_.on_event(*self, WindowEvent::CloseRequested);
    return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!self->window_) return;
    self->window_ = nullptr;
    if (self->holder_) {
        // The view never came into the window: it goes with the window off the screen.
        g_signal_handlers_disconnect_by_data(self->view_, self);
        gtk_widget_destroy(std::exchange(self->holder_, nullptr));
    }
    self->view_ = nullptr;
    self->listeners_.clear();
    // The handler may drop the last other reference; the app keeps this one alive meanwhile.
    auto keep = self->weak_from_this().lock();
    if (self->spec_.on_event) self->spec_.on_event(*self, WindowEvent::Destroyed);
    self->app_.forget(self->spec_.label, self);
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // The person came to a window shown behind: it no longer asks for them.
    if (self->window_ && gtk_window_get_urgency_hint(GTK_WINDOW(self->window_)))
        gtk_window_set_urgency_hint(GTK_WINDOW(self->window_), FALSE);
    if (self->spec_.on_event) self->spec_.on_event(*self, WindowEvent::Focused);
    return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->spec_.on_event) self->spec_.on_event(*self, WindowEvent::Unfocused);
    return FALSE;
}

}  // namespace vexo::platform::gtk
