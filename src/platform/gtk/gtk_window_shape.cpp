// A window's shape: what of it takes the pointer, and what of a see-through window shows when no
// compositor blends it.
#include <gdk/gdkx.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/log.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace vexo::platform::gtk {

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
    // The web view draws over the clear frame (or, still off the screen, nothing).
    if (!self->cut_to_drawing() || !self->view_ || self->holder_) return FALSE;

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

}  // namespace vexo::platform::gtk
