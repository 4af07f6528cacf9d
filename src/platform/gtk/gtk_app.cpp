#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/json.hpp"
#include "base/library_lines.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "platform/gtk/gtk_internal.hpp"
#include "platform/x11_properties.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "platform/shortcut_text.hpp"

namespace vexo::platform::gtk {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// What GLib, GDK and GTK say goes into the log as "[gtk]" lines, a line that comes again counted
// (an outside program can make GDK warn once per atom it lists); what GLib would not print (debug
// lines nobody asked for) stays out.
GLogWriterOutput write_library_line(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    const char* domain = nullptr;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        const auto* value = static_cast<const char*>(fields[i].value);
        if (!value) continue;
        const std::string_view text = fields[i].length < 0 ? std::string_view(value)
                                                            : std::string_view(value, static_cast<std::size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN") domain = value;
        if (key == "MESSAGE") message = text;
    }
    if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
    const char* kind = (level & G_LOG_LEVEL_ERROR)      ? "ERROR"
                       : (level & G_LOG_LEVEL_CRITICAL) ? "CRITICAL"
                       : (level & G_LOG_LEVEL_WARNING)  ? "WARNING"
                       : (level & G_LOG_LEVEL_MESSAGE)  ? "Message"
                       : (level & G_LOG_LEVEL_INFO)     ? "INFO"
                                                        : "DEBUG";
    static LibraryLines lines;
    const std::string line = std::string(domain ? domain : "GLib") + "-" + kind + ": " + std::string(message);
    if (auto out = lines.pass(line)) log_line("gtk", log_peer(*out));
    return G_LOG_WRITER_HANDLED;
}

// GDK keeps a record of some windows of other programs it has met (the tray host's socket that
// holds the icon, the compositor's window) and may never hear that one is gone: a tray host takes
// the socket of an icon that went away only when it gets round to it. GTK asks about such a window
// unguarded now and then (a tooltip query asks where the window under the pointer is), and an X
// error there would end the program in GDK's own handler. That a window of another program has gone
// is an ordinary answer: the error is logged and dropped. Every other error goes on to the handler
// that was there before (GDK's, which reports its display's errors and ends the program on them).
Display* g_toolkit_display = nullptr;
XErrorHandler g_toolkit_before = nullptr;

int on_toolkit_x_error(Display* display, XErrorEvent* error) {
    // GDK's display is used on the main thread only, and so its errors arrive there.
    if (display == g_toolkit_display && (error->error_code == BadWindow || error->error_code == BadDrawable)) {
        GdkWindow* known = gdk_x11_window_lookup_for_display(gdk_x11_lookup_xdisplay(display), error->resourceid);
        if (known && gdk_window_get_window_type(known) == GDK_WINDOW_FOREIGN) {
            char id[32];
            std::snprintf(id, sizeof id, "0x%lx", error->resourceid);
            log_line("gtk", std::string("another program's window ") + id + " was gone when GTK asked about it (request " +
                                std::to_string(error->request_code) + ")");
            return 0;
        }
    }
    return g_toolkit_before ? g_toolkit_before(display, error) : 0;
}

// GTK is set up once per process, on the thread that builds the first application.
Result<void> init_gtk_once() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        g_log_set_writer_func(write_library_line, nullptr, nullptr);
        // No accessibility bus to look for on a bare desktop session.
        setenv("NO_AT_BRIDGE", "1", 0);
        // The pages are a few small documents: the web engine paints their layers on the processor
        // and only composites them with GL. Painted through GL as well, they cost the web process
        // about 60 MiB more at rest on a software renderer, and each page's first frame is slower.
        // Set before the first web process starts, which inherits it; a person's own setting stands.
        setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
        // The pages' script heaps are a few megabytes: one thread marks them as fast as a helper
        // per core would, and a collection (after every dictation) no longer wakes eight threads
        // dozens of times each, nor the web process's main thread as often as it hands work out.
        setenv("JSC_numberOfGCMarkers", "1", 0);
        ready = gtk_init_check(nullptr, nullptr) != FALSE;
        if (GdkDisplay* gdk = ready ? gdk_display_get_default() : nullptr; gdk && GDK_IS_X11_DISPLAY(gdk)) {
            // In front of GDK's handler (and of the desktop facilities' when they came first); GDK's
            // error traps put whatever is in front back when they end.
            g_toolkit_display = GDK_DISPLAY_XDISPLAY(gdk);
            g_toolkit_before = XSetErrorHandler(on_toolkit_x_error);
        }
    });
    if (!ready) return fail("the display " + env_text("DISPLAY").value_or("(none)") + " could not be opened");
    return {};
}

Rect intersect(const Rect& a, const Rect& b) {
    const std::int32_t x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
    const std::int32_t x2 = std::min(a.x + a.width, b.x + b.width), y2 = std::min(a.y + a.height, b.y + b.height);
    if (x2 <= x1 || y2 <= y1) return a;  // a work area elsewhere says nothing about this monitor
    return {x1, y1, x2 - x1, y2 - y1};
}

// The desktop's work area (_NET_WORKAREA of the current desktop), physical pixels. The window
// manager's properties are another program's: read as outside input.
std::optional<Rect> desktop_work_area(Display* display, ::Window root) {
    auto cardinals = [&](const char* name) -> std::vector<unsigned long> {
        Atom atom = XInternAtom(display, name, True);
        if (atom == None) return {};
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, root, atom, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) != Success ||
            !data)
            return {};
        std::vector<unsigned long> out;
        if (type == XA_CARDINAL && format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
        return out;
    };
    return linux_desktop::work_area_of_property(cardinals("_NET_WORKAREA"), cardinals("_NET_CURRENT_DESKTOP"));
}

// Whether an EWMH window manager runs (_NET_SUPPORTING_WM_CHECK names its check window).
bool window_manager_runs(Display* display, ::Window root) {
    Atom atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (atom == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
        return false;
    const bool named = format == 32 && count == 1 && *reinterpret_cast<long*>(data) != 0;
    XFree(data);
    return named;
}

// The person's language as a BCP 47 tag for the pages ("de_DE.UTF-8" -> "de-DE"). The C and POSIX
// locales name no language, and the pages' Intl calls refuse them: English stands in.
std::string page_language() {
    std::optional<std::string> locale = env_text("LC_ALL");
    if (!locale) locale = env_text("LC_MESSAGES");
    if (!locale) locale = env_text("LANG");
    std::string tag = locale.value_or("C");
    tag = tag.substr(0, tag.find_first_of(".@"));
    std::replace(tag.begin(), tag.end(), '_', '-');
    const bool usable = tag.size() >= 2 && std::isalpha(static_cast<unsigned char>(tag[0])) &&
                        std::all_of(tag.begin(), tag.end(), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
                        });
    if (!usable || tag == "C" || tag == "POSIX") return "en-US";
    return tag;
}

}  // namespace

bool display_present() { return env_text("DISPLAY").has_value(); }

std::vector<Monitor> read_monitors() {
    std::vector<Monitor> out;
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk) return out;
    int scale = 1;
    if (GdkMonitor* first = gdk_display_get_monitor(gdk, 0)) scale = gdk_monitor_get_scale_factor(first);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk);
    ::Window root = DefaultRootWindow(display);
    auto work = desktop_work_area(display, root);
    const bool enforced = window_manager_runs(display, root);
    int count = 0;
    // RandR's monitors include the ones a layout defines without an output of their own.
    if (XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count)) {
        for (int i = 0; i < count; ++i) {
            Monitor m;
            char* name = XGetAtomName(display, monitors[i].name);
            m.name = name ? name : "";
            if (name) XFree(name);
            m.bounds = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
            m.work_area = work ? intersect(m.bounds, *work) : m.bounds;
            m.scale = scale;
            m.primary = monitors[i].primary != 0;
            m.work_area_enforced = enforced;
            out.push_back(std::move(m));
        }
        XRRFreeMonitors(monitors);
    }
    if (out.empty()) {
        for (int i = 0; i < gdk_display_get_n_monitors(gdk); ++i) {
            GdkMonitor* gm = gdk_display_get_monitor(gdk, i);
            GdkRectangle g, w;
            gdk_monitor_get_geometry(gm, &g);
            gdk_monitor_get_workarea(gm, &w);
            const int s = gdk_monitor_get_scale_factor(gm);
            Monitor m;
            m.name = gdk_monitor_get_model(gm) ? gdk_monitor_get_model(gm) : "";
            m.bounds = {g.x * s, g.y * s, g.width * s, g.height * s};
            m.work_area = {w.x * s, w.y * s, w.width * s, w.height * s};
            m.scale = s;
            m.primary = gdk_monitor_is_primary(gm) != FALSE;
            m.work_area_enforced = enforced;
            out.push_back(std::move(m));
        }
    }
    if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; }))
        out.front().primary = true;
    return out;
}

// ------------------------------------------------------------------------------------------------
// The application

GtkShellApp::GtkShellApp(AppPorts ports) : ports_(std::move(ports)) {}

GtkShellApp::~GtkShellApp() {
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
    std::shared_ptr<GtkTray> tray;
    {
        std::lock_guard g(lock_);
        windows.swap(windows_);
        tray.swap(tray_);
    }
    windows.clear();
    tray.reset();
    release_shortcuts();
    {
        // The main loop outlives this application: nothing of ours may run from it any more.
        std::lock_guard g(lock_);
        if (drain_source_) g_source_remove(drain_source_);
        drain_source_ = 0;
        tasks_.clear();
    }
    if (context_) g_object_unref(context_);
    if (page_settings_) g_object_unref(page_settings_);
    if (see_through_settings_) g_object_unref(see_through_settings_);
}

WebKitWebContext* GtkShellApp::web_context() {
    if (context_) return context_;
    // The pages are a few small documents of our own: each web process (and the network process)
    // gives back its caches and collects its garbage once it holds more than a small page needs,
    // and none is ever killed for its size. The network process's settings are process-wide and
    // taken only before the first data manager exists.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMiB);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    // How often each process reads its own memory map against those thresholds. The web process
    // at rest holds a little more than half the limit, so each look ends in a hard release (a
    // full collection, its compiled scripts thrown away) that gives nothing back: with the map's
    // read, tens of milliseconds and a burst of wake-ups, which every 30 s (the engine's default)
    // was much of the program's share at rest. What a dictation leaves is let go of at the next look.
    webkit_memory_pressure_settings_set_poll_interval(pressure, kPageMemoryPollSeconds);
    static std::once_flag network_once;
    std::call_once(network_once, [&] { webkit_website_data_manager_set_memory_pressure_settings(pressure); });
    // A context of its own per application: the page scheme is registered on it once.
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // Nothing is browsed: no page or resource is worth keeping in memory once it is not shown.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), &GtkShellApp::serve_page, this,
                                           nullptr);
    const std::string language = page_language();
    const gchar* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    return context_;
}

namespace {

// A page's settings: no developer tools, no clipboard reads, drawn as `acceleration` says.
WebKitSettings* new_page_settings(WebKitHardwareAccelerationPolicy acceleration) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, acceleration);
    return settings;
}

}  // namespace

WebKitSettings* GtkShellApp::page_settings(bool see_through) {
    if (!page_settings_) {
        // The pages are small and drawn on the processor: no GL context to fail under a virtual display.
        page_settings_ = new_page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // But a see-through page drawn on the processor lays each frame over the last one (what moved
        // leaves its old places drawn): those pages are composited, which replaces every frame whole.
        see_through_settings_ = new_page_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    }
    return see_through ? see_through_settings_ : page_settings_;
}

WebKitWebView* GtkShellApp::page_view_beside(const WebWindow& window) {
    std::lock_guard g(lock_);
    for (const auto& [label, w] : windows_)
        if (w.get() != &window && w->view() && w->shares_web_process()) return w->view();
    return nullptr;
}

void GtkShellApp::serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShellApp*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    const std::string ours = std::string(kPageScheme) + "://" + std::string(kPageHost) + "/";
    std::optional<ServedAsset> asset;
    if (uri.starts_with(ours) && self->ports_.config.asset) asset = self->ports_.config.asset(path);
    if (!asset) {
        log_line("shell", "no page asset for " + log_peer(uri));
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page asset at %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!asset->content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy.c_str());
    // With headers of its own the answer's type travels among them too.
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkShellApp::page_call(WebWindow& window, std::string_view message, std::function<void(Result<Json>)> reply) {
    if (message.size() > kMaxCallBytes) {
        reply(fail("the call is larger than " + std::to_string(kMaxCallBytes) + " bytes"));
        return;
    }
    auto parsed = parse_json(message);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
        reply(fail("the call is not a command: " + (parsed ? std::string("no command name") : parsed.error())));
        return;
    }
    CommandCall call;
    call.name = (*parsed)["cmd"].get<std::string>();
    call.args = parsed->contains("args") ? std::move((*parsed)["args"]) : Json::object();
    call.window_label = window.label();
    call.ours = window.page_is_ours();
    if (const auto& refuse = ports_.config.refuse_call) {
        if (auto refusal = refuse(call)) {
            // The pages drop a refused call's error: this line is all that is left of it.
            log_line("shell", log_peer(call.name) + " from `" + call.window_label + "` refused: " + *refusal);
            reply(fail(*refusal));
            return;
        }
    } else if (!call.ours) {
        // Without the program's own check a page from elsewhere still reaches nothing.
        reply(fail("Command " + call.name + " not allowed by ACL"));
        return;
    }
    if (call.name.starts_with("plugin:")) {
        if (call.name == "plugin:event|listen") return reply(window.listen(call.args));
        if (call.name == "plugin:event|unlisten") return reply(window.unlisten(call.args));
        if (call.name.starts_with("plugin:window|")) {
            if (call.args.is_object() && call.args.contains("label") && call.args["label"] != window.label()) {
                reply(fail("a page acts on its own window only"));
                return;
            }
            return reply(window.window_command(std::string_view(call.name).substr(14)));
        }
        reply(fail("Command " + call.name + " not found"));
        return;
    }
    if (!ports_.commands) {
        reply(fail("Command " + call.name + " not found"));
        return;
    }
    ports_.commands(*this, std::move(call), std::move(reply));
}

void GtkShellApp::forget(const std::string& label, const WebWindow* which) {
    std::shared_ptr<WebWindow> gone;
    {
        std::lock_guard g(lock_);
        auto it = windows_.find(label);
        if (it == windows_.end() || it->second.get() != which) return;
        gone = std::move(it->second);
        windows_.erase(it);
    }
    // Released after the signal handler that called us has returned.
    post([gone] {});
}

int GtkShellApp::run() {
    main_thread_ = std::this_thread::get_id();
    for (;;) {
        {
            std::lock_guard g(lock_);
            if (exit_code_) break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    // Closures posted before the exit request still run.
    while (run_one_task()) {
    }
    std::lock_guard g(lock_);
    return *exit_code_;
}

void GtkShellApp::request_exit(int code) {
    {
        std::lock_guard g(lock_);
        if (!exit_code_) exit_code_ = code;
    }
    g_main_context_wakeup(nullptr);
}

bool GtkShellApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void GtkShellApp::post(std::function<void()> task) {
    std::lock_guard g(lock_);
    tasks_.push_back(std::move(task));
    // One idle source drains the whole queue, so closures run in the order they were posted.
    if (!drain_source_) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShellApp::drain_tasks, this, nullptr);
}

bool GtkShellApp::run_one_task() {
    std::function<void()> task;
    {
        std::lock_guard g(lock_);
        if (tasks_.empty()) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
    return true;
}

gboolean GtkShellApp::drain_tasks(gpointer data) {
    auto* self = static_cast<GtkShellApp*>(data);
    for (;;) {
        {
            std::lock_guard g(self->lock_);
            if (self->tasks_.empty()) {
                self->drain_source_ = 0;
                return G_SOURCE_REMOVE;
            }
        }
        self->run_one_task();
    }
}

KnownFolders known_folders() {
    if (auto* system = platform().system) return system->known_folders();
    return xdg_known_folders([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

Result<std::filesystem::path> GtkShellApp::app_data_dir() const {
    // The Linux counterpart of %APPDATA%: the roaming known folder (the config home).
    if (auto folder = roaming_program_folder(known_folders(), ports_.config.identifier)) return *folder;
    return fail("the app data folder is unknown");
}

Result<std::shared_ptr<Window>> GtkShellApp::create_window(WindowSpec spec) {
    return run_on_main([this, spec = std::move(spec)]() mutable -> Result<std::shared_ptr<Window>> {
        if (spec.label.empty()) return fail("a window needs a label");
        {
            std::lock_guard g(lock_);
            if (windows_.contains(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
        }
        auto window = std::make_shared<WebWindow>(*this, std::move(spec));
        {
            std::lock_guard g(lock_);
            windows_.insert_or_assign(window->label(), window);
        }
        window->start();
        return std::shared_ptr<Window>(window);
    });
}

std::shared_ptr<Window> GtkShellApp::window(std::string_view label) {
    std::lock_guard g(lock_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    return it->second;
}

std::vector<std::string> GtkShellApp::window_labels() {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (auto& [label, w] : windows_) out.push_back(label);
    return out;
}

Result<void> GtkShellApp::emit_all(std::string event, Json payload) {
    std::vector<std::shared_ptr<WebWindow>> all;
    {
        std::lock_guard g(lock_);
        for (auto& [label, w] : windows_) all.push_back(w);
    }
    for (auto& w : all) (void)w->emit(event, payload);
    return {};
}

std::vector<Monitor> GtkShellApp::monitors() {
    return run_on_main([] { return read_monitors(); });
}

std::optional<Monitor> GtkShellApp::monitor_at(Point physical) {
    for (auto& m : monitors())
        if (m.bounds.contains(physical)) return m;
    return std::nullopt;
}

std::optional<Monitor> GtkShellApp::primary_monitor() {
    for (auto& m : monitors())
        if (m.primary) return m;
    return std::nullopt;
}

Result<std::shared_ptr<Tray>> GtkShellApp::create_tray(TraySpec spec) {
    return run_on_main([this, spec = std::move(spec)]() mutable -> Result<std::shared_ptr<Tray>> {
        auto tray = std::make_shared<GtkTray>(*this, std::move(spec));
        std::lock_guard g(lock_);
        tray_ = tray;
        return std::shared_ptr<Tray>(tray);
    });
}

void GtkShellApp::on_open_url(std::function<void(AppHandle&, const std::string&)> listener) {
    std::lock_guard g(lock_);
    link_listeners_.push_back(std::move(listener));
}

void GtkShellApp::open_urls(const std::string& payload) {
    std::vector<std::function<void(AppHandle&, const std::string&)>> listeners;
    {
        std::lock_guard g(lock_);
        listeners = link_listeners_;
    }
    for (auto& l : listeners) l(*this, payload);
}

bool GtkShellApp::deliver_link_args(const std::vector<std::string>& args) {
    if (args.size() != 2) return false;
    auto url = parse_url(args[1]);
    if (!url) return false;
    bool registered = false;
    {
        std::lock_guard g(lock_);
        for (const auto& s : schemes_) registered = registered || lower(s) == url->scheme;
    }
    for (const auto& s : ports_.config.deep_link_schemes) registered = registered || lower(s) == url->scheme;
    if (!registered) return false;
    open_urls(json_compact(Json::array({args[1]})));
    return true;
}

void GtkShellApp::second_launch(LaunchHandOver launch) {
    if (!ports_.on_second_launch) return;
    post([self = shared_from_this(), launch = std::move(launch)] {
        self->ports_.on_second_launch(*self, launch.args, launch.cwd);
    });
}

Result<Shortcut> GtkShellApp::parse_shortcut(std::string_view text) { return parse_shortcut_text(text); }

std::filesystem::path GtkShellApp::executable() const {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // After an update replaced the file, the kernel names the old one as deleted: the path is
    // the new program's.
    constexpr std::string_view replaced = " (deleted)";
    if (!ec && self.string().ends_with(replaced)) {
        auto text = self.string();
        return text.substr(0, text.size() - replaced.size());
    }
    if (!ec) return self;
    return ports_.args.empty() ? std::filesystem::path() : std::filesystem::path(ports_.args.front());
}

// ------------------------------------------------------------------------------------------------
// Builder and shell

class GtkBuilder final : public AppBuilder {
public:
    explicit GtkBuilder(std::vector<std::string> args) { ports_.args = std::move(args); }

    void single_instance(std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second) override {
        ports_.single_instance = true;
        ports_.on_second_launch = std::move(on_second);
    }
    void command_handler(CommandHandler handler) override { ports_.commands = std::move(handler); }
    void deep_links() override {}
    void updater(UpdaterSettings) override {}
    void notifications() override {}
    void global_shortcuts() override {}
    void autostart(std::vector<std::string> launch_args) override { ports_.autostart_args = std::move(launch_args); }
    void setup(std::function<void(AppHandle&)> step) override { setup_ = std::move(step); }

    Result<std::shared_ptr<AppHandle>> build(ShellConfig config) override {
        if (auto ready = init_gtk_once(); !ready) return fail(ready.error());
        ports_.config = std::move(config);
        const bool single = ports_.single_instance;
        const std::string identifier = ports_.config.identifier;
        const std::vector<std::string> args = ports_.args;
        auto app = std::make_shared<GtkShellApp>(std::move(ports_));
        app->set_main_thread(std::this_thread::get_id());
        if (single) {
            LaunchHandOver self{args, std::filesystem::current_path().string()};
            SingleInstanceOptions options{identifier, std::nullopt};
            options.runtime_root = known_folders().runtime;
            std::weak_ptr<GtkShellApp> weak = app;
            auto claim = claim_single_instance(options, self, [weak](LaunchHandOver launch) {
                if (auto a = weak.lock()) a->second_launch(std::move(launch));
            });
            if (!claim) return fail("the running copy could not be reached: " + claim.error());
            if (claim->handed_over()) {
                // The running copy has our arguments; this one ends as a second launch does.
                std::fflush(nullptr);
                std::_Exit(0);
            }
            app->keep_instance(std::move(claim->listener));
        }
        if (setup_) setup_(*app);
        return std::shared_ptr<AppHandle>(app);
    }

private:
    AppPorts ports_;
    std::function<void(AppHandle&)> setup_;
};

class GtkShell final : public Shell {
public:
    explicit GtkShell(std::vector<std::string> args) : args_(std::move(args)) {}
    std::unique_ptr<AppBuilder> builder() override { return std::make_unique<GtkBuilder>(args_); }

private:
    std::vector<std::string> args_;
};

std::unique_ptr<Shell> make_gtk_shell(std::vector<std::string> args) {
    return std::make_unique<GtkShell>(std::move(args));
}

}  // namespace vexo::platform::gtk
