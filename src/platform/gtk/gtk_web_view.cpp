// A window's web view: its page, how the page loads and comes back, and the page's calls and
// events through the bridge.
#include <algorithm>
#include <atomic>
#include <utility>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/gtk/gtk_internal.hpp"

namespace vexo::platform::gtk {

namespace {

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
    // page keeps its page from ever loading). A page that draws while hidden is painted on the
    // processor even when see-through: a composited view loses what it drew as it moves into its
    // window, which then shows empty until the web engine draws again. A page asked to run apart
    // is made beside none: the web engine starts a process for it, which ends with its view.
    const bool drawn_hidden = spec_.drawn_while_hidden && !spec_.visible;
    WebKitSettings* settings = app_.page_settings(see_through() && !drawn_hidden);
    WebKitWebView* related = spec_.own_web_process ? nullptr : app_.page_view_beside(*this);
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
    if (drawn_hidden && !gtk_widget_get_visible(window_)) {
        // A page in an unmapped window is hidden to the web engine, which then neither lays it out
        // nor draws it: mapped for the first time, the window would show empty until the engine
        // has drawn (long on a busy machine). The view waits in a window off the screen, of the
        // same size and kind, where it draws, and moves into its own window when that is shown.
        holder_ = gtk_offscreen_window_new();
        if (see_through()) gtk_widget_set_visual(holder_, gtk_widget_get_visual(window_));
        g_signal_connect(holder_, "damage-event", G_CALLBACK(on_holder_drawn), this);
        gtk_widget_set_size_request(GTK_WIDGET(view_), fixed_size_.first, fixed_size_.second);
        gtk_container_add(GTK_CONTAINER(holder_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        gtk_widget_show(holder_);
    } else {
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
    }
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "notify::estimated-load-progress", G_CALLBACK(on_load_progress), this);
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
    put_off_show([this] {
        if (spec_.focusable && spec_.focused) gtk_window_present(GTK_WINDOW(window_));
        else gtk_widget_show(window_);
    });
}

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

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->load_heard_ = true;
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
    // A view that waits off the screen comes into its window once it has drawn there.
    if (event == WEBKIT_LOAD_FINISHED && !self->holder_) self->show_now();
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
// other pages load: a load not heard of (no event, no progress) for a patience that doubles with
// each try is asked for again, and a third lost load ends the web process, which loads every page
// anew. A load that is only slow is left to finish: asked for again, it would load the page twice,
// and a window shown between the two loads would lose what its first page was told.
void WebWindow::load_page() {
    if (!view_) return;
    const std::string url = page_url(spec_.page);
    webkit_web_view_load_uri(view_, url.c_str());
    watch_load();
    ++load_tries_;
}

void WebWindow::watch_load() {
    if (load_watch_) g_source_remove(load_watch_);
    const auto patience = app_.page_load_patience * (1 << std::min(load_tries_, 3));
    load_watch_ = g_timeout_add(static_cast<guint>(patience.count()), &WebWindow::on_load_overdue, this);
    load_heard_ = false;
}

gboolean WebWindow::on_load_overdue(gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    self->load_watch_ = 0;
    if (!self->view_) return G_SOURCE_REMOVE;
    // A window that was asked to show waits no longer: the person sees that something is there.
    if (self->show_when_loaded_) {
        self->loaded_once_ = true;
        self->show_now();
    }
    if (self->load_heard_) {
        log_line("shell", "the page of `" + self->spec_.label + "` is still loading: waited for");
        self->watch_load();
        return G_SOURCE_REMOVE;
    }
    if (self->load_tries_ >= 3) {
        log_line("shell", "the page of `" + self->spec_.label + "` had not loaded after " +
                              std::to_string(self->load_tries_) + " tries: its web process is ended");
        self->load_tries_ = 0;
        webkit_web_view_terminate_web_process(self->view_);
        return G_SOURCE_REMOVE;
    }
    log_line("shell", "the page of `" + self->spec_.label + "` had not loaded: asked for again");
    self->load_page();
    return G_SOURCE_REMOVE;
}

void WebWindow::on_load_progress(GObject*, GParamSpec*, gpointer data) {
    static_cast<WebWindow*>(data)->load_heard_ = true;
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

}  // namespace vexo::platform::gtk
