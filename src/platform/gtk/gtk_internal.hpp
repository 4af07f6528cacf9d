#pragma once
// The GTK shell's own declarations: included only by the files of src/platform/gtk.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/known_folders.hpp"
#include "platform/single_instance_socket.hpp"

namespace vexo::platform::gtk {

// The scheme the embedded pages are served under, and its one host.
inline constexpr std::string_view kPageScheme = "vexo";
inline constexpr std::string_view kPageHost = "localhost";
// The memory a web process of ours may hold before it gives back what it can (a third of it) and
// collects its garbage hard (half of it).
inline constexpr unsigned kPageMemoryLimitMiB = 96;
// How often, in seconds, a web process compares its memory with those.
inline constexpr double kPageMemoryPollSeconds = 300;
// A page call larger than this is refused before it is parsed.
inline constexpr std::size_t kMaxCallBytes = 8 * 1024 * 1024;

// The script injected before every page's own scripts: the page side of the bridge.
extern const std::string_view kBridgeScript;

// The installed platform's known folders; before one is installed (the shell's own tests), the
// XDG folders of this process's environment, which is what the Linux platform answers.
KnownFolders known_folders();

class GtkShellApp;

// Physical pixels in logical ones at a window's scale.
int to_logical(double physical, double scale);
// A window, and its view when it has one, kept to one size (logical pixels).
void fix_size(GtkWindow* window, GtkWidget* view, int width, int height);

class WebWindow final : public Window {
public:
    // Main thread. The window is realised but not shown; its page's view is made by `start`.
    WebWindow(GtkShellApp& app, WindowSpec spec);
    ~WebWindow() override;

    // Main thread: makes the page's view and loads the page given at creation on the loop's next
    // turn; shows the window once it has loaded when it was asked visible.
    void start();
    // Main thread: the GTK window is gone (destroyed by the shell or by the person).
    bool gone() const { return window_ == nullptr; }
    void destroy_now();
    // Main thread: answers a listen/unlisten of the page's event bridge.
    Result<Json> listen(const Json& args);
    Result<Json> unlisten(const Json& args);
    // Main thread: the window commands the settings page calls on its own window.
    Result<Json> window_command(std::string_view name);
    // Main thread: where the current page came from: ours when served by our scheme.
    bool page_is_ours() const;
    std::string page_uri() const;
    // Main thread: the web view, null until `start` has made it and once the window is gone.
    WebKitWebView* view() const { return view_; }
    // Whether a page made beside this one may join its web process.
    bool shares_web_process() const { return !spec_.own_web_process; }

protected:
    // Every operation below runs on the main thread (the `Window` facade moves it there).
    bool on_main_thread_impl() const override;
    void post_impl(std::function<void()> task) override;
    bool closed_impl() const override { return gone(); }
    Result<void> show_impl() override;
    Result<void> hide_impl() override;
    Result<void> set_focus_impl() override;
    Result<void> unminimize_impl() override;
    Result<void> set_always_on_top_impl(bool on) override;
    Result<bool> is_visible_impl() override;
    Result<void> set_position_impl(Point outer) override;
    Result<void> set_size_impl(Size inner) override;
    Result<Point> inner_position_impl() override;
    Result<Size> inner_size_impl() override;
    Result<double> scale_factor_impl() override;
    Result<void> set_pointer_passes_impl(bool passes) override;
    Result<void> eval_impl(std::string script) override;
    Result<void> emit_impl(std::string event, Json payload) override;
    Result<void> close_impl() override;
    Result<WindowHandle> native_handle_impl() override;
    Result<bool> is_focused_impl() override;
    Result<void> set_region_impl(std::optional<Rect> region) override;
    Result<void> show_without_activating_impl() override;
    Result<void> show_in_background_impl() override;
    Result<void> hide_without_activating_impl() override { return hide_impl(); }
    bool reports_frames() const override { return true; }
    void on_frame_after_impl(FrameTime since, std::function<void(FrameTime)> shown) override;

private:
    // Main thread: the page's view, made once, and the page's first load.
    void attach_view();
    std::shared_ptr<WebWindow> self() { return std::static_pointer_cast<WebWindow>(shared_from_this()); }
    void run_script(const std::string& script);
    void apply_input_shape();
    void load_page();
    void watch_load();
    double scale() const;

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
    static void on_responsive_changed(GObject* view, GParamSpec* property, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_after_paint(GdkFrameClock* clock, gpointer self);
    static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_load_overdue(gpointer self);
    static void on_load_progress(GObject* view, GParamSpec* property, gpointer self);
    static gboolean on_holder_drawn(GtkWidget* holder, GdkEvent* event, gpointer self);
    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
    static void on_composited_changed(GdkScreen* screen, gpointer self);
    // Main thread: the window's shape (X shape extension): the kept region, cut further to what
    // the page draws while a see-through window has no compositor to blend it.
    void apply_shape();
    bool see_through() const { return spec_.background && spec_.background->a < 255; }
    bool cut_to_drawing() const;
    // Main thread: a show that waits for the page, and the window in front when it was asked for.
    void put_off_show(std::function<void()> show);
    // Main thread: since the show was asked for, the person has turned to another application's
    // window (not from one of ours, which gives the focus away as it goes).
    bool turned_elsewhere() const;
    // Main thread: a show that waited for the page, made now that it may be.
    void show_now();
    // Main thread: the page has loaded, and a view off the screen has drawn it there.
    bool ready_to_show() const;
    // Main thread: the window mapped, its view taken in, without being given the focus.
    void map_without_focus();
    void take_view_in();
    // Main thread: a see-through window's hide in two steps (off the monitors, then unmapped),
    // and its way back.
    void park_done();
    void come_home();
    static gboolean on_park_overdue(gpointer self);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
    static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer self);

    GtkShellApp& app_;
    const WindowSpec spec_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::pair<int, int> fixed_size_{0, 0};  // logical pixels; what a fixed-size window keeps to
    WebKitUserContentManager* content_ = nullptr;
    // The window off the screen where the page of a window made hidden draws until the window is
    // first shown (`drawn_while_hidden`); null otherwise.
    GtkWidget* holder_ = nullptr;
    bool drawn_hidden_ = false;  // the loaded page has drawn there
    // Main-thread state.
    bool ignore_cursor_ = false;
    std::optional<Rect> region_;
    // What the page of a see-through window drew last without a compositor (logical pixels):
    // the window is cut to it. None while the window is not cut to its drawing.
    cairo_region_t* drawn_ = nullptr;
    // The window was asked to show before its page had loaded: it shows when the page has (an
    // empty window is never shown), or when a load was given up.
    std::function<void()> show_when_loaded_;
    // The window in front of the desktop when that show was asked for; none when it was ours. And
    // the program's other window that had the focus then (only compared, never used): null for none.
    std::optional<unsigned long> asked_front_;
    GtkWidget* active_when_asked_ = nullptr;
    bool loaded_once_ = false;
    GdkScreen* screen_ = nullptr;
    // Where the window was last placed (logical pixels), and whether a see-through window is on its
    // way off the monitors to be unmapped (parking) or unmapped there (parked).
    std::optional<std::pair<int, int>> home_;
    bool parking_ = false;
    bool parked_ = false;
    bool move_home_on_map_ = false;
    guint park_watch_ = 0;
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> listeners_;  // id -> event, handler
    std::uint64_t next_listener_ = 1;
    // The page's load that has not finished yet, watched so that one lost on its way is asked for
    // again: the source of the watch, how many times the page was asked for since it last loaded,
    // and whether the load moved on (an event or progress) since the watch was set.
    guint load_watch_ = 0;
    int load_tries_ = 0;
    bool load_heard_ = false;
    // The frames the window put on the screen lately, oldest first, and who waits for the next.
    GdkFrameClock* frame_clock_ = nullptr;
    std::deque<FrameTime> frames_;
    std::vector<std::pair<FrameTime, std::function<void(FrameTime)>>> frame_waiters_;
};

class GtkTray final : public Tray {
public:
    GtkTray(GtkShellApp& app, TraySpec spec);
    ~GtkTray() override;
    Result<void> set_icon(RgbaImage icon) override;
    Result<void> set_tooltip(std::string text) override;
    Result<void> set_menu(std::optional<std::vector<TrayMenuItem>> menu) override;
    // Where the tray host shows the icon (physical pixels); none until it is embedded.
    std::optional<Rect> placed();

private:
    void build_menu();
    Rect icon_rect() const;
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    static void on_menu_item(GtkMenuItem* item, gpointer self);

    GtkShellApp& app_;
    TraySpec spec_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

// A global shortcut's passive grab on the root window.
struct KeyGrab {
    Shortcut shortcut;
    unsigned keycode = 0;
    unsigned mask = 0;  // the X modifier mask
    ShortcutHandler handler;
    bool down = false;
};

struct AppPorts {
    ShellConfig config;
    std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second_launch;
    CommandHandler commands;
    std::vector<std::string> autostart_args;
    std::vector<std::string> args;
    bool single_instance = false;
};

class GtkShellApp final : public AppHandle, public std::enable_shared_from_this<GtkShellApp> {
public:
    explicit GtkShellApp(AppPorts ports);
    ~GtkShellApp() override;
    // Main thread, made with the first page's view: the web context with the page scheme, and the
    // settings of opaque and of see-through pages.
    WebKitWebContext* web_context();
    WebKitSettings* page_settings(bool see_through);
    // Main thread: another window's view, whose web process a new page shares (none of a page run apart);
    // null when none.
    WebKitWebView* page_view_beside(const WebWindow& window);
    // How long a page's load may go without a sign of life before it is asked for again (doubled
    // with each try); shortened by tests. Main thread.
    std::chrono::milliseconds page_load_patience{10000};
    void keep_instance(std::unique_ptr<InstanceListener> listener) { instance_ = std::move(listener); }

    // Main thread: a page's call through the bridge of `window`.
    void page_call(WebWindow& window, std::string_view message, std::function<void(Result<Json>)> reply);
    // Main thread: a window was destroyed.
    void forget(const std::string& label, const WebWindow* which);

    int run() override;
    void request_exit(int code) override;
    bool on_main_thread() const override;
    void post(std::function<void()> task) override;
    const ShellConfig& config() const override { return ports_.config; }
    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::shared_ptr<Window>> create_window(WindowSpec spec) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    Result<void> emit_all(std::string event, Json payload) override;
    std::vector<Monitor> monitors() override;
    std::optional<Monitor> monitor_at(Point physical) override;
    std::optional<Monitor> primary_monitor() override;
    Result<std::shared_ptr<Tray>> create_tray(TraySpec spec) override;
    Result<void> register_scheme(std::string scheme) override;
    void on_open_url(std::function<void(AppHandle&, const std::string&)> listener) override;
    bool deliver_link_args(const std::vector<std::string>& args) override;
    bool notify(std::string title, std::string body) override;
    Result<void> show_toast(Toast toast) override;
    Result<void> autostart_enable() override;
    Result<void> autostart_disable() override;
    Result<bool> autostart_enabled() override;
    Result<Shortcut> parse_shortcut(std::string_view text) override;
    Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
    Result<void> unregister_shortcut(const Shortcut& shortcut) override;
    Result<void> unregister_all_shortcuts() override;
    Result<void> install_update(const std::filesystem::path& installer, std::vector<std::string> args) override;
    Result<void> install_package(const std::filesystem::path& package);
    void restart() override;

    void set_main_thread(std::thread::id id) { main_thread_ = id; }
    void second_launch(LaunchHandOver launch);

private:
    static gboolean drain_tasks(gpointer self);
    // Main thread: the root window's key events, for the global shortcuts.
    static GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent* event, gpointer self);
    void release_shortcuts();
    // Runs the queued closures; false when the queue was empty.
    bool run_one_task();
    static void serve_page(WebKitURISchemeRequest* request, gpointer self);
    void open_urls(const std::string& payload);
    std::filesystem::path executable() const;

    AppPorts ports_;
    std::thread::id main_thread_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* page_settings_ = nullptr;  // every opaque page's
    WebKitSettings* see_through_settings_ = nullptr;  // every see-through page's
    std::unique_ptr<InstanceListener> instance_;

    mutable std::mutex lock_;
    std::deque<std::function<void()>> tasks_;
    guint drain_source_ = 0;  // the idle source that will drain the queue; 0 when none
    std::optional<int> exit_code_;
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows_;
    std::shared_ptr<GtkTray> tray_;
    std::vector<std::string> schemes_;
    std::vector<std::function<void(AppHandle&, const std::string&)>> link_listeners_;
    // Main-thread state of the global shortcuts.
    std::vector<KeyGrab> shortcuts_;
    bool root_filter_ = false;
};

// Monitors of the X display: the RandR monitors (physical pixels), each with its part of the
// desktop's work area; GDK's monitors when RandR has none. Main thread.
std::vector<Monitor> read_monitors();

// Desktop notifications over the session bus; false when no notification service answered.
bool send_notification(const std::string& app_name, const std::string& title, const std::string& body,
                       const std::string& button, std::function<void()> on_activate);

}  // namespace vexo::platform::gtk
