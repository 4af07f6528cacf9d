#include "platform/linux/atspi_focus.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/atspi_replies.hpp"

namespace vexo::platform::linux_desktop {
namespace {

// The accessibility bus's protocol: the names, paths and numbers it defines.
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";
constexpr std::uint32_t kScreenCoords = 0;  // extents on the screen, not in the window
constexpr std::int32_t kMatchAll = 1;
constexpr std::uint32_t kSortCanonical = 1;
// The events the applications are asked to send (they send only what a listener registered).
constexpr const char* kWatchedEvents[] = {"object:state-changed:focused", "object:property-change:accessible-role"};

// How long joining the bus may take before the question answers without it.
constexpr auto kJoinPatience = std::chrono::seconds(10);

// One method call's answer: its value or its error.
struct Reply {
    GVariant* value = nullptr;
    GError* error = nullptr;
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (value) g_variant_unref(value);
        g_clear_error(&error);
    }
    explicit operator bool() const { return value != nullptr; }
    // The application or the object is no longer there: what was known of it is out of date. Any
    // other error (a call that timed out above all) leaves the question unanswered.
    bool gone() const {
        return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
    }
    std::string text() const { return error ? error->message : "no answer"; }
};

void call(Reply& reply, GDBusConnection* connection, const std::string& name, const std::string& path,
          const char* interface, const char* method, GVariant* args, const char* type,
          int timeout = AccessibleFocus::kCallTimeoutMs) {
    reply.value = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method, args,
                                              G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr,
                                              &reply.error);
}

std::optional<Rect> rect_from(const Reply& reply) {
    if (!reply) return std::nullopt;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(reply.value, "((iiii))", &x, &y, &w, &h);
    return element_extents(x, y, w, h);
}

std::optional<std::int32_t> int_property(GDBusConnection* c, const std::string& name, const std::string& path,
                                         const char* interface, const char* property) {
    Reply reply;
    call(reply, c, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
         "(v)");
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply.value, "(v)", &inner);
    std::optional<std::int32_t> out;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) out = g_variant_get_int32(inner);
    g_variant_unref(inner);
    return out;
}

// The caret as a one pixel wide rectangle at the caret offset's character (after the last one at
// the end of the text).
std::optional<Rect> caret_of(GDBusConnection* c, const std::string& name, const std::string& path) {
    const auto offset = int_property(c, name, path, kText, "CaretOffset");
    if (!offset || *offset < 0) return std::nullopt;
    const auto count = int_property(c, name, path, kText, "CharacterCount");
    if (!count) return std::nullopt;
    const auto character = caret_character(*offset, *count);
    if (!character) return std::nullopt;
    Reply reply;
    call(reply, c, name, path, kText, "GetCharacterExtents", g_variant_new("(iu)", character->offset, kScreenCoords),
         "(iiii)");
    if (!reply) return std::nullopt;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(reply.value, "(iiii)", &x, &y, &w, &h);
    return caret_rect(*character, x, y, w, h);
}

}  // namespace

bool accessibility_bus_running() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.a11y.Bus"), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// A connection to the accessibility bus and the thread that hears the focus events on it.
struct AccessibleFocus::Bus {
    GDBusConnection* connection = nullptr;
    GMainContext* context = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // The element each application (by its unique name on the bus) last reported as focused.
    struct Focus {
        std::string path;
        std::uint64_t order = 0;        // later reports have larger numbers
        std::optional<bool> password;   // its role, once read
    };
    std::mutex lock;
    std::map<std::string, Focus> focus;
    std::map<std::string, ProcessId> processes;  // unique name -> process, as the bus daemon said
    std::uint64_t reports = 0;

    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    ~Bus() {
        stopping = true;
        if (context) g_main_context_wakeup(context);
        if (thread.joinable()) thread.join();
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (context) g_main_context_unref(context);
    }

    // Joins the bus at `address` on a thread of its own; answers once the focus events are
    // followed, or the reason it could not.
    static Result<std::shared_ptr<Bus>> join(std::string address) {
        auto bus = std::make_shared<Bus>();
        bus->context = g_main_context_new();
        auto joined = std::make_shared<std::promise<Result<void>>>();
        auto answer = joined->get_future();
        bus->thread = std::thread([raw = bus.get(), address = std::move(address), joined] { raw->run(address, *joined); });
        if (answer.wait_for(kJoinPatience) != std::future_status::ready)
            return fail("the accessibility bus did not let us join in time");
        if (auto ok = answer.get(); !ok) return fail(ok.error());
        return bus;
    }

    void run(const std::string& address, std::promise<Result<void>>& joined) {
        pthread_setname_np(pthread_self(), "vexo-a11y");
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            joined.set_value(fail(std::string("the accessibility bus could not be joined: ") + error->message));
            g_clear_error(&error);
            g_main_context_pop_thread_default(context);
            return;
        }
        const guint state_changes = g_dbus_connection_signal_subscribe(
            connection, nullptr, kObjectEvents, "StateChanged", nullptr, "focused", G_DBUS_SIGNAL_FLAGS_NONE,
            &Bus::on_state_changed, this, nullptr);
        const guint role_changes = g_dbus_connection_signal_subscribe(
            connection, nullptr, kObjectEvents, "PropertyChange", nullptr, "accessible-role",
            G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_role_changed, this, nullptr);
        // Without a registration the applications keep their events to themselves; the questions
        // still find the focus (by asking), only more slowly.
        for (const char* event : kWatchedEvents) {
            Reply reply;
            call(reply, connection, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                 "RegisterEvent", g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""), "()");
        }
        joined.set_value({});
        while (!stopping) g_main_context_iteration(context, TRUE);
        g_dbus_connection_signal_unsubscribe(connection, state_changes);
        g_dbus_connection_signal_unsubscribe(connection, role_changes);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    static void on_state_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                                 GVariant* params, gpointer self) {
        if (!sender || g_variant_n_children(params) < 2) return;
        GVariant* gained = g_variant_get_child_value(params, 1);
        const bool has = g_variant_is_of_type(gained, G_VARIANT_TYPE_INT32) && g_variant_get_int32(gained) != 0;
        g_variant_unref(gained);
        auto& bus = *static_cast<Bus*>(self);
        std::lock_guard guard(bus.lock);
        auto known = bus.focus.find(sender);
        if (has) {
            bus.focus[sender] = Focus{path, ++bus.reports, std::nullopt};
        } else if (known != bus.focus.end() && known->second.path == path) {
            bus.focus.erase(known);
        }
    }

    // A field can turn from a password field into a plain one (a "show the password" switch).
    static void on_role_changed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                                GVariant*, gpointer self) {
        if (!sender) return;
        auto& bus = *static_cast<Bus*>(self);
        std::lock_guard guard(bus.lock);
        if (auto known = bus.focus.find(sender); known != bus.focus.end() && known->second.path == path)
            known->second.password.reset();
    }

    // The process behind a unique name; none when the bus daemon cannot say.
    std::optional<ProcessId> process_of(const std::string& name) {
        {
            std::lock_guard guard(lock);
            if (auto known = processes.find(name); known != processes.end()) return known->second;
        }
        Reply reply;
        call(reply, connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
        if (!reply) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply.value, "(u)", &pid);
        std::lock_guard guard(lock);
        processes[name] = pid;
        return pid;
    }

    void forget(const std::string& name, const std::string& path) {
        std::lock_guard guard(lock);
        if (auto known = focus.find(name); known != focus.end() && known->second.path == path) focus.erase(known);
    }

    // An element of an application (its unique name on the bus and its path), with its role once
    // read.
    struct Element {
        std::string name, path;
        std::optional<bool> password;
    };

    // The application is on the bus but did not answer in time. A call that failed because the bus
    // itself went away says instead that nothing exports any more.
    Result<FocusedElement> not_said(ProcessId process) {
        if (g_dbus_connection_is_closed(connection)) return fail("the accessibility bus closed");
        return FocusedElement{process, std::nullopt, std::nullopt, std::nullopt};
    }

    // The element the application `process` (0: any) reported as focused last; none when none did.
    std::optional<Element> last_reported(ProcessId process) {
        std::vector<std::pair<std::string, Focus>> reported;
        {
            std::lock_guard guard(lock);
            reported.assign(focus.begin(), focus.end());
        }
        std::optional<Element> found;
        std::uint64_t latest = 0;
        for (const auto& [who, each] : reported) {
            if (each.order <= latest) continue;
            if (process != 0 && process_of(who) != process) continue;
            latest = each.order;
            found = Element{who, each.path, each.password};
        }
        return found;
    }

    // Whether a reported element still holds the focus; one that does not, or is gone, is forgotten.
    enum class Holds { Yes, No, Unknown };
    Holds still_holds(const Element& element) {
        Reply state;
        call(state, connection, element.name, element.path, kAccessible, "GetState", nullptr, "(au)");
        if (!state) {
            if (!state.gone()) return Holds::Unknown;
            forget(element.name, element.path);
            return Holds::No;
        }
        GVariant* words = g_variant_get_child_value(state.value, 0);
        gsize count = 0;
        const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
        const bool holds = holds_focus(std::span<const std::uint32_t>(bits, count));
        g_variant_unref(words);
        if (holds) return Holds::Yes;
        forget(element.name, element.path);
        return Holds::No;
    }

    // The unique names on the bus of the application `process`; none when the bus did not answer.
    std::optional<std::vector<std::string>> names_of(ProcessId process) {
        Reply names;
        call(names, connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
             nullptr, "(as)");
        if (!names) return std::nullopt;
        std::vector<std::string> own;
        GVariantIter* iter = nullptr;
        const gchar* each = nullptr;
        g_variant_get(names.value, "(as)", &iter);
        while (g_variant_iter_loop(iter, "&s", &each))
            if (each[0] == ':') own.emplace_back(each);
        g_variant_iter_free(iter);
        std::erase_if(own, [&](const std::string& n) { return process_of(n) != process; });
        return own;
    }

    // The first element of the connection `name`'s tree that holds the focus. None with `unanswered`
    // set when the question went unanswered (no answer in time, or no way to ask); a connection that
    // is gone has nothing focused.
    std::optional<Element> focused_in(const std::string& name, bool& unanswered) {
        GVariantBuilder states;
        g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
        g_variant_builder_add(&states, "i", static_cast<gint32>(1u << kStateFocused));
        g_variant_builder_add(&states, "i", 0);
        GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, kMatchAll, nullptr, kMatchAll, nullptr, kMatchAll,
                                       nullptr, kMatchAll, FALSE);
        Reply found;
        call(found, connection, name, kRootPath, kCollection, "GetMatches",
             g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kSortCanonical, 1, TRUE), "(a(so))");
        if (!found) {
            unanswered |= !found.gone();
            return std::nullopt;
        }
        std::optional<Element> element;
        GVariant* list = g_variant_get_child_value(found.value, 0);
        if (g_variant_n_children(list) > 0) {
            const gchar* at = nullptr;
            g_variant_get_child(list, 0, "(&s&o)", nullptr, &at);
            element = Element{name, at, std::nullopt};
        }
        g_variant_unref(list);
        return element;
    }

    // Asks the application `process` for its focused element (it never reported one) and keeps it
    // as reported. An error text when it exports nothing or nothing of it holds the focus; none
    // when it did not answer.
    Result<std::optional<Element>> ask_focused(ProcessId process) {
        auto own = names_of(process);
        if (!own) return std::optional<Element>{};
        if (own->empty()) return fail("the application exports nothing to the accessibility bus");
        bool unanswered = false;
        for (const auto& candidate : *own) {
            auto element = focused_in(candidate, unanswered);
            if (!element) continue;
            std::lock_guard guard(lock);
            if (!focus.contains(element->name)) focus[element->name] = Focus{element->path, ++reports, std::nullopt};
            return element;
        }
        if (unanswered) return std::optional<Element>{};
        return fail("no element of the application holds the focus");
    }

    // What is read of the element: its role (unless known), and its extents and caret.
    FocusedElement read(const Element& at, ProcessId process, Reading reading) {
        FocusedElement element;
        element.process = process != 0 ? process : process_of(at.name).value_or(0);
        element.password = at.password;
        if (!element.password) {
            Reply role;
            call(role, connection, at.name, at.path, kAccessible, "GetRole", nullptr, "(u)");
            if (role) {
                guint32 value = 0;
                g_variant_get(role.value, "(u)", &value);
                element.password = is_password_role(value);
                std::lock_guard guard(lock);
                if (auto known = focus.find(at.name); known != focus.end() && known->second.path == at.path)
                    known->second.password = element.password;
            }
        }
        if (reading == Reading::Everything) {
            Reply extents;
            call(extents, connection, at.name, at.path, kComponent, "GetExtents", g_variant_new("(u)", kScreenCoords),
                 "((iiii))");
            element.extents = rect_from(extents);
            element.caret = caret_of(connection, at.name, at.path);
        }
        return element;
    }
};

AccessibleFocus::AccessibleFocus() : joining_([this] { (void)bus(); }) {}

AccessibleFocus::~AccessibleFocus() { joining_.join(); }

Result<std::shared_ptr<AccessibleFocus::Bus>> AccessibleFocus::bus() {
    std::lock_guard guard(lock_);
    if (bus_ && !g_dbus_connection_is_closed(bus_->connection)) return bus_;
    bus_.reset();
    if (!accessibility_bus_running()) return fail("no accessibility bus runs on the session bus");
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        g_clear_error(&error);
        return fail("no session bus");
    }
    Reply address;
    call(address, session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
    g_object_unref(session);
    if (!address) return fail("the accessibility bus did not give its address: " + address.text());
    const gchar* text = nullptr;
    g_variant_get(address.value, "(&s)", &text);
    auto joined = Bus::join(text);
    if (!joined) return fail(joined.error());
    bus_ = *joined;
    return bus_;
}

Result<FocusedElement> AccessibleFocus::focused(ProcessId process, Reading reading) {
    auto joined = bus();
    if (!joined) return fail(joined.error());
    Bus& bus = **joined;
    // The element the application reported last, if it still holds the focus.
    std::optional<Bus::Element> element = bus.last_reported(process);
    if (element) {
        const auto holds = bus.still_holds(*element);
        if (holds == Bus::Holds::Unknown) return bus.not_said(process);
        if (holds == Bus::Holds::No) element.reset();
    }
    // Otherwise the application is asked for its focused element.
    if (!element) {
        if (process == 0) return fail("no application reported a focused element");
        auto asked = bus.ask_focused(process);
        if (!asked) return fail(asked.error());
        if (!*asked) return bus.not_said(process);
        element = std::move(**asked);
    }
    return bus.read(*element, process, reading);
}

}  // namespace vexo::platform::linux_desktop
