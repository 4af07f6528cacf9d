/*
 * Runs a notification service on a GLib main loop in its own thread. start connects to the given
 * bus address, exports Notify and two signals at kPath, and claims kName, blocking until that
 * thread reports success or its first error. Each Notify call arrives in on_call on the bus thread
 * and goes to record, which numbers it and wakes any test thread blocked in wait_shown. Test
 * threads read results through wait_shown and shown, and send ActionInvoked or NotificationClosed
 * through emit. The destructor stops the loop and joins the thread before dropping the connection.
 */
#include "notification_service.hpp"

#include <gio/gio.h>

#include <chrono>
#include <future>

namespace vexo::gtktest {
namespace {

// Used both as the bus name claimed in start and as the interface name that emit sends signals on.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Notify's in-arguments here must match the tuple format that on_call passes to g_variant_get: s u
// s s s as a{sv} i in, one u out.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// Method handler for the object registered in start, run on the bus thread; every method name
// other than Notify gets an UnknownMethod error named after it.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
    if (g_strcmp0(method, "Notify") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    NotificationService::Shown shown;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The & formats borrow strings from parameters, so they are valid only until this call
    // returns, which is why they are copied into shown first; "as" yields a new iterator and
    // "@a{sv}" a new reference, both released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    shown.app_name = app;
    shown.summary = summary;
    shown.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) shown.actions.emplace_back(action);
    g_variant_iter_free(actions);
    // Hints, replaces, icon and timeout are parsed only to match the signature; nothing of them is
    // kept.
    g_variant_unref(hints);
    // data is the service pointer passed to g_dbus_connection_register_object in start.
    const guint32 id = static_cast<NotificationService*>(data)->record(std::move(shown));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

}  // namespace

// Returns a running service, or nullptr with a non-empty why; it blocks until the bus thread has
// either failed or is about to enter its loop.
std::unique_ptr<NotificationService> NotificationService::start(const std::string& address, std::string& why) {
    std::unique_ptr<NotificationService> service(new NotificationService());
    auto* self = service.get();
    std::promise<std::string> started;
    auto result = started.get_future();
    self->context_ = g_main_context_new();
    self->loop_ = g_main_loop_new(static_cast<GMainContext*>(self->context_), FALSE);
    // started is captured by reference; that holds only because start waits on its future before
    // returning, and the thread uses it no later than set_value.
    self->thread_ = std::thread([self, address, &started] {
        auto* context = static_cast<GMainContext*>(self->context_);
        // Making this context the thread default before connecting and registering means the
        // connection's callbacks are dispatched through it, and so by the loop run on this thread.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // Client authentication plus message-bus mode makes GDBus send Hello, which a connection
        // needs before it can call RequestName.
        auto* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        std::string failure;
        if (bus) {
            self->connection_ = bus;
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
            // Static so the table outlives the registration, which keeps a pointer to it.
            static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
            self->registration_ =
                g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, self, nullptr, &error);
            g_dbus_node_info_unref(node);
            // 4: do not queue; the answer 1 says this connection is the owner.
            GVariant* owner = self->registration_
                                  ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                "org.freedesktop.DBus", "RequestName",
                                                                g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                                  : nullptr;
            guint32 answer = 0;
            if (owner) {
                g_variant_get(owner, "(u)", &answer);
                g_variant_unref(owner);
                if (answer != 1) failure = "the notification name is owned by another connection";
            }
        }
        // Set when connecting, registering or RequestName failed; its message then takes over from
        // any ownership failure.
        if (error) {
            failure = error->message;
            g_error_free(error);
        }
        // After this line the future in start is ready and start may return, so started must not
        // be touched again.
        started.set_value(failure);
        // Runs until the destructor's quit; on failure the thread skips the loop and exits at
        // once.
        if (failure.empty()) g_main_loop_run(static_cast<GMainLoop*>(self->loop_));
        g_main_context_pop_thread_default(context);
    });
    why = result.get();
    // On failure the unique_ptr destroys the service here, and the destructor joins the already
    // finished thread.
    if (!why.empty()) return nullptr;
    return service;
}

NotificationService::~NotificationService() {
    // Queues the quit on the service's context, so with a running loop it executes on the bus
    // thread.
    g_main_context_invoke(
        static_cast<GMainContext*>(context_),
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // Joining first means on_call can no longer run while the registration and connection are torn
    // down.
    if (thread_.joinable()) thread_.join();
    // connection_ stays null when connecting failed; a connection whose registration or name
    // request failed is still closed here.
    if (auto* bus = static_cast<GDBusConnection*>(connection_)) {
        if (registration_) g_dbus_connection_unregister_object(bus, registration_);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_loop_unref(static_cast<GMainLoop*>(loop_));
    g_main_context_unref(static_cast<GMainContext*>(context_));
}

// Ids come from next_id_, which starts at 1, so the first three Notify calls get 1, 2 and 3.
std::uint32_t NotificationService::record(Shown shown) {
    std::uint32_t id = 0;
    {
        std::lock_guard g(lock_);
        id = shown.id = next_id_++;
        shown_.push_back(std::move(shown));
    }
    // Notified after the lock is released so woken waiters do not block on it at once.
    changed_.notify_all();
    return id;
}

std::optional<NotificationService::Shown> NotificationService::wait_shown(std::size_t index) {
    std::unique_lock g(lock_);
    // Waits up to 30 seconds; the predicate also covers notifications recorded before the wait
    // began, e.g. index 0 returns at once once the first Notify has arrived.
    if (!changed_.wait_for(g, std::chrono::seconds(30), [&] { return shown_.size() > index; })) return std::nullopt;
    return shown_[index];
}

std::vector<NotificationService::Shown> NotificationService::shown() {
    std::lock_guard g(lock_);
    // Returns a copy taken under the lock, so callers never see the vector while the bus thread
    // appends.
    return shown_;
}

void NotificationService::emit(const char* signal, void* parameters) {
    // A null destination broadcasts the signal; the floating variant from g_variant_new is
    // consumed by this call.
    g_dbus_connection_emit_signal(static_cast<GDBusConnection*>(connection_), nullptr, kPath, kName, signal,
                                  static_cast<GVariant*>(parameters), nullptr);
    // Flushing makes the signal leave the connection before the test goes on to wait for the
    // shell's reaction.
    g_dbus_connection_flush_sync(static_cast<GDBusConnection*>(connection_), nullptr, nullptr);
}

void NotificationService::action_invoked(std::uint32_t id, const std::string& action) {
    emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
}

void NotificationService::closed(std::uint32_t id, std::uint32_t reason) {
    emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace vexo::gtktest
