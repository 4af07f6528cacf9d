/*
 * Reads the accessible objects of a page the program shows, and presses or locates one of them,
 * over the desktop's AT-SPI accessibility bus. Every public call starts afresh with find_page: it
 * connects to the given session bus, asks it for the accessibility bus's address and connects
 * there. It then keeps the unique names whose process is a direct child of `program`, and searches
 * each one's web-view roots and their scroll panes for a document whose URI names the page. The
 * connection travels with the document and closes when the caller's result goes out of scope;
 * read_tree then walks the document in order, and pressable searches it for a named object with
 * actions.
 */
#include "desktop_support/page_reader.hpp"

#include <gio/gio.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "support/wait.hpp"

namespace vexo::desktoptest {
namespace {

// The interface every object answers for its children and its list of interfaces, and whose "Name"
// property is read.
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// A page that does not answer within this is not read (a busy web process answers in far less).
constexpr int kCallTimeoutMs = 10000;
// Deeper than any page of the program: a tree that goes on is not followed further.
constexpr int kMaxDepth = 64;

// Deleter for the unique_ptr: it drops the GObject reference rather than deleting, so a Connection
// releases its connection once, when it goes out of scope.
struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

// Opens a private connection that authenticates and registers with the bus; on failure it returns
// an empty Connection, which every caller tests to give up.
Connection connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // The error is discarded either way; only the null connection tells of a failure.
    g_clear_error(&error);
    return Connection(connection);
}

// One call's answer, none when it failed; the caller unrefs it.
GVariant* call(GDBusConnection* bus, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* args, const char* answer) {
    // Blocks for at most kCallTimeoutMs; given `answer`, a reply of another type fails. Errors are
    // dropped, so a refused call, a vanished object and a timeout all give null. Floating
    // arguments from g_variant_new are taken by the call, so callers never unref them.
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, args,
                                    answer ? G_VARIANT_TYPE(answer) : nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                    nullptr, &error);
    g_clear_error(&error);
    return reply;
}

// Takes ownership of the reply: the string is copied out before the unref because "&s" only
// borrows it. A null reply gives none, so callers can pass call(...) straight in.
std::optional<std::string> text_answer(GVariant* reply) {
    if (!reply) return std::nullopt;
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string out = text ? text : "";
    g_variant_unref(reply);
    return out;
}

// The parent of a process, from the kernel's line about it (its name may hold spaces and brackets).
pid_t parent_of(pid_t pid) {
    // The line reads "pid (name) state ppid ...". Searching from the end for ')' skips brackets
    // inside the name: "812 (web (1)) S 640 ..." leaves " S 640 ...", giving state 'S' and parent
    // 640. An unreadable file (a process already gone) gives 0.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    const auto end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos) return 0;
    std::istringstream rest(line.substr(end_of_name + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// An object's address: the bus name of the process that owns it and its object path.
struct Ref {
    std::string name, path;
};

// The names and paths borrow from the reply, so each is copied into a Ref before the unref; a
// failed call gives no children, which ends a descent there.
std::vector<Ref> children(GDBusConnection* bus, const Ref& of) {
    std::vector<Ref> out;
    GVariant* reply = call(bus, of.name, of.path, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
}

// The page's address as its document says it ("URI"), empty when it says none.
std::string document_address(GDBusConnection* bus, const Ref& document) {
    GVariant* reply = call(bus, document.name, document.path, "org.a11y.atspi.Document", "GetAttributes", nullptr,
                           "(a{ss})");
    if (!reply) return {};
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a{ss})", &iter);
    const gchar* key = nullptr;
    const gchar* value = nullptr;
    std::string address;
    // Only the "URI" key is kept; other attributes are passed over.
    while (g_variant_iter_next(iter, "{&s&s}", &key, &value))
        if (std::string_view(key) == "URI") address = value;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return address;
}

bool names_page(const std::string& address, const std::string& page) {
    const std::string path = address.substr(0, address.find_first_of("?#"));
    return path.size() > page.size() && path.ends_with(page) && path[path.size() - page.size() - 1] == '/';
}

// The name comes through the Properties interface and is kept only when it is a string. The text
// is asked for only of objects that list the Text interface, so other objects keep an empty text,
// as does a failed GetText.
PageObject read_object(GDBusConnection* bus, const Ref& ref) {
    PageObject object;
    if (GVariant* reply = call(bus, ref.name, ref.path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kAccessible, "Name"), "(v)")) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) object.name = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    bool has_text = false;
    // Scans the whole list; one match is enough.
    if (GVariant* reply = call(bus, ref.name, ref.path, kAccessible, "GetInterfaces", nullptr, "(as)")) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* interface = nullptr;
        while (g_variant_iter_next(iter, "&s", &interface)) has_text = has_text || std::string_view(interface) == "org.a11y.atspi.Text";
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    // The range 0 to -1 asks for the text from its start to its end.
    if (has_text)
        object.text = text_answer(call(bus, ref.name, ref.path, "org.a11y.atspi.Text", "GetText",
                                       g_variant_new("(ii)", 0, -1), "(s)"))
                          .value_or("");
    return object;
}

// Pre-order: each object comes before its children, which gives the tree's order. An object at
// kMaxDepth is still read, but its children are not.
void read_tree(GDBusConnection* bus, const Ref& ref, int depth, std::vector<PageObject>& out) {
    out.push_back(read_object(bus, ref));
    if (depth >= kMaxDepth) return;
    for (const auto& child : children(bus, ref)) read_tree(bus, child, depth + 1, out);
}

// The roots of the pages of one web process: the web views' objects, each a node under one path.
std::vector<Ref> page_roots(GDBusConnection* bus, const std::string& name) {
    // Each child node in the introspection XML under this path is one web view's root. Its path
    // there is relative, hence the join with "/". A failed call or unparsable XML gives no roots.
    constexpr const char* kRoots = "/org/a11y/webkit/accessible";
    std::vector<Ref> out;
    auto xml = text_answer(call(bus, name, kRoots, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)"));
    if (!xml) return out;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml->c_str(), nullptr);
    if (!info) return out;
    for (GDBusNodeInfo** node = info->nodes; node && *node; ++node)
        if ((*node)->path) out.push_back({name, std::string(kRoots) + "/" + (*node)->path});
    g_dbus_node_info_unref(info);
    return out;
}

// The document of the page `page` shown by a web process of `program`, with the connection to the
// accessibility bus it is reached on; none when the bus, the process or the page cannot be found.
struct PageOnBus {
    Connection a11y;
    Ref document;
};
std::optional<PageOnBus> find_page(pid_t program, const std::string& session_bus, const std::string& page) {
    // The accessibility bus's address is asked of the session bus; the session connection closes
    // when this returns, while the accessibility one is kept.
    Connection session = connect(session_bus);
    if (!session) return std::nullopt;
    auto address = text_answer(call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                    nullptr, "(s)"));
    if (!address) return std::nullopt;
    Connection a11y = connect(*address);
    if (!a11y) return std::nullopt;
    GDBusConnection* bus = a11y.get();

    // The program's web processes are its children; each is on the bus under a name of its own.
    std::vector<std::string> names;
    // Only unique names (those starting with ':') are kept, so that each connection is visited
    // once rather than again under a well-known name.
    if (GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", nullptr, "(as)")) {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* name = nullptr;
        while (g_variant_iter_next(iter, "&s", &name))
            if (name[0] == ':') names.emplace_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    // The bus daemon reports each name's process. A failed lookup, a zero pid, or a process that
    // is not a direct child of `program` is skipped.
    for (const auto& name : names) {
        GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
        if (!reply) continue;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        if (pid == 0 || parent_of(static_cast<pid_t>(pid)) != program) continue;
        // Each root holds the view's scroll pane, which holds the document.
        for (const auto& root : page_roots(bus, name)) {
            for (const auto& pane : children(bus, root)) {
                for (const auto& document : children(bus, pane)) {
                    // Returns at the first matching document, moving the connection into the
                    // result so the document's address stays usable by the caller.
                    if (names_page(document_address(bus, document), page)) return PageOnBus{std::move(a11y), document};
                }
            }
        }
    }
    return std::nullopt;
}

// The first object under `ref` (itself included) named `name` that can be pressed.
std::optional<Ref> pressable(GDBusConnection* bus, const Ref& ref, const std::string& name, int depth) {
    // read_object also fetches the text, so every visited object costs several calls. A match
    // needs an Action interface reporting more than zero actions; a same-named object without
    // actions is passed over and the search goes on below it.
    if (read_object(bus, ref).name == name) {
        if (GVariant* reply = call(bus, ref.name, ref.path, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.a11y.atspi.Action", "NActions"), "(v)")) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            const bool actions = g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) && g_variant_get_int32(value) > 0;
            g_variant_unref(value);
            g_variant_unref(reply);
            if (actions) return ref;
        }
    }
    // Pre-order and depth-first: the first match in the tree's order wins, and children below
    // kMaxDepth are not searched.
    if (depth >= kMaxDepth) return std::nullopt;
    for (const auto& child : children(bus, ref))
        if (auto found = pressable(bus, child, name, depth + 1)) return found;
    return std::nullopt;
}

}  // namespace

// An empty result means the page was not found (or its document could not be read), which describe
// reports as such.
std::vector<PageObject> read_page(pid_t program, const std::string& session_bus, const std::string& page) {
    std::vector<PageObject> objects;
    if (auto found = find_page(program, session_bus, page)) read_tree(found->a11y.get(), found->document, 0, objects);
    return objects;
}

// Action 0 is the object's first action; the result is the object's own boolean answer, so false
// covers not found, a failed call and a refusal alike.
bool press_on_page(pid_t program, const std::string& session_bus, const std::string& page, const std::string& name) {
    auto found = find_page(program, session_bus, page);
    if (!found) return false;
    GDBusConnection* bus = found->a11y.get();
    auto target = pressable(bus, found->document, name, 0);
    if (!target) return false;
    GVariant* reply = call(bus, target->name, target->path, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0),
                           "(b)");
    if (!reply) return false;
    gboolean done = FALSE;
    g_variant_get(reply, "(b)", &done);
    g_variant_unref(reply);
    return done;
}

std::optional<platform::Rect> place_on_page(pid_t program, const std::string& session_bus, const std::string& page,
                                            const std::string& name) {
    auto found = find_page(program, session_bus, page);
    if (!found) return std::nullopt;
    GDBusConnection* bus = found->a11y.get();
    auto target = pressable(bus, found->document, name, 0);
    if (!target) return std::nullopt;
    // The coordinate type sent with GetExtents, so the rectangle is in screen coordinates.
    constexpr guint32 kScreen = 0;
    GVariant* reply = call(bus, target->name, target->path, "org.a11y.atspi.Component", "GetExtents",
                           g_variant_new("(u)", kScreen), "((iiii))");
    if (!reply) return std::nullopt;
    platform::Rect rect;
    g_variant_get(reply, "((iiii))", &rect.x, &rect.y, &rect.width, &rect.height);
    g_variant_unref(reply);
    // An object with no width or height has no place on the screen.
    if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
    return rect;
}

// Only the object path is returned; comparing it across two calls tells whether the page made a
// new object.
std::optional<std::string> object_on_page(pid_t program, const std::string& session_bus, const std::string& page,
                                          const std::string& name) {
    auto found = find_page(program, session_bus, page);
    if (!found) return std::nullopt;
    auto target = pressable(found->a11y.get(), found->document, name, 0);
    if (!target) return std::nullopt;
    return target->path;
}

// A prefix match on the name or the text; an empty `words` matches any object, so it fails only on
// an empty list.
bool page_shows(const std::vector<PageObject>& objects, const std::string& words) {
    for (const auto& object : objects)
        if (object.name.starts_with(words) || object.text.starts_with(words)) return true;
    return false;
}

// Objects with neither a name nor a text are left out, so a page of only such objects gives an
// empty string, unlike a page not found.
std::string describe(const std::vector<PageObject>& objects) {
    if (objects.empty()) return "(the page was not found on the accessibility bus)\n";
    std::string out;
    for (const auto& object : objects) {
        if (object.name.empty() && object.text.empty()) continue;
        out += object.name + " | " + object.text + "\n";
    }
    return out;
}

::testing::AssertionResult page_comes_to_show(pid_t program, const std::string& session_bus, const std::string& page,
                                              const std::string& words) {
    std::vector<PageObject> seen;
    // `seen` is reassigned on each try, so the failure message lists the last read, not the first.
    if (testsupport::eventually([&] { return page_shows(seen = read_page(program, session_bus, page), words); },
                                std::chrono::seconds(30)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << page << " never showed \"" << words << "\"; it showed:\n" << describe(seen);
}

}  // namespace vexo::desktoptest
