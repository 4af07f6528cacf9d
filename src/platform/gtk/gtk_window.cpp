#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <cmath>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace vexo::platform::gtk {
namespace {

int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

// A page's reply holder: settles the page's promise once, on the main thread. A handler that
// drops its reply without answering still settles it, so no page waits forever.
class PendingReply {
public:
    PendingReply(std::weak_ptr<GtkShellApp> app, WebKitScriptMessageReply* reply, JSCContext* context)
        : app_(std::move(app)), reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        if (!settled_) settle(fail("the command ended without an answer"));
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void settle(Result<Json> answer) {
        if (settled_.exchange(true)) return;
        Json settled = Json::object();
        if (answer) settled["ok"] = std::move(*answer);
        else settled["error"] = answer.error();
        std::string text = json_compact(settled);
        auto app = app_.lock();
        if (!app) return;  // the loop is gone: nothing can be answered any more
        app->post([reply = reply_, context = context_, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

private:
    std::weak_ptr<GtkShellApp> app_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> settled_{false};
};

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

}  // namespace

std::string page_url(std::string_view page) {
    std::string url(kPageScheme);
    url += "://";
    url += kPageHost;
    url += '/';
    if (page.starts_with('/')) page.remove_prefix(1);
    url += page;
    return url;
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

void WebWindow::attach_view() {
    if (!window_ || view_) return;
    content_ = webkit_user_content_manager_new();
    auto add_script = [&](std::string_view source) {
        std::string text(source);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    };
    add_script(kBridgeScript);
    for (const auto& s : spec_.init_scripts) add_script(s);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "vexo", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::vexo", G_CALLBACK(on_script_message), this);

    // Every page is of the one origin: a page made beside another shares its web process rather
    // than starting one of its own (each costs tens of megabytes). Pages that share a process
    // share their settings too, given at construction (a setting changed afterwards on a related
    // page keeps its page from ever loading).
    WebKitSettings* settings = app_.page_settings(see_through());
    WebKitWebView* related = app_.page_view_beside(*this);
    view_ = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                   "user-content-manager", content_, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "settings",
                                                   settings, "user-content-manager", content_, nullptr));

    if (spec_.background) {
        const Rgba& c = *spec_.background;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_, &rgba);
    }
    if (!spec_.resizable) fix_size(GTK_WINDOW(window_), GTK_WIDGET(view_), fixed_size_.first, fixed_size_.second);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
    load_page();
}

void WebWindow::start() {
    // The page's view is made on the main loop's next turn. The program's first view starts the
    // web engine in this process (its GL set-up among it, tens of milliseconds): the windows of
    // set-up are made at once and their pages follow when set-up is done, as their loading does.
    app_.post([weak = weak_from_this()] {
        if (auto self = std::static_pointer_cast<WebWindow>(weak.lock())) self->attach_view();
    });
    if (!spec_.visible) return;
    show_when_loaded_ = [this] {
        if (spec_.focusable && spec_.focused) gtk_window_present(GTK_WINDOW(window_));
        else gtk_widget_show(window_);
    };
}

void WebWindow::show_now() {
    auto show = std::move(show_when_loaded_);
    show_when_loaded_ = nullptr;
    if (show && window_ && !gtk_widget_get_visible(window_)) show();
}

double WebWindow::scale() const { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }

bool WebWindow::on_main_thread_impl() const { return app_.on_main_thread(); }

void WebWindow::post_impl(std::function<void()> task) { app_.post(std::move(task)); }

bool WebWindow::page_is_ours() const {
    std::string uri = page_uri();
    std::string ours = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/";
    return uri.starts_with(ours);
}

std::string WebWindow::page_uri() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
}

void WebWindow::run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

Result<void> WebWindow::show_impl() {
    // A window whose page has never loaded would show empty: it shows when the page has.
    if (!loaded_once_) {
        show_when_loaded_ = [this] { (void)show_impl(); };
        return {};
    }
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
    // GTK's present of a hidden window only maps it, and a window made not to take the focus on
    // its map (the tray panel) is then never activated: one whose show waits for its page would
    // stay behind the window in front. It is shown here, so the present below activates it.
    if (!gtk_widget_get_visible(window_)) {
        show_when_loaded_ = nullptr;
        come_home();
        gtk_widget_show(window_);
    }
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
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

void WebWindow::apply_input_shape() {
    // The input shape is set whole each time (the window manager's frame copies it): empty while
    // the window ignores the pointer, else the kept region, else the whole window.
    const double s = scale();
    cairo_region_t* input = nullptr;
    if (ignore_cursor_) {
        input = cairo_region_create();
    } else if (region_) {
        cairo_rectangle_int_t r{to_logical(region_->x, s), to_logical(region_->y, s), to_logical(region_->width, s),
                                to_logical(region_->height, s)};
        input = cairo_region_create_rectangle(&r);
    }
    gtk_widget_input_shape_combine_region(window_, input);
    if (input) cairo_region_destroy(input);
    // Applied before the caller goes on: the next click must already find the new shape.
    gdk_display_sync(gtk_widget_get_display(window_));
}

// The window manager takes the window up again at each map and copies its input shape to the frame
// only when the shape changes (openbox reads the outline at that moment, never the input shape): a
// shape set before the map would be lost, and the frame would take the clicks the window lets
// through. Set again once mapped, the manager hears of it.
gboolean WebWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->ignore_cursor_ || self->region_) self->apply_input_shape();
    if (std::exchange(self->move_home_on_map_, false) && self->home_)
        if (GdkWindow* gdk = gtk_widget_get_window(self->window_)) gdk_window_move(gdk, self->home_->first, self->home_->second);
    return FALSE;
}

Result<void> WebWindow::set_pointer_passes_impl(bool passes) {
    ignore_cursor_ = passes;
    apply_input_shape();
    return {};
}

Result<void> WebWindow::set_region_impl(std::optional<Rect> region) {
    if (region && (region->width < 0 || region->height < 0))
        return fail("the region of `" + spec_.label + "` has a negative size");
    region_ = region;
    apply_shape();
    apply_input_shape();
    return {};
}

bool WebWindow::cut_to_drawing() const {
    return see_through() && window_ && !gdk_screen_is_composited(gtk_widget_get_screen(window_));
}

void WebWindow::apply_shape() {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!gdk) return;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const ::Window xid = GDK_WINDOW_XID(gdk);
    const double s = scale();
    std::optional<cairo_rectangle_int_t> kept;
    if (region_)
        kept = cairo_rectangle_int_t{to_logical(region_->x, s), to_logical(region_->y, s),
                                     to_logical(region_->width, s), to_logical(region_->height, s)};
    if (!cut_to_drawing()) {
        // With a compositor the window keeps its whole outline: what the page leaves clear shows
        // the desktop, and the kept region is the input shape's. A changed outline would uncover
        // parts the program has not painted yet, which the compositor draws black meanwhile (and
        // a window mapped with a small outline was never drawn at all). The cut to the drawing is
        // set on the X window behind GDK's back, so it is taken off there too.
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
        gtk_widget_shape_combine_region(window_, nullptr);
        return;
    }
    gtk_widget_shape_combine_region(window_, nullptr);
    cairo_region_t* shape = drawn_ ? cairo_region_copy(drawn_) : cairo_region_create();
    if (kept) {
        cairo_region_t* box = cairo_region_create_rectangle(&*kept);
        cairo_region_intersect(shape, box);
        cairo_region_destroy(box);
    }
    std::vector<XRectangle> rects;
    for (int i = 0; i < cairo_region_num_rectangles(shape); ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(shape, i, &r);
        const int f = gtk_widget_get_scale_factor(window_);
        rects.push_back(XRectangle{static_cast<short>(r.x * f), static_cast<short>(r.y * f),
                                   static_cast<unsigned short>(r.width * f), static_cast<unsigned short>(r.height * f)});
    }
    cairo_region_destroy(shape);
    // The window manager's frame takes the same outline only once it has heard of the change, and
    // until then its own background (black) shows wherever the two differ: around a drawing that
    // shrank, and in a grown one. The frame is given the outline right behind the window's, with
    // nothing asked of the server in between.
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int x = 0, y = 0;
    if (XQueryTree(display, xid, &root, &parent, &children, &count)) {
        if (children) XFree(children);
        ::Window child = 0;
        if (parent == root || !XTranslateCoordinates(display, xid, parent, 0, 0, &x, &y, &child)) parent = 0;
    } else {
        parent = 0;
    }
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                            Unsorted);
    if (parent) XShapeCombineShape(display, parent, ShapeBounding, x, y, xid, ShapeBounding, ShapeSet);
}

// Every frame of a see-through window starts from nothing: painted over the last one, what moved
// would leave its old places drawn. Without a compositor the window's clear pixels would show as
// black: the window is then cut to what the page draws (the X shape extension), and what it draws
// is shown at its full colour, so that behind the cut the desktop shows through.
gboolean WebWindow::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (!self->cut_to_drawing() || !self->view_) return FALSE;  // the web view draws over the clear frame

    GdkWindow* gdk = gtk_widget_get_window(widget);
    const int scale = gtk_widget_get_scale_factor(widget);
    const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    if (!gdk || width <= 0 || height <= 0) return FALSE;
    cairo_surface_t* frame = gdk_window_create_similar_image_surface(gdk, CAIRO_FORMAT_ARGB32, width * scale,
                                                                     height * scale, scale);
    cairo_t* page = cairo_create(frame);
    gtk_container_propagate_draw(GTK_CONTAINER(widget), GTK_WIDGET(self->view_), page);
    cairo_destroy(page);
    cairo_surface_flush(frame);
    // The drawing's outline: its pixels more than half covered.
    cairo_region_t* drawn = gdk_cairo_region_create_from_surface(frame);
    // Its pixels at their own colour, not darkened by their cover (premultiplied alpha).
    unsigned char* data_bytes = cairo_image_surface_get_data(frame);
    const int stride = cairo_image_surface_get_stride(frame);
    for (int y = 0; y < cairo_image_surface_get_height(frame); ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data_bytes + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < cairo_image_surface_get_width(frame); ++x) {
            const std::uint32_t p = row[x];
            const std::uint32_t a = p >> 24;
            if (a == 0 || a == 255) continue;
            auto up = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
            row[x] = 0xff000000u | (up((p >> 16) & 0xff) << 16) | (up((p >> 8) & 0xff) << 8) | up(p & 0xff);
        }
    }
    cairo_surface_mark_dirty(frame);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, frame, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    const bool changed = !self->drawn_ || !cairo_region_equal(self->drawn_, drawn);
    if (self->drawn_) cairo_region_destroy(self->drawn_);
    self->drawn_ = drawn;
    if (changed) {
        // GTK copies only the part it was asked to draw again; what the new outline uncovers
        // beyond it was never kept on the window (drawing outside the outline is lost) and would
        // show black until the page draws there once more. The whole frame goes to the window
        // right behind its outline.
        Display* display = GDK_WINDOW_XDISPLAY(gdk);
        cairo_surface_t* window = cairo_xlib_surface_create(display, GDK_WINDOW_XID(gdk),
                                                            GDK_VISUAL_XVISUAL(gdk_window_get_visual(gdk)),
                                                            width * scale, height * scale);
        cairo_surface_set_device_scale(window, scale, scale);
        cairo_t* direct = cairo_create(window);
        self->apply_shape();
        cairo_set_operator(direct, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(direct, frame, 0, 0);
        cairo_paint(direct);
        cairo_destroy(direct);
        cairo_surface_flush(window);
        cairo_surface_destroy(window);
    }
    cairo_surface_destroy(frame);
    return TRUE;
}

void WebWindow::on_composited_changed(GdkScreen*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!self->window_) return;
    log_line("shell", std::string("`") + self->spec_.label + "`: the desktop " +
                          (self->cut_to_drawing() ? "no longer blends see-through windows: cut to its drawing"
                                                  : "blends see-through windows"));
    self->apply_shape();
    gtk_widget_queue_draw(self->window_);
}

Result<void> WebWindow::show_without_activating_impl() {
    if (!loaded_once_) {
        show_when_loaded_ = [this] { (void)show_without_activating_impl(); };
        return {};
    }
    GtkWindow* w = GTK_WINDOW(window_);
    const bool focus_on_map = gtk_window_get_focus_on_map(w);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    come_home();
    gtk_widget_show(window_);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
    gtk_window_set_focus_on_map(w, focus_on_map);
    return {};
}

Result<void> WebWindow::eval_impl(std::string script) {
    run_script(script);
    return {};
}

Result<void> WebWindow::emit_impl(std::string event, Json payload) {
    for (const auto& [id, listener] : listeners_) {
        if (listener.first != event) continue;
        Json data = Json::object();
        data["event"] = event;
        data["id"] = id;
        data["payload"] = payload;
        run_script("window.__VEXO_IPC__&&window.__VEXO_IPC__.run(" + std::to_string(listener.second) + "," +
                   json_script_safe(data) + ")");
    }
    return {};
}

Result<Json> WebWindow::listen(const Json& args) {
    auto event = args.is_object() && args.contains("event") ? json_text(args["event"]) : std::nullopt;
    auto handler = args.is_object() && args.contains("handler") ? json_u64(args["handler"]) : std::nullopt;
    if (!event || !handler) return fail("listen needs an event name and a handler number");
    const std::uint64_t id = next_listener_++;
    listeners_[id] = {*event, *handler};
    return Json(id);
}

Result<Json> WebWindow::unlisten(const Json& args) {
    auto id = args.is_object() && args.contains("eventId") ? json_u64(args["eventId"]) : std::nullopt;
    if (!id) return fail("unlisten needs an event id");
    listeners_.erase(*id);
    return Json(nullptr);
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

void WebWindow::on_frame_after_impl(FrameTime since, std::function<void(FrameTime)> shown) {
    for (const FrameTime frame : frames_)
        if (frame >= since) return shown(frame);
    frame_waiters_.emplace_back(since, std::move(shown));
}

// --- signals (main thread) ---------------------------------------------------------------------

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    if (event == WEBKIT_LOAD_FINISHED) {
        if (self->load_watch_) g_source_remove(self->load_watch_);
        self->load_watch_ = 0;
        self->load_tries_ = 0;
    }
    // A new document has none of the old one's listeners.
    if (event == WEBKIT_LOAD_STARTED) self->listeners_.clear();
    // What a page that never came up left behind: whether its load ever ended.
    if (event == WEBKIT_LOAD_FINISHED) log_line("shell", "the page of `" + self->spec_.label + "` loaded");
    if (event == WEBKIT_LOAD_FINISHED) self->loaded_once_ = true;
    // The handler may show the window itself; a show asked for before the load is made after it.
    auto keep = self->weak_from_this().lock();
    const char* uri = webkit_web_view_get_uri(view);
    if (self->spec_.on_page_load)
        self->spec_.on_page_load(*self, event == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished,
                                 uri ? uri : "");
    if (event == WEBKIT_LOAD_FINISHED) self->show_now();
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    auto pending = std::make_shared<PendingReply>(self->app_.weak_from_this(), reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        pending->settle(fail("the bridge takes a JSON text"));
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    self->app_.page_call(*self, message, [pending](Result<Json> answer) { pending->settle(std::move(answer)); });
    return TRUE;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->spec_.on_event) self->spec_.on_event(*self, WindowEvent::CloseRequested);
    return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!self->window_) return;
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->listeners_.clear();
    // The handler may drop the last other reference; the app keeps this one alive meanwhile.
    auto keep = self->weak_from_this().lock();
    if (self->spec_.on_event) self->spec_.on_event(*self, WindowEvent::Destroyed);
    self->app_.forget(self->spec_.label, self);
}

void WebWindow::on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // The pages share one web process: when it ends, every window's page goes with it. Each loads
    // its page again (a new process), and the page's own start-up tells the program it is back.
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it held too much memory"
                                                                           : "it was ended";
    log_line("shell", "the page of `" + self->spec_.label + "` ended (" + why + "): loaded again");
    self->load_page();
}

// A page of ours loads from memory in well under a second. Now and then, with the pages sharing
// one web process and the machine busy, a load is never started or never finishes while the
// other pages load: the page is asked for again after a patience that doubles with each try,
// and a third lost load ends the web process, which loads every page anew.
void WebWindow::load_page() {
    if (!view_) return;
    const std::string url = page_url(spec_.page);
    webkit_web_view_load_uri(view_, url.c_str());
    if (load_watch_) g_source_remove(load_watch_);
    constexpr guint kFirstPatienceSeconds = 10;
    load_watch_ = g_timeout_add_seconds(kFirstPatienceSeconds << std::min(load_tries_, 3), &WebWindow::on_load_overdue, this);
    ++load_tries_;
}

gboolean WebWindow::on_load_overdue(gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->load_watch_ = 0;
    if (!self->view_) return G_SOURCE_REMOVE;
    if (self->load_tries_ >= 3) {
        log_line("shell", "the page of `" + self->spec_.label + "` had not loaded after " +
                              std::to_string(self->load_tries_) + " tries: its web process is ended");
        self->load_tries_ = 0;
        webkit_web_view_terminate_web_process(self->view_);
        return G_SOURCE_REMOVE;
    }
    log_line("shell", "the page of `" + self->spec_.label + "` had not loaded: asked for again");
    // A window that was asked to show waits no longer: the person sees that something is there.
    if (self->show_when_loaded_) {
        self->loaded_once_ = true;
        self->show_now();
    }
    self->load_page();
    return G_SOURCE_REMOVE;
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    log_line("shell", "the page of `" + self->spec_.label + "` did not load: " + (error ? error->message : "no reason given"));
    return FALSE;
}

void WebWindow::on_responsive_changed(GObject* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    const bool answers = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view)) != FALSE;
    log_line("shell", "the web process of `" + self->spec_.label + "` " + (answers ? "answers again" : "does not answer"));
}

void WebWindow::on_after_paint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // What GTK drew is on its way to the X server now: the web view's latest frame among it.
    const FrameTime now = std::chrono::steady_clock::now();
    constexpr std::size_t kKept = 16;
    self->frames_.push_back(now);
    if (self->frames_.size() > kKept) self->frames_.pop_front();
    auto waiters = std::move(self->frame_waiters_);
    self->frame_waiters_.clear();
    for (auto& [since, shown] : waiters) {
        if (now >= since) shown(now);
        else self->frame_waiters_.emplace_back(since, std::move(shown));
    }
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->spec_.on_event) self->spec_.on_event(*self, WindowEvent::Focused);
    return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (self->spec_.on_event) self->spec_.on_event(*self, WindowEvent::Unfocused);
    return FALSE;
}

}  // namespace vexo::platform::gtk
