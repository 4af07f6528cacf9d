// The desktop side of the shell: tray icon, notifications, start at login, the URL scheme's
// handler entry, updates and restarts.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/package_install.hpp"

extern char** environ;

namespace vexo::platform::gtk {
namespace {

Result<DesktopFolders> folders() {
    auto f = desktop_folders(known_folders());
    if (!f) return fail("neither HOME nor the XDG folders are set");
    return *f;
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        return nullptr;
    // GLib's g_bytes_new copies the pixels, so the pixbuf does not depend on image outliving this
    // call.
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    // The pixbuf keeps its own reference to the bytes, so dropping this one leaves the pixel data
    // alive until the pixbuf is freed.
    g_bytes_unref(bytes);
    return pixbuf;
}

// Starts a program detached from this one; its exit is not waited for.
Result<void> launch(const std::vector<std::string>& argv) {
    // posix_spawn wants a null-terminated array of char pointers; these borrow the strings in
    // argv, which outlive the call.
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // POSIX_SPAWN_SETSID puts the child in a session of its own, outside this program's process
    // group and controlling terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // posix_spawn, not posix_spawnp, so argv[0] must be a path: no PATH search happens. Its error
    // comes back as the return value, not in errno, hence strerror(rc) below.
    const int rc = posix_spawn(&pid, raw[0], nullptr, &attr, raw.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("start " + argv[0] + ": " + std::strerror(rc));
    return {};
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Tray: an XEmbed status icon, which reports each button's press and release with its position.

// GtkStatusIcon is deprecated in GTK 3 but is the one XEmbed tray icon GTK has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

GtkTray::GtkTray(GtkShellApp& app, TraySpec spec) : app_(app), spec_(std::move(spec)) {
    // The icon starts from spec_.icon; when pixbuf_of rejects that image (empty, or a byte count
    // that does not match), the theme's generic executable icon is shown instead.
    icon_ = gtk_status_icon_new();
    if (GdkPixbuf* pixbuf = pixbuf_of(spec_.icon)) {
        gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
        // The status icon keeps its own reference to the pixbuf, so this one can go.
        g_object_unref(pixbuf);
    } else {
        gtk_status_icon_set_from_icon_name(icon_, "application-x-executable");
    }
    gtk_status_icon_set_title(icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    // The icon's class names it to the tray host. gtk_status_icon_set_name would unrealize and
    // realize the icon's window, which is already shown: GDK then sees a map it never froze for
    // and logs a critical at every start. The class is set on the window as it is.
    if (const guint32 xid = gtk_status_icon_get_x11_window_id(icon_)) {
        XClassHint hint{const_cast<char*>(spec_.id.c_str()), const_cast<char*>(spec_.id.c_str())};
        XSetClassHint(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), xid, &hint);
    }
    // Press and release share one handler, which tells them apart by the event type; this object
    // is the user data, which the destructor uses to disconnect both.
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    build_menu();
    gtk_status_icon_set_visible(icon_, TRUE);
}

GtkTray::~GtkTray() {
    // The handlers carry this as their data, so they are removed before the icon is hidden and
    // released.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    if (menu_) gtk_widget_destroy(menu_);
}

// Rebuilds the whole menu from spec_.menu and destroys the old one first. An unset menu leaves
// menu_ null, so clicks then open nothing; an empty vector still gives an empty menu widget.
void GtkTray::build_menu() {
    if (menu_) gtk_widget_destroy(menu_);
    menu_ = nullptr;
    if (!spec_.menu) return;
    menu_ = gtk_menu_new();
    for (const auto& item : *spec_.menu) {
        GtkWidget* entry = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
        if (!item.separator) {
            gtk_widget_set_sensitive(entry, item.enabled);
            // Each entry carries a copy of its item's id, freed with the widget; on_menu_item
            // reads it back, so no index into spec_.menu is kept.
            g_object_set_data_full(G_OBJECT(entry), "vexo-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(on_menu_item), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
    }
    gtk_widget_show_all(menu_);
}

// GTK gives the icon's geometry in logical pixels; each value is multiplied by the scale factor of
// monitor 0. Example: a 24x24 icon at (100, 0) with scale 2 gives (200, 0, 48, 48). No geometry
// gives an empty Rect.
Rect GtkTray::icon_rect() const {
    GdkRectangle area{};
    GdkScreen* screen = nullptr;
    if (!gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr)) return {};
    int scale = 1;
    if (GdkDisplay* d = gdk_display_get_default())
        if (GdkMonitor* m = gdk_display_get_monitor(d, 0)) scale = gdk_monitor_get_scale_factor(m);
    return {area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

// Runs on the main thread through run_on_main; nullopt while no tray host has embedded the icon,
// otherwise the icon's scaled rectangle.
std::optional<Rect> GtkTray::placed() {
    return app_.run_on_main([this]() -> std::optional<Rect> {
        if (!gtk_status_icon_is_embedded(icon_)) return std::nullopt;
        return icon_rect();
    });
}

gboolean GtkTray::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    // GDK reports the second and third press of a quick double or triple click as extra events of
    // their own types; FALSE lets them pass on without a TrayClick.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;  // no double clicks
    TrayClick click;
    // Only buttons 1 to 3 are mapped; any other button number, e.g. 8 or 9, is not reported and
    // the event passes on.
    switch (event->button) {
        case 1: click.button = MouseButton::Left; break;
        case 2: click.button = MouseButton::Middle; break;
        case 3: click.button = MouseButton::Right; break;
        default: return FALSE;
    }
    click.state = event->type == GDK_BUTTON_PRESS ? ButtonState::Down : ButtonState::Up;
    click.icon = self->icon_rect();
    // on_click sees every press and release of buttons 1 to 3, whether or not a menu opens
    // afterwards.
    if (self->spec_.on_click) self->spec_.on_click(self->app_, click);
    // menu_on_left_click picks the button whose release opens the menu: when it is false, a right
    // release opens it and a left one only reaches on_click.
    const bool menu_button = self->spec_.menu_on_left_click ? click.button == MouseButton::Left
                                                             : click.button == MouseButton::Right;
    if (self->menu_ && menu_button && click.state == ButtonState::Up)
        gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
    // TRUE marks the press or release of buttons 1 to 3 as handled.
    return TRUE;
}

void GtkTray::on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    // Separators get no id and no activate handler; the null check also covers an entry without
    // the data.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vexo-id"));
    if (id && self->spec_.on_menu) self->spec_.on_menu(self->app_, id);
}

Result<void> GtkTray::set_icon(RgbaImage icon) {
    // The image is moved into the main-thread call. A size mismatch fails there and leaves both
    // the shown icon and spec_.icon unchanged.
    return app_.run_on_main([this, icon = std::move(icon)]() -> Result<void> {
        GdkPixbuf* pixbuf = pixbuf_of(icon);
        if (!pixbuf) return fail("the tray icon's pixels do not match its size");
        gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
        g_object_unref(pixbuf);
        // spec_ keeps the icon shown, so spec_.icon follows the latest successful change.
        spec_.icon = icon;
        return {};
    });
}

Result<void> GtkTray::set_tooltip(std::string text) {
    return app_.run_on_main([this, text = std::move(text)]() -> Result<void> {
        // No text: no tooltip, and the one shown goes now (GTK would leave it until the pointer moves).
        if (text.empty()) {
            gtk_status_icon_set_has_tooltip(icon_, FALSE);
            // Asking GTK to query tooltips again drops the visible one at once.
            gtk_tooltip_trigger_tooltip_query(gdk_display_get_default());
        } else {
            gtk_status_icon_set_tooltip_text(icon_, text.c_str());
        }
        spec_.tooltip = text;
        return {};
    });
}

Result<void> GtkTray::set_menu(std::optional<std::vector<TrayMenuItem>> menu) {
    // A nullopt removes the menu entirely; otherwise build_menu replaces the old widget with one
    // made from the new items.
    return app_.run_on_main([this, menu = std::move(menu)]() -> Result<void> {
        spec_.menu = menu;
        build_menu();
        return {};
    });
}

#pragma GCC diagnostic pop

// ------------------------------------------------------------------------------------------------
// Notifications over org.freedesktop.Notifications on the session bus.

namespace {

// The click callback of one sent notification. It lives on the heap and is owned by its D-Bus
// signal subscription, whose destroy function releases bus and frees it. id stays 0 until Notify
// has answered.
struct ActionWatch {
    guint32 id = 0;
    guint subscription = 0;
    GDBusConnection* bus = nullptr;
    std::function<void()> on_activate;
};

// ActionInvoked carries (notification id, action key) and NotificationClosed carries (id, reason).
// on_activate runs for any action key of the watched id, not only "default".
void on_notification_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                            GVariant* parameters, gpointer data) {
    auto* watch = static_cast<ActionWatch*>(data);
    guint32 id = 0;
    if (g_strcmp0(signal, "ActionInvoked") == 0) {
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        if (id == watch->id && watch->on_activate) watch->on_activate();
    } else if (g_strcmp0(signal, "NotificationClosed") == 0) {
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
    }
    // Unsubscribing ends the subscription; its destroy function then releases the bus reference
    // and deletes watch.
    if (id == watch->id) {
        // One activation or one close ends the watch.
        g_dbus_connection_signal_unsubscribe(watch->bus, watch->subscription);
    }
}

}  // namespace

// Calls Notify synchronously on the calling thread, with a 5000 ms timeout. Returns whether the
// service answered. Replaces-id 0 asks for a new notification, the icon is empty, and expire -1
// leaves the timeout to the server.
bool send_notification(const std::string& app_name, const std::string& title, const std::string& body,
                       const std::string& button, std::function<void()> on_activate) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log_line("shell", std::string("no session bus for notifications: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
        return false;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // With a button label, one action is offered under the key "default" and shown with that
    // label; without one, the actions list stays empty.
    if (!button.empty()) {
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", button.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The watch is on the bus before the notification is sent: the bus then has its match rule
    // before the service can see the notification, let alone report a click on it.
    ActionWatch* watch = nullptr;
    if (on_activate) {
        // The watch holds its own bus reference, so the unref at the end of this function leaves
        // the subscription's connection alive.
        watch = new ActionWatch{0, 0, G_DBUS_CONNECTION(g_object_ref(bus)), std::move(on_activate)};
        watch->subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", nullptr,
            "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_notification_signal, watch,
            [](gpointer p) {
                auto* w = static_cast<ActionWatch*>(p);
                g_object_unref(w->bus);
                delete w;
            });
    }
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!answer) {
        log_line("shell", std::string("the notification was not shown: ") + (error ? error->message : "?"));
        if (error) g_error_free(error);
        // Unsubscribing on failure frees the watch through its destroy function, so on_activate
        // never runs.
        if (watch) g_dbus_connection_signal_unsubscribe(bus, watch->subscription);
        g_object_unref(bus);
        return false;
    }
    // Signals are handled on this (the main) thread, after this returns: none is compared with
    // an id not yet known.
    if (watch) g_variant_get(answer, "(u)", &watch->id);
    g_variant_unref(answer);
    g_object_unref(bus);
    return true;
}

bool GtkShellApp::notify(std::string title, std::string body) {
    // No button and no callback, so no watch is subscribed. run_on_main returns the call's result,
    // so the references captured by the lambda are only used while this frame is alive.
    return run_on_main([&] { return send_notification(ports_.config.product_name, title, body, {}, {}); });
}

Result<void> GtkShellApp::show_toast(Toast toast) {
    return run_on_main([&]() -> Result<void> {
        // Without a callback of its own, the toast still gets an empty one, so send_notification
        // subscribes a watch for it either way.
        if (!send_notification(ports_.config.product_name, toast.title, toast.body, toast.button_label,
                               toast.on_activate ? toast.on_activate : std::function<void()>([] {})))
            return fail("no notification service answered");
        return {};
    });
}

// ------------------------------------------------------------------------------------------------
// Start at login, the URL scheme, updates and restarts.

Result<void> GtkShellApp::autostart_enable() {
    // The login entry starts this executable followed by ports_.autostart_args, under the
    // configured identifier and product name.
    auto f = folders();
    if (!f) return fail(f.error());
    std::vector<std::string> argv{executable().string()};
    argv.insert(argv.end(), ports_.autostart_args.begin(), ports_.autostart_args.end());
    return enable_autostart(*f, ports_.config.identifier, ports_.config.product_name, argv);
}

Result<void> GtkShellApp::autostart_disable() {
    auto f = folders();
    if (!f) return fail(f.error());
    return disable_autostart(*f, ports_.config.identifier);
}

Result<bool> GtkShellApp::autostart_enabled() {
    auto f = folders();
    if (!f) return fail(f.error());
    return autostart_present(*f, ports_.config.identifier);
}

// The handler entry names only the executable. The scheme is added to schemes_, under lock_, only
// after the entry has been written, so a failure records nothing.
Result<void> GtkShellApp::register_scheme(std::string scheme) {
    auto f = folders();
    if (!f) return fail(f.error());
    if (auto made = register_scheme_handler(*f, ports_.config.identifier, ports_.config.product_name, scheme,
                                            {executable().string()});
        !made)
        return made;
    std::lock_guard g(lock_);
    schemes_.push_back(std::move(scheme));
    return {};
}

Result<void> GtkShellApp::install_update(const std::filesystem::path& installer, std::vector<std::string> args) {
    // System packages go to install_package. Anything else runs as a detached program with args;
    // then this program asks to exit with code 0. A failed launch returns and leaves it running.
    if (is_system_package(installer)) return install_package(installer);
    std::vector<std::string> argv{installer.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto started = launch(argv); !started) return started;
    request_exit(0);
    return {};
}

Result<void> GtkShellApp::install_package(const std::filesystem::path& package) {
    // The system's installer replaces the program in place and then the new one is started; the
    // person may refuse the authentication, and this copy then keeps running.
    if (auto command = system_package_installer(program_on_path)) {
        // A failed or refused install returns here, before restart, so the running copy carries
        // on.
        if (auto installed = run_package_installer(*command, package); !installed) return installed;
        restart();
        return {};
    }
    // Without it the desktop's handler for packages (a software centre) takes the file over.
    GError* error = nullptr;
    // The package's path becomes a file URI for the desktop's default handler of that file type.
    GFile* file = g_file_new_for_path(package.c_str());
    char* uri = g_file_get_uri(file);
    const gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    g_object_unref(file);
    if (!opened) {
        std::string why = error ? error->message : "no program opens it";
        if (error) g_error_free(error);
        return fail("the package could not be opened: " + why);
    }
    // Once the handler has the file, this program asks to exit with code 0.
    request_exit(0);
    return {};
}

void GtkShellApp::restart() {
    // The new copy must find no running copy to hand its arguments to.
    instance_.reset();
    // The original arguments are kept, but argv[0] becomes the executable's path, since launch
    // does no PATH search; with no arguments at all the executable runs alone.
    std::vector<std::string> argv = ports_.args;
    if (argv.empty()) argv.push_back(executable().string());
    else argv.front() = executable().string();
    // A failed start is only logged; the exit below is asked for either way.
    if (auto started = launch(argv); !started) log_line("shell", "the program could not be started again: " + started.error());
    request_exit(0);
}

}  // namespace vexo::platform::gtk
