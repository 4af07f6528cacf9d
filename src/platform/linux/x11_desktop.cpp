#include "platform/linux/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/log.hpp"
#include "base/utf16.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/x11_properties.hpp"

namespace vexo::platform::linux_desktop {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

bool exists(Display* d, ::Window w) {
    XWindowAttributes attrs;
    return w != 0 && XGetWindowAttributes(d, w, &attrs) != 0;
}

// The application window inside a top-level (the window manager's frame holds it): the first
// window down the tree that carries WM_STATE.
::Window client_in(Display* d, ::Window w, int depth = 0) {
    if (!long_property(d, w, "WM_STATE", atom(d, "WM_STATE")).empty()) return w;
    if (depth > 4) return 0;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
    ::Window found = 0;
    for (unsigned i = count; i-- > 0 && !found;) found = client_in(d, children[i], depth + 1);
    if (children) XFree(children);
    return found;
}

// The child of the root that holds `w`.
::Window top_level_of(Display* d, ::Window w) {
    const ::Window root_window = DefaultRootWindow(d);
    for (int steps = 0; steps < 64 && w != 0; ++steps) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root_window || parent == 0) return w;
        w = parent;
    }
    return 0;
}

::Window active_window(Display* d) {
    auto active = long_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty() && active[0] != 0) return active[0];
    // No window manager's answer: the top level that holds the keyboard focus (the focus itself is
    // often a toolkit's inner window).
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    const ::Window top = top_level_of(d, focus);
    if (!top) return 0;
    const ::Window client = client_in(d, top);
    return client ? client : top;
}

ProcessId pid_of(Display* d, ::Window w) {
    return process_of_property(long_property(d, w, "_NET_WM_PID", XA_CARDINAL));
}

// The bits of a resource id that its client chooses; the others name the client. The server gives
// every client the same mask, so it is read once from a connection's set-up (0 when none opens).
unsigned long client_id_mask() {
    static const unsigned long mask = [] {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        unsigned long m = 0;
        if (!xcb_connection_has_error(c)) m = xcb_get_setup(c)->resource_id_mask;
        xcb_disconnect(c);
        return m;
    }();
    return mask;
}

// The process of a window that does not say it (the hidden window through which a toolkit reads
// the clipboard, say): that of a managed window made by the same X client.
ProcessId pid_of_client(Display* d, ::Window w) {
    const unsigned long mask = client_id_mask();
    if (mask == 0) return 0;
    for (unsigned long client : long_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
        if (((client ^ w) & ~mask) != 0) continue;
        if (const ProcessId pid = pid_of(d, client)) return pid;
    }
    return 0;
}

bool has_atom(const std::vector<unsigned long>& atoms, Display* d, const char* name) {
    const Atom wanted = atom(d, name);
    return std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
}

bool hidden(Display* d, ::Window w) {
    auto state = long_property(d, w, "WM_STATE", atom(d, "WM_STATE"));
    if (!state.empty() && state[0] == IconicState) return true;
    return has_atom(long_property(d, w, "_NET_WM_STATE", XA_ATOM), d, "_NET_WM_STATE_HIDDEN");
}

std::string title_of(Display* d, ::Window w) {
    std::string title = text_property(d, w, "_NET_WM_NAME", true);
    if (title.empty()) title = text_property(d, w, "WM_NAME", false);
    return title;
}

// The window's outer rectangle on the root, its frame included (as GetWindowRect has it).
std::optional<Rect> outer_rect(Display* d, ::Window w) {
    XWindowAttributes attrs;
    if (!w || !XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    return framed_rect(Rect{x, y, attrs.width, attrs.height}, long_property(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL));
}

std::vector<Rect> monitors(Display* d) {
    std::vector<Rect> out;
    int count = 0;
    if (XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &count)) {
        for (int i = 0; i < count; ++i) out.push_back({list[i].x, list[i].y, list[i].width, list[i].height});
        XRRFreeMonitors(list);
    }
    if (out.empty()) out.push_back({0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))});
    return out;
}

long long overlap(const Rect& a, const Rect& b) {
    const long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

std::optional<Rect> monitor_holding(Display* d, ::Window w, bool nearest) {
    auto r = outer_rect(d, w);
    if (!r) return std::nullopt;
    std::optional<Rect> best;
    long long best_area = 0;
    for (const auto& m : monitors(d)) {
        if (long long a = overlap(*r, m); a > best_area) {
            best_area = a;
            best = m;
        }
    }
    if (best || !nearest) return best;
    // Off every monitor: the one whose centre is closest to the window's.
    long long best_distance = LLONG_MAX;
    for (const auto& m : monitors(d)) {
        const long long dx = (m.x + m.width / 2LL) - (r->x + r->width / 2LL);
        const long long dy = (m.y + m.height / 2LL) - (r->y + r->height / 2LL);
        if (dx * dx + dy * dy < best_distance) {
            best_distance = dx * dx + dy * dy;
            best = m;
        }
    }
    return best;
}

// The X server's time now: that of a change made to a property of a window of our own. A window
// manager asked to activate a window without a time falls back on the last time it saw, which can
// be older than the focus an application has just taken with the server's time; the server ignores
// a focus set with a time older than its last change of the focus, and the request does nothing.
Time server_time(Display* d) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const ::Window stamp = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                         CopyFromParent, CWEventMask, &attributes);
    const unsigned char nothing = 0;
    XChangeProperty(d, stamp, atom(d, "_VEXO_SERVER_TIME"), XA_STRING, 8, PropModeAppend, &nothing, 0);
    XEvent changed{};
    XWindowEvent(d, stamp, PropertyChangeMask, &changed);
    XDestroyWindow(d, stamp);
    return changed.xproperty.time;
}

}  // namespace

Result<std::unique_ptr<X11Desktop>> X11Desktop::open() {
    auto display = open_connection();
    if (!display) return fail(display.error());
    return std::unique_ptr<X11Desktop>(new X11Desktop(*display));
}

X11Desktop::X11Desktop(void* display) : display_(display) {}

X11Desktop::~X11Desktop() {
    for (auto& [thread, watch] : watches_) close_connection(watch.display);
    close_connection(display_);
}

ProcessId X11Desktop::current_process_id() { return static_cast<ProcessId>(::getpid()); }

WindowHandle X11Desktop::foreground_window() {
    std::lock_guard guard(x_lock_);
    return active_window(dpy(display_));
}

WindowOwner X11Desktop::window_owner(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    Display* d = dpy(display_);
    if (!exists(d, window)) return {};
    // X has no thread that owns a window; the process stands for it wherever a thread is asked.
    ProcessId pid = pid_of(d, window);
    if (pid == 0) pid = pid_of_client(d, window);
    return {pid, pid};
}

bool X11Desktop::set_foreground_window(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    Display* d = dpy(display_);
    if (!exists(d, window)) return false;
    const ::Window root = DefaultRootWindow(d);
    if (long_property(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty()) {
        XRaiseWindow(d, window);
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        XSync(d, False);
        return true;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the window manager honours it over focus-stealing rules
    event.xclient.data.l[1] = static_cast<long>(server_time(d));
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(d, False);
    // The window manager answers by changing _NET_ACTIVE_WINDOW; a refusal leaves it as it was.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (;;) {
        if (active_window(d) == window) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void X11Desktop::enum_windows(const std::function<bool(WindowHandle)>& visit) {
    std::vector<unsigned long> order;
    {
        std::lock_guard guard(x_lock_);
        Display* d = dpy(display_);
        order = long_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        if (order.empty()) {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
                for (unsigned i = 0; i < count; ++i)
                    if (::Window client = client_in(d, children[i])) order.push_back(client);
                if (children) XFree(children);
            }
        }
    }
    // Both lists run from the bottom of the stack; the callers want the top first.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (!visit(*it)) return;
}

bool X11Desktop::is_window_visible(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    Display* d = dpy(display_);
    XWindowAttributes attrs;
    if (!window || !XGetWindowAttributes(d, window, &attrs)) return false;
    // A minimised window counts as visible, as on Windows.
    return attrs.map_state == IsViewable || hidden(d, window);
}

bool X11Desktop::is_iconic(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    return window && hidden(dpy(display_), window);
}

std::uint32_t X11Desktop::window_style(WindowHandle) { return 0; }

std::uint32_t X11Desktop::window_ex_style(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    Display* d = dpy(display_);
    if (!exists(d, window)) return 0;
    std::uint32_t style = 0;
    // Windows that stay out of the task bar: docks, tool bars, menus, pop-ups and the like.
    const auto types = long_property(d, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    for (const char* type : {"_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                             "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
                             "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                             "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                             "_NET_WM_WINDOW_TYPE_DND"})
        if (has_atom(types, d, type)) style |= kExStyleToolWindow;
    if (has_atom(long_property(d, window, "_NET_WM_STATE", XA_ATOM), d, "_NET_WM_STATE_SKIP_TASKBAR"))
        style |= kExStyleToolWindow;
    // A window that never takes the keyboard focus (ICCCM input hint off, no WM_TAKE_FOCUS).
    if (XWMHints* hints = XGetWMHints(d, window)) {
        const bool no_input = (hints->flags & InputHint) && !hints->input;
        XFree(hints);
        if (no_input) {
            Atom* protocols = nullptr;
            int count = 0;
            bool take_focus = false;
            if (XGetWMProtocols(d, window, &protocols, &count)) {
                for (int i = 0; i < count; ++i) take_focus |= protocols[i] == atom(d, "WM_TAKE_FOCUS");
                XFree(protocols);
            }
            if (!take_focus) style |= kExStyleNoActivate;
        }
    }
    return style;
}

std::string X11Desktop::window_title(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    return window ? title_of(dpy(display_), window) : std::string();
}

int X11Desktop::window_text_length(WindowHandle window) {
    return static_cast<int>(utf8_to_utf16(window_title(window)).size());
}

std::u16string X11Desktop::class_name(WindowHandle window, std::size_t max_units) {
    std::string name;
    {
        std::lock_guard guard(x_lock_);
        Display* d = dpy(display_);
        if (!exists(d, window)) return {};
        // The desktop and the panels carry the names the program knows them by on Windows, so they
        // are never a paste target and never count as covering the screen.
        const auto types = long_property(d, window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        if (has_atom(types, d, "_NET_WM_WINDOW_TYPE_DESKTOP")) {
            name = "Progman";
        } else if (has_atom(types, d, "_NET_WM_WINDOW_TYPE_DOCK")) {
            name = "Shell_TrayWnd";
        } else {
            name = class_of_property(text_property(d, window, "WM_CLASS", false));
        }
    }
    std::u16string units = utf8_to_utf16(name);
    if (max_units == 0) return {};
    if (units.size() > max_units - 1) units.resize(max_units - 1);
    return units;
}

std::optional<WindowHandle> X11Desktop::gui_thread_focus(ThreadId) {
    // X knows no focus per thread; the accessibility bus answers for the focused control.
    return std::nullopt;
}

std::optional<Rect> X11Desktop::window_rect(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    return outer_rect(dpy(display_), window);
}

std::optional<Rect> X11Desktop::monitor_of_window(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    return monitor_holding(dpy(display_), window, false);
}

std::optional<Rect> X11Desktop::monitor_nearest_window(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    return monitor_holding(dpy(display_), window, true);
}

bool X11Desktop::composition_enabled() {
    std::lock_guard guard(x_lock_);
    Display* d = dpy(display_);
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, atom(d, selection.c_str())) != None;
}

Result<FocusedElement> X11Desktop::focused_in_front(AccessibleFocus::Reading reading) {
    ProcessId process = 0;
    {
        std::lock_guard guard(x_lock_);
        Display* d = dpy(display_);
        if (::Window front = active_window(d)) process = pid_of(d, front);
    }
    return focus_.focused(process, reading);
}

Result<bool> X11Desktop::focused_element_is_password() {
    auto answer = focused_element_password_answer();
    if (!answer) return fail(answer.error());
    if (*answer == PasswordAnswer::NotSaid) return fail("the focused field did not say in time whether it takes a password");
    return *answer == PasswordAnswer::Password;
}

Result<PasswordAnswer> X11Desktop::focused_element_password_answer() {
    auto element = focused_in_front(AccessibleFocus::Reading::Role);
    if (!element) return fail(element.error());
    if (!element->password) {
        // A busy application (stopped, or swapping) says nothing in time; its field may be a
        // password box, and keys typed now would reach it when it runs again.
        log_line("desktop", "the focused field did not say in time whether it takes a password");
        return PasswordAnswer::NotSaid;
    }
    return *element->password ? PasswordAnswer::Password : PasswordAnswer::Plain;
}

Result<Edges> X11Desktop::focused_element_rect() {
    auto element = focused_in_front(AccessibleFocus::Reading::Everything);
    if (!element) return fail(element.error());
    if (!element->extents) return fail("the focused element has no extents");
    auto edges = edges_of(*element->extents);
    if (!edges) return fail("the focused element's extents reach past the screen's coordinates");
    return *edges;
}

std::optional<GuiCaret> X11Desktop::gui_thread_caret(ThreadId thread) {
    auto element = focus_.focused(thread);
    if (!element) return std::nullopt;
    if (!element->caret) return GuiCaret{};
    std::lock_guard guard(x_lock_);
    Display* d = dpy(display_);
    // The caret belongs to the front window of its process; its rectangle in that window's terms.
    const ::Window front = active_window(d);
    if (!front || pid_of(d, front) != thread) return std::nullopt;
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(d, front, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    auto edges = edges_within(*element->caret, Point{x, y});
    if (!edges) return std::nullopt;
    return GuiCaret{front, *edges};
}

std::optional<Point> X11Desktop::client_to_screen(WindowHandle window, Point client) {
    std::lock_guard guard(x_lock_);
    Display* d = dpy(display_);
    int x = 0, y = 0;
    ::Window child = 0;
    if (!exists(d, window) || !XTranslateCoordinates(d, window, DefaultRootWindow(d), client.x, client.y, &x, &y, &child))
        return std::nullopt;
    return Point{x, y};
}

std::optional<Size> X11Desktop::client_size(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    XWindowAttributes attrs;
    if (!window || !XGetWindowAttributes(dpy(display_), window, &attrs)) return std::nullopt;
    return Size{static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)};
}

std::optional<bool> X11Desktop::window_cloaked(WindowHandle window) {
    std::lock_guard guard(x_lock_);
    Display* d = dpy(display_);
    if (!exists(d, window)) return std::nullopt;
    // A window on another virtual desktop is kept out of sight as a cloaked one is.
    auto on = long_property(d, window, "_NET_WM_DESKTOP", XA_CARDINAL);
    auto current = long_property(d, DefaultRootWindow(d), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    return on_another_desktop(on, current);
}

std::optional<std::u16string> X11Desktop::process_image_path(ProcessId process, std::size_t max_units) {
    if (process == 0) return std::nullopt;
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/exe", error);
    if (error) return std::nullopt;
    std::u16string units = utf8_to_utf16(path.string());
    // A path that does not fit the buffer fails, as the query does.
    if (units.size() >= max_units) return std::nullopt;
    return units;
}

// --- the watch ------------------------------------------------------------------------------

namespace {

// The events the watch takes from a window: the root's properties always (they say which window is
// in front), and the front window's own state and place while it is in front. One connection has
// one mask per window, so the root in front keeps its own mask beside the front window's, and keeps
// it once another window is in front.
long watch_mask(Display* d, ::Window window, bool in_front) {
    const long front = in_front ? StructureNotifyMask | PropertyChangeMask : NoEventMask;
    return window == DefaultRootWindow(d) ? front | PropertyChangeMask : front;
}

}  // namespace

X11Desktop::Watch X11Desktop::begin_watch(void* display) {
    Display* d = dpy(display);
    // The root's properties say which window is in front, the front window's own its state and
    // place; from now on their changes are kept for the message loop.
    XSelectInput(d, DefaultRootWindow(d), watch_mask(d, DefaultRootWindow(d), false));
    const ::Window front = active_window(d);
    if (front) XSelectInput(d, front, watch_mask(d, front, true));
    XSync(d, False);
    return Watch{display, front};
}

Result<WinEventHook> X11Desktop::set_win_event_hook(std::uint32_t min, std::uint32_t max, ProcessId process,
                                                    std::function<void(const WinEvent&)> callback) {
    if (min > max || !callback) return fail("no events to watch");
    std::lock_guard guard(hooks_lock_);
    if (!watches_.contains(std::this_thread::get_id())) {
        auto opened = open_connection();
        if (!opened) return fail("the window watch cannot reach the display: " + opened.error());
        watches_[std::this_thread::get_id()] = begin_watch(*opened);
    }
    const WinEventHook id = next_hook_++;
    hooks_[id] = Hook{std::this_thread::get_id(), min, max, process, std::move(callback)};
    return id;
}

void X11Desktop::unhook_win_event(WinEventHook hook) {
    std::lock_guard guard(hooks_lock_);
    hooks_.erase(hook);
}

std::vector<std::pair<WinEventHook, X11Desktop::Hook>> X11Desktop::hooks_for(std::thread::id thread, std::uint32_t event,
                                                                            ProcessId process) {
    std::vector<std::pair<WinEventHook, Hook>> out;
    std::lock_guard guard(hooks_lock_);
    for (const auto& [id, hook] : hooks_)
        if (hook.thread == thread && hook.min <= event && event <= hook.max && (hook.process == 0 || hook.process == process))
            out.emplace_back(id, hook);
    return out;
}

void X11Desktop::run_message_loop(std::stop_token stop) {
    // The thread's own connection (opened by its first hook): its events are read nowhere else.
    std::optional<Watch> watch;
    {
        std::lock_guard guard(hooks_lock_);
        if (auto it = watches_.find(std::this_thread::get_id()); it != watches_.end()) {
            watch = it->second;
            watches_.erase(it);
        }
    }
    if (!watch) {
        auto opened = open_connection();
        if (!opened) return;
        watch = begin_watch(*opened);
    }
    Display* d = dpy(watch->display);
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::stop_callback on_stop(stop, [wake] {
        const std::uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    });
    const ::Window root = DefaultRootWindow(d);
    const Atom active_atom = atom(d, "_NET_ACTIVE_WINDOW");
    const Atom state_atom = atom(d, "_NET_WM_STATE");
    const Atom wm_state_atom = atom(d, "WM_STATE");
    ::Window front = watch->front;
    bool front_hidden = front && hidden(d, front);
    const auto me = std::this_thread::get_id();
    auto emit = [&](std::uint32_t event, ::Window window) {
        // Called with no lock held: a callback may hook and unhook.
        for (auto& [id, hook] : hooks_for(me, event, pid_of(d, window))) {
            {
                std::lock_guard guard(hooks_lock_);
                if (!hooks_.contains(id)) continue;
            }
            hook.callback(WinEvent{event, window, 0, 0});
        }
    };
    while (!stop.stop_requested()) {
        if (!XPending(d)) {
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
        }
        // One pass over what has arrived: a burst of moves while a window is dragged becomes one.
        bool front_changed = false, state_changed = false, moved = false;
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == PropertyNotify) {
                if (event.xproperty.window == root && event.xproperty.atom == active_atom) front_changed = true;
                if (event.xproperty.window == front &&
                    (event.xproperty.atom == state_atom || event.xproperty.atom == wm_state_atom))
                    state_changed = true;
            } else if (event.type == ConfigureNotify && event.xconfigure.window == front) {
                moved = true;
            }
        }
        if (front_changed) {
            const ::Window now = active_window(d);
            if (now != front) {
                if (front) XSelectInput(d, front, watch_mask(d, front, false));
                front = now;
                if (front) XSelectInput(d, front, watch_mask(d, front, true));
                // Sent before anyone hears of the new window, so its next move is not missed.
                XFlush(d);
                front_hidden = front && hidden(d, front);
                emit(kEventSystemForeground, front);
                continue;
            }
        }
        if (state_changed && front) {
            const bool now_hidden = hidden(d, front);
            if (now_hidden != front_hidden) {
                front_hidden = now_hidden;
                emit(now_hidden ? kEventSystemMinimizeStart : kEventSystemMinimizeEnd, front);
            } else {
                moved = true;  // full screen, maximised: the window's place changed
            }
        }
        if (moved && front) emit(kEventObjectLocationChange, front);
    }
    close(wake);
    close_connection(d);
}

}  // namespace vexo::platform::linux_desktop
