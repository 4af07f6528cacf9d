// A window's first frame and the frames after it: a show that waits for the page, the window off
// the screen where a hidden window's page draws, and the frames GTK hands to the X server.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "platform/gtk/gtk_internal.hpp"

namespace vexo::platform::gtk {

namespace {

// Another window of this program that holds the keyboard focus; null for none.
GtkWidget* other_active_window(GtkWidget* window) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* active = nullptr;
    for (GList* w = windows; w && !active; w = w->next)
        if (w->data != window && gtk_window_is_active(GTK_WINDOW(w->data))) active = GTK_WIDGET(w->data);
    g_list_free(windows);
    return active;
}

// The window in front of the desktop (the window manager's _NET_ACTIVE_WINDOW); 0 for none.
unsigned long front_window(GtkWidget* window) {
    Display* d = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long front = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32 && count == 1) front = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return front;
}

// Whether an X window is one of this program's own.
bool ours(unsigned long xid) {
    GList* windows = gtk_window_list_toplevels();
    bool found = false;
    for (GList* w = windows; w && !found; w = w->next) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->data));
        found = gdk && GDK_IS_X11_WINDOW(gdk) && GDK_WINDOW_XID(gdk) == xid;
    }
    g_list_free(windows);
    return found;
}

}  // namespace

void WebWindow::put_off_show(std::function<void()> show) {
    show_when_loaded_ = std::move(show);
    const unsigned long front = front_window(window_);
    asked_front_ = ours(front) ? std::nullopt : std::optional(front);
    active_when_asked_ = other_active_window(window_);
}

bool WebWindow::turned_elsewhere() const {
    if (!asked_front_) return false;
    const unsigned long front = front_window(window_);
    return front != 0 && front != *asked_front_ && !ours(front);
}

void WebWindow::show_now() {
    auto show = std::exchange(show_when_loaded_, nullptr);
    if (!show || !window_ || gtk_widget_get_visible(window_)) return;
    // A show that waited for the page comes when the person may have turned to another window of
    // the program meanwhile (the tray panel, which goes when it loses the focus): that one keeps
    // the focus, and this window comes up behind it. So does another application the person has
    // turned to since the show was asked for: the keys they type go where they put them. A window
    // of the program that was in front already when the show was asked for (the start's settings
    // window, when the person clicks the tray icon) holds nothing back.
    GtkWidget* active = other_active_window(window_);
    if (ready_to_show() && ((active && active != active_when_asked_) || turned_elsewhere())) {
        map_without_focus();
        return;
    }
    const auto asked = asked_front_;
    GtkWidget* const active_asked = active_when_asked_;
    show();
    // Put off again (the view has still to draw its page): the same request as before.
    if (show_when_loaded_) {
        asked_front_ = asked;
        active_when_asked_ = active_asked;
    }
}

bool WebWindow::ready_to_show() const { return loaded_once_ && (!holder_ || drawn_hidden_); }

void WebWindow::map_without_focus() {
    take_view_in();
    come_home();
    GtkWindow* w = GTK_WINDOW(window_);
    const bool focus_on_map = gtk_window_get_focus_on_map(w);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_widget_show(window_);
    gtk_window_set_focus_on_map(w, focus_on_map);
}

// The view leaves the window off the screen for its own, both in the same turn of the loop: the web
// engine hears of it as a view that stayed shown and keeps what it drew, which is the first frame.
void WebWindow::take_view_in() {
    if (!holder_) return;
    GtkWidget* holder = std::exchange(holder_, nullptr);
    if (view_) {
        GtkWidget* view = GTK_WIDGET(view_);
        g_object_ref(view);
        gtk_container_remove(GTK_CONTAINER(holder), view);
        if (spec_.resizable) gtk_widget_set_size_request(view, -1, -1);
        gtk_container_add(GTK_CONTAINER(window_), view);
        g_object_unref(view);
    }
    gtk_widget_destroy(holder);
}

namespace {

// Whether an image holds more than one colour: a web view that has not drawn its page yet leaves
// its window's background alone.
bool has_drawing(GdkPixbuf* image) {
    if (!image || gdk_pixbuf_get_bits_per_sample(image) != 8) return false;
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (std::memcmp(pixels + y * stride + x * channels, pixels, static_cast<std::size_t>(channels)) != 0)
                return true;
    return false;
}

}  // namespace

// The view in the window off the screen drew: once that is the loaded page, the window may show.
// A view moved into its window before it ever drew its page there never draws in it.
gboolean WebWindow::on_holder_drawn(GtkWidget* holder, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!self->loaded_once_ || self->drawn_hidden_) return FALSE;
    GdkPixbuf* image = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(holder));
    const bool drawn = has_drawing(image);
    if (image) g_object_unref(image);
    if (!drawn) return FALSE;
    self->drawn_hidden_ = true;
    // Not in the middle of the view's own drawing.
    self->app_.post([weak = self->weak_from_this()] {
        if (auto me = std::static_pointer_cast<WebWindow>(weak.lock())) me->show_now();
    });
    return FALSE;
}

void WebWindow::on_frame_after_impl(FrameTime since, std::function<void(FrameTime)> shown) {
    for (const FrameTime frame : frames_)
        if (frame >= since) return shown(frame);
    frame_waiters_.emplace_back(since, std::move(shown));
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

}  // namespace vexo::platform::gtk
