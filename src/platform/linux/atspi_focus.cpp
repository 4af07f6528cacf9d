#include "platform/linux/atspi_focus.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace vexo::platform::linux_desktop {
namespace {

// How long a question may take before the caller stops waiting: an application that hangs must
// not hold up a delivery. Each of libatspi's own calls gives up sooner (kCallTimeoutMs).
constexpr auto kPatience = std::chrono::milliseconds(5000);
constexpr int kCallTimeoutMs = 1500;
// Elements looked at per question at most: a window with a large list must not make one slow.
constexpr int kSearchBudget = 4000;

template <typename T>
struct Unref {
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
    bool failed() const { return error != nullptr; }
};

bool has_state(AtspiAccessible* node, AtspiStateType state) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node));
    return states && atspi_state_set_contains(states.get(), state);
}

// Depth first through what is showing; the element that holds the keyboard focus.
AtspiAccessible* find_focused(AtspiAccessible* node, int& budget, int depth) {
    if (--budget < 0 || depth > 64) return nullptr;
    if (depth > 0 && has_state(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
    if (depth > 1 && !has_state(node, ATSPI_STATE_SHOWING)) return nullptr;
    // Lists and tables that manage their own descendants report the focus on themselves.
    if (depth > 0 && has_state(node, ATSPI_STATE_MANAGES_DESCENDANTS)) return nullptr;
    ErrorSlot err;
    const int count = atspi_accessible_get_child_count(node, err.out());
    if (err.failed()) return nullptr;
    for (int i = 0; i < count && budget > 0; ++i) {
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, err.out()));
        if (!child) continue;
        // Only the application's active window can hold the focus.
        if (depth == 0 && !has_state(child.get(), ATSPI_STATE_ACTIVE)) continue;
        if (AtspiAccessible* found = find_focused(child.get(), budget, depth + 1)) return found;
    }
    return nullptr;
}

std::optional<Rect> rect_of(AtspiRect* r) {
    if (!r) return std::nullopt;
    Rect out{r->x, r->y, r->width, r->height};
    g_free(r);
    if (out.width <= 0 && out.height <= 0) return std::nullopt;
    return out;
}

// The caret as a one pixel wide rectangle at the caret offset's character (after the last one at
// the end of the text).
std::optional<Rect> caret_of(AtspiAccessible* node) {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(node));
    if (!text) return std::nullopt;
    ErrorSlot err;
    const int offset = atspi_text_get_caret_offset(text.get(), err.out());
    if (err.failed() || offset < 0) return std::nullopt;
    const int count = atspi_text_get_character_count(text.get(), err.out());
    if (err.failed()) return std::nullopt;
    const bool after_last = offset >= count;
    if (after_last && offset == 0) return std::nullopt;
    const int at = after_last ? offset - 1 : offset;
    auto ch = rect_of(atspi_text_get_character_extents(text.get(), at, ATSPI_COORD_TYPE_SCREEN, err.out()));
    if (err.failed() || !ch || ch->height <= 0) return std::nullopt;
    return Rect{after_last ? ch->x + ch->width : ch->x, ch->y, 1, ch->height};
}

Result<FocusedElement> describe(AtspiAccessible* node, ProcessId process) {
    FocusedElement e;
    e.process = process;
    ErrorSlot err;
    e.password = atspi_accessible_get_role(node, err.out()) == ATSPI_ROLE_PASSWORD_TEXT;
    if (err.failed()) return fail(std::string("the focused element's role could not be read: ") + err.error->message);
    if (Ref<AtspiComponent> component{atspi_accessible_get_component_iface(node)})
        e.extents = rect_of(atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, err.out()));
    e.caret = caret_of(node);
    return e;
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

struct AccessibleFocus::Worker {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;

    enum class Bus { NotYet, Ready, Unusable } bus = Bus::NotYet;
    GMainContext* context = nullptr;

    void run() {
        pthread_setname_np(pthread_self(), "vexo-atspi");
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
        g_main_context_pop_thread_default(context);
    }

    Result<void> ready() {
        if (!accessibility_bus_running()) return fail("no accessibility bus runs on the session bus");
        if (bus == Bus::Unusable) return fail("the accessibility bus could not be joined");
        if (bus == Bus::NotYet) {
            const int started = atspi_init();
            if (started != 0 && started != 1) {
                bus = Bus::Unusable;
                return fail("the accessibility bus could not be joined");
            }
            atspi_set_main_context(context);
            atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs * 2);
            bus = Bus::Ready;
        }
        // Signals that arrived since the last question keep libatspi's view of the tree current.
        while (g_main_context_iteration(context, FALSE)) {
        }
        return {};
    }

    Result<FocusedElement> focused(ProcessId process) {
        if (auto ok = ready(); !ok) return fail(ok.error());
        Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return fail("the accessibility bus lists no desktop");
        ErrorSlot err;
        const int apps = atspi_accessible_get_child_count(desktop.get(), err.out());
        if (err.failed()) return fail(std::string("the accessibility bus did not list its applications: ") + err.error->message);
        bool app_seen = false;
        for (int i = 0; i < apps; ++i) {
            Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, err.out()));
            if (!app) continue;
            const auto pid = static_cast<ProcessId>(atspi_accessible_get_process_id(app.get(), err.out()));
            if (err.failed() || (process != 0 && pid != process)) continue;
            app_seen = true;
            // Looked up afresh: a cached state may be older than the focus.
            atspi_accessible_clear_cache(app.get());
            int budget = kSearchBudget;
            if (Ref<AtspiAccessible> node{find_focused(app.get(), budget, 0)}) return describe(node.get(), pid);
        }
        if (!app_seen) return fail("the application exports nothing to the accessibility bus");
        return fail("no element of the application holds the focus");
    }
};

AccessibleFocus::AccessibleFocus() : worker_(std::make_shared<Worker>()) {
    std::thread([worker = worker_] { worker->run(); }).detach();
}

AccessibleFocus::~AccessibleFocus() {
    std::lock_guard guard(worker_->lock);
    worker_->stopping = true;
    worker_->wake.notify_all();
}

Result<FocusedElement> AccessibleFocus::focused(ProcessId process) {
    auto answer = std::make_shared<std::promise<Result<FocusedElement>>>();
    auto future = answer->get_future();
    {
        std::lock_guard guard(worker_->lock);
        worker_->jobs.push_back([worker = worker_.get(), answer, process] { answer->set_value(worker->focused(process)); });
        worker_->wake.notify_all();
    }
    if (future.wait_for(kPatience) != std::future_status::ready)
        return fail("the accessibility bus did not answer within " + std::to_string(kPatience.count()) + " ms");
    return future.get();
}

}  // namespace vexo::platform::linux_desktop
