#include "platform/sim/sim_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/url.hpp"
#include "platform/shortcut_text.hpp"

namespace vexo::platform::sim {
namespace {

std::atomic<WindowHandle> g_next_handle{0x10010};

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// SimWindow

SimWindow::SimWindow(WindowSpec spec)
    : Window(spec.label),
      spec_(std::move(spec)),
      handle_(g_next_handle.fetch_add(0x10)),
      visible_(spec_.visible),
      focused_(spec_.visible && spec_.focused),
      on_top_(spec_.always_on_top),
      size_{static_cast<std::uint32_t>(spec_.inner_size.width), static_cast<std::uint32_t>(spec_.inner_size.height)} {}

WindowSpec SimWindow::spec() const {
    std::lock_guard g(lock_);
    return spec_;
}
bool SimWindow::visible() const {
    std::lock_guard g(lock_);
    return visible_;
}
bool SimWindow::focused() const {
    std::lock_guard g(lock_);
    return focused_;
}
bool SimWindow::always_on_top() const {
    std::lock_guard g(lock_);
    return on_top_;
}
bool SimWindow::ignores_cursor() const {
    std::lock_guard g(lock_);
    return pointer_passes_;
}
bool SimWindow::closed() const {
    std::lock_guard g(lock_);
    return closed_;
}
Point SimWindow::position() const {
    std::lock_guard g(lock_);
    return position_;
}
Size SimWindow::size() const {
    std::lock_guard g(lock_);
    return size_;
}
std::optional<Rect> SimWindow::region() const {
    std::lock_guard g(lock_);
    return region_;
}
int SimWindow::background_shows() const {
    std::lock_guard g(lock_);
    return background_shows_;
}
int SimWindow::quiet_shows() const {
    std::lock_guard g(lock_);
    return quiet_shows_;
}
void SimWindow::refuse_regions(bool refuse) {
    std::lock_guard g(lock_);
    refuse_regions_ = refuse;
}
void SimWindow::lose_handle(bool lost) {
    std::lock_guard g(lock_);
    handle_lost_ = lost;
}
std::vector<std::string> SimWindow::scripts() const {
    std::lock_guard g(lock_);
    return scripts_;
}
std::vector<std::pair<std::string, Json>> SimWindow::events() const {
    std::lock_guard g(lock_);
    return events_;
}
void SimWindow::set_scale(double scale) {
    std::lock_guard g(lock_);
    scale_ = scale;
}
void SimWindow::load_page(PageLoad phase) {
    std::function<void(Window&, PageLoad, const std::string&)> handler;
    std::string url;
    {
        std::lock_guard g(lock_);
        handler = spec_.on_page_load;
        url = "vexo://localhost/" + spec_.page;
    }
    if (handler) handler(*this, phase, url);
}
void SimWindow::fire(WindowEvent event) {
    std::function<void(Window&, WindowEvent)> handler;
    {
        std::lock_guard g(lock_);
        handler = spec_.on_event;
        if (event == WindowEvent::Focused) focused_ = true;
        if (event == WindowEvent::Unfocused) focused_ = false;
    }
    if (handler) handler(*this, event);
}

Result<void> SimWindow::show_impl() {
    std::lock_guard g(lock_);
    visible_ = true;
    return {};
}
Result<void> SimWindow::hide_impl() {
    std::lock_guard g(lock_);
    visible_ = false;
    focused_ = false;
    return {};
}
Result<void> SimWindow::set_focus_impl() {
    std::lock_guard g(lock_);
    if (spec_.focusable) focused_ = true;
    return {};
}
Result<void> SimWindow::unminimize_impl() {
    std::lock_guard g(lock_);
    minimized_ = false;
    return {};
}
Result<void> SimWindow::set_always_on_top_impl(bool on) {
    std::lock_guard g(lock_);
    on_top_ = on;
    return {};
}
Result<bool> SimWindow::is_visible_impl() {
    std::lock_guard g(lock_);
    return visible_;
}
Result<void> SimWindow::set_position_impl(Point outer) {
    std::function<std::optional<double>(Point)> scale_at;
    {
        std::lock_guard g(lock_);
        position_ = outer;
        if (!scale_at_) return {};
        scale_at = scale_at_;
    }
    // The monitor look-up runs unlocked: it takes the application's lock, which is held while
    // windows are made.
    auto scale = scale_at(outer);
    std::lock_guard g(lock_);
    if (!scale || *scale == scale_ || scale_ <= 0) return {};
    const double ratio = *scale / scale_;
    size_ = {static_cast<std::uint32_t>(size_.width * ratio + 0.5), static_cast<std::uint32_t>(size_.height * ratio + 0.5)};
    scale_ = *scale;
    return {};
}
void SimWindow::follow_monitor_scale(std::function<std::optional<double>(Point)> scale_at) {
    std::lock_guard g(lock_);
    scale_at_ = std::move(scale_at);
}
Result<void> SimWindow::set_size_impl(Size inner) {
    std::lock_guard g(lock_);
    size_ = inner;
    return {};
}
Result<Point> SimWindow::inner_position_impl() {
    std::lock_guard g(lock_);
    return position_;  // the sim's windows have no frame
}
Result<Size> SimWindow::inner_size_impl() {
    std::lock_guard g(lock_);
    return size_;
}
Result<double> SimWindow::scale_factor_impl() {
    std::lock_guard g(lock_);
    return scale_;
}
Result<void> SimWindow::set_pointer_passes_impl(bool passes) {
    std::lock_guard g(lock_);
    pointer_passes_ = passes;
    return {};
}
Result<void> SimWindow::set_region_impl(std::optional<Rect> region) {
    std::lock_guard g(lock_);
    if (handle_lost_ || refuse_regions_) return fail("the region was refused");
    region_ = region;
    return {};
}
Result<void> SimWindow::show_without_activating_impl() {
    std::lock_guard g(lock_);
    if (handle_lost_) return fail("the window has no system window");
    visible_ = true;
    on_top_ = true;
    ++quiet_shows_;
    return {};
}
Result<void> SimWindow::show_in_background_impl() {
    std::lock_guard g(lock_);
    if (visible_) return {};
    visible_ = true;
    ++background_shows_;
    return {};
}
Result<void> SimWindow::hide_without_activating_impl() {
    std::lock_guard g(lock_);
    if (handle_lost_) return fail("the window has no system window");
    visible_ = false;
    return {};
}
Result<void> SimWindow::eval_impl(std::string script) {
    std::lock_guard g(lock_);
    scripts_.push_back(std::move(script));
    return {};
}
Result<void> SimWindow::emit_impl(std::string event, Json payload) {
    std::lock_guard g(lock_);
    events_.emplace_back(std::move(event), std::move(payload));
    return {};
}
Result<void> SimWindow::close_impl() {
    std::function<void(Window&, WindowEvent)> handler;
    {
        std::lock_guard g(lock_);
        closed_ = true;
        visible_ = false;
        handler = spec_.on_event;
    }
    if (handler) handler(*this, WindowEvent::Destroyed);
    return {};
}
Result<WindowHandle> SimWindow::native_handle_impl() {
    std::lock_guard g(lock_);
    if (handle_lost_) return fail("the window has no system window");
    return handle_;
}

// ------------------------------------------------------------------------------------------------
// SimTray

TraySpec SimTray::spec() const {
    std::lock_guard g(lock_);
    return spec_;
}
Result<void> SimTray::set_icon(RgbaImage icon) {
    std::lock_guard g(lock_);
    spec_.icon = std::move(icon);
    return {};
}
Result<void> SimTray::set_tooltip(std::string text) {
    std::lock_guard g(lock_);
    spec_.tooltip = std::move(text);
    return {};
}
Result<void> SimTray::set_menu(std::optional<std::vector<TrayMenuItem>> menu) {
    std::lock_guard g(lock_);
    spec_.menu = std::move(menu);
    return {};
}

// ------------------------------------------------------------------------------------------------
// Builder

class SimBuilder final : public AppBuilder {
public:
    SimBuilder(SimShell& shell, std::shared_ptr<BuildRecord> record) : shell_(shell), record_(std::move(record)) {}

    void single_instance(std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second) override {
        step("single_instance");
        parts_.on_second_launch = std::move(on_second);
    }
    void command_handler(CommandHandler handler) override {
        step("command_handler");
        parts_.commands = std::move(handler);
    }
    void deep_links() override { step("deep_links"); }
    void updater(UpdaterSettings) override { step("updater"); }
    void notifications() override { step("notifications"); }
    void global_shortcuts() override { step("global_shortcuts"); }
    void autostart(std::vector<std::string> launch_args) override {
        step("autostart");
        std::lock_guard g(shell_.lock_);
        record_->autostart_args = launch_args;
        parts_.autostart_args = std::move(launch_args);
    }
    void setup(std::function<void(AppHandle&)> fn) override {
        step("setup");
        setup_ = std::move(fn);
    }
    Result<std::shared_ptr<AppHandle>> build(ShellConfig config) override {
        {
            std::lock_guard g(shell_.lock_);
            record_->built_with = config;
            if (shell_.build_error_) return fail(*shell_.build_error_);
            parts_.monitors = shell_.monitors_;
            parts_.app_data_base = shell_.app_data_base_;
        }
        parts_.config = std::move(config);
        auto app = std::make_shared<SimApp>(std::move(parts_));
        app->set_main_thread(std::this_thread::get_id());
        {
            std::lock_guard g(shell_.lock_);
            shell_.app_ = app;
        }
        if (setup_) setup_(*app);
        return app;
    }

private:
    void step(std::string name) {
        std::lock_guard g(shell_.lock_);
        record_->steps.push_back(std::move(name));
    }
    SimShell& shell_;
    std::shared_ptr<BuildRecord> record_;
    SimApp::Parts parts_;
    std::function<void(AppHandle&)> setup_;
};

std::unique_ptr<AppBuilder> SimShell::builder() {
    std::lock_guard g(lock_);
    record_ = std::make_shared<BuildRecord>();
    return std::make_unique<SimBuilder>(*this, record_);
}

void SimShell::fail_builds(std::optional<std::string> error) {
    std::lock_guard g(lock_);
    build_error_ = std::move(error);
}
BuildRecord SimShell::last_build() const {
    std::lock_guard g(lock_);
    return *record_;
}
std::shared_ptr<SimApp> SimShell::last_app() const {
    std::lock_guard g(lock_);
    return app_;
}
void SimShell::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard g(lock_);
    monitors_ = std::move(monitors);
}
void SimShell::set_app_data_base(std::optional<std::filesystem::path> base) {
    std::lock_guard g(lock_);
    app_data_base_ = std::move(base);
}

// ------------------------------------------------------------------------------------------------
// SimApp

SimApp::SimApp(Parts parts) : parts_(std::move(parts)) {
    if (parts_.monitors.empty()) {
        parts_.monitors.push_back({"sim-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true});
    }
}

void SimApp::set_main_thread(std::thread::id id) {
    std::lock_guard g(lock_);
    main_thread_ = id;
}

void SimApp::invoke(CommandCall call, CommandReply reply) {
    if (const auto& refuse = parts_.config.refuse_call) {
        if (auto refusal = refuse(call)) {
            reply(fail(*refusal));
            return;
        }
    }
    if (call.name.starts_with("plugin:")) {
        // The shell's own facilities answer these; the sim has nothing to say back.
        reply(Json(nullptr));
        return;
    }
    if (!parts_.commands) {
        reply(fail("no command handler"));
        return;
    }
    parts_.commands(*this, std::move(call), std::move(reply));
}

void SimApp::second_launch(std::vector<std::string> args, std::string cwd) {
    if (parts_.on_second_launch) parts_.on_second_launch(*this, std::move(args), std::move(cwd));
}

void SimApp::open_urls(const std::string& payload) {
    std::vector<std::function<void(AppHandle&, const std::string&)>> listeners;
    {
        std::lock_guard g(lock_);
        listeners = link_listeners_;
    }
    for (auto& l : listeners) l(*this, payload);
}

void SimApp::press_shortcut(const Shortcut& shortcut, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard g(lock_);
        for (auto& [s, h] : shortcuts_)
            if (s == shortcut) handler = h;
    }
    if (handler) handler(*this, shortcut, state);
}

void SimApp::set_toasts_available(bool available) {
    std::lock_guard g(lock_);
    toasts_available_ = available;
}

void SimApp::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard g(lock_);
    parts_.monitors = std::move(monitors);
}

void SimApp::refuse_windows(std::optional<std::string> error) {
    std::lock_guard g(lock_);
    window_error_ = std::move(error);
}

void SimApp::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard g(lock_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

std::optional<int> SimApp::exit_code() const {
    std::lock_guard g(lock_);
    return exit_code_;
}
std::vector<std::string> SimApp::registered_schemes() const {
    std::lock_guard g(lock_);
    return schemes_;
}
std::vector<std::pair<std::string, std::string>> SimApp::notifications() const {
    std::lock_guard g(lock_);
    return notifications_;
}
std::vector<Toast> SimApp::toasts() const {
    std::lock_guard g(lock_);
    return toasts_;
}
std::vector<Shortcut> SimApp::shortcuts() const {
    std::lock_guard g(lock_);
    std::vector<Shortcut> out;
    for (auto& [s, h] : shortcuts_) out.push_back(s);
    return out;
}
std::shared_ptr<SimTray> SimApp::tray() const {
    std::lock_guard g(lock_);
    return tray_;
}
std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> SimApp::installs() const {
    std::lock_guard g(lock_);
    return installs_;
}
int SimApp::restarts() const {
    std::lock_guard g(lock_);
    return restarts_;
}

int SimApp::run() {
    {
        std::lock_guard g(lock_);
        main_thread_ = std::this_thread::get_id();
    }
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock g(lock_);
            wake_.wait(g, [&] { return exit_code_.has_value() || !tasks_.empty(); });
            // Closures posted before the exit request still run, in order: only an empty queue ends the loop.
            if (exit_code_ && tasks_.empty()) return *exit_code_;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void SimApp::request_exit(int code) {
    // Notified under the lock: whoever reads the exit code afterwards may destroy the application.
    std::lock_guard g(lock_);
    if (!exit_code_) exit_code_ = code;
    wake_.notify_all();
}

bool SimApp::on_main_thread() const {
    std::lock_guard g(lock_);
    return std::this_thread::get_id() == main_thread_;
}

void SimApp::post(std::function<void()> task) {
    {
        std::lock_guard g(lock_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

const ShellConfig& SimApp::config() const { return parts_.config; }

Result<std::filesystem::path> SimApp::app_data_dir() const {
    if (!parts_.app_data_base) return fail("the app data folder is unknown");
    return *parts_.app_data_base / parts_.config.identifier;
}

Result<std::shared_ptr<Window>> SimApp::create_window(WindowSpec spec) {
    std::lock_guard g(lock_);
    if (window_error_) return fail(*window_error_);
    if (spec.label.empty()) return fail("a window needs a label");
    auto it = windows_.find(spec.label);
    if (it != windows_.end() && !it->second->closed())
        return fail("a window with label `" + spec.label + "` already exists");
    auto window = std::make_shared<SimWindow>(std::move(spec));
    if (window->spec().centered && !parts_.monitors.empty()) {
        const Monitor* primary = &parts_.monitors.front();
        for (auto& m : parts_.monitors)
            if (m.primary) primary = &m;
        auto w = static_cast<std::int32_t>(window->spec().inner_size.width * primary->scale);
        auto h = static_cast<std::int32_t>(window->spec().inner_size.height * primary->scale);
        (void)window->set_position({primary->work_area.x + (primary->work_area.width - w) / 2,
                                    primary->work_area.y + (primary->work_area.height - h) / 2});
        window->set_scale(primary->scale);
    }
    windows_.insert_or_assign(window->label(), window);
    return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> SimApp::window(std::string_view label) {
    std::lock_guard g(lock_);
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second->closed()) return nullptr;
    return it->second;
}

std::vector<std::string> SimApp::window_labels() {
    std::lock_guard g(lock_);
    std::vector<std::string> out;
    for (auto& [label, w] : windows_)
        if (!w->closed()) out.push_back(label);
    return out;
}

Result<void> SimApp::emit_all(std::string event, Json payload) {
    std::vector<std::shared_ptr<SimWindow>> all;
    {
        std::lock_guard g(lock_);
        for (auto& [label, w] : windows_) all.push_back(w);
    }
    for (auto& w : all)
        if (!w->closed()) (void)w->emit(event, payload);
    return {};
}

std::vector<Monitor> SimApp::monitors() {
    std::lock_guard g(lock_);
    return parts_.monitors;
}

std::optional<Monitor> SimApp::monitor_at(Point physical) {
    std::lock_guard g(lock_);
    for (auto& m : parts_.monitors)
        if (m.bounds.contains(physical)) return m;
    return std::nullopt;
}

std::optional<Monitor> SimApp::primary_monitor() {
    std::lock_guard g(lock_);
    for (auto& m : parts_.monitors)
        if (m.primary) return m;
    return std::nullopt;
}

Result<std::shared_ptr<Tray>> SimApp::create_tray(TraySpec spec) {
    std::lock_guard g(lock_);
    tray_ = std::make_shared<SimTray>(std::move(spec));
    return std::shared_ptr<Tray>(tray_);
}

Result<void> SimApp::register_scheme(std::string scheme) {
    std::lock_guard g(lock_);
    schemes_.push_back(std::move(scheme));
    return {};
}

void SimApp::on_open_url(std::function<void(AppHandle&, const std::string&)> listener) {
    std::lock_guard g(lock_);
    link_listeners_.push_back(std::move(listener));
}

bool SimApp::deliver_link_args(const std::vector<std::string>& args) {
    if (args.size() != 2) return false;
    auto url = parse_url(args[1]);
    if (!url) return false;
    const std::string& scheme = url->scheme;
    bool registered = false;
    {
        std::lock_guard g(lock_);
        for (const auto& s : schemes_) registered = registered || lower(s) == scheme;
    }
    for (const auto& s : parts_.config.deep_link_schemes) registered = registered || lower(s) == scheme;
    if (!registered) return false;
    open_urls(json_compact(Json::array({args[1]})));
    return true;
}

bool SimApp::notify(std::string title, std::string body) {
    std::lock_guard g(lock_);
    notifications_.emplace_back(std::move(title), std::move(body));
    return true;
}

Result<void> SimApp::show_toast(Toast toast) {
    std::lock_guard g(lock_);
    if (!toasts_available_) return fail("toasts are not available");
    toasts_.push_back(std::move(toast));
    return {};
}

Result<void> SimApp::autostart_enable() {
    std::lock_guard g(lock_);
    autostart_ = true;
    return {};
}
Result<void> SimApp::autostart_disable() {
    std::lock_guard g(lock_);
    autostart_ = false;
    return {};
}
Result<bool> SimApp::autostart_enabled() {
    std::lock_guard g(lock_);
    return autostart_;
}

Result<Shortcut> SimApp::parse_shortcut(std::string_view text) { return parse_shortcut_text(text); }

Result<void> SimApp::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
    std::lock_guard g(lock_);
    for (auto& [s, h] : shortcuts_)
        if (s == shortcut) return fail("the shortcut is registered already");
    shortcuts_.emplace_back(shortcut, std::move(handler));
    return {};
}

Result<void> SimApp::unregister_shortcut(const Shortcut& shortcut) {
    std::lock_guard g(lock_);
    auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(), [&](auto& e) { return e.first == shortcut; });
    if (it == shortcuts_.end()) return fail("the shortcut is not registered");
    shortcuts_.erase(it);
    return {};
}

Result<void> SimApp::unregister_all_shortcuts() {
    std::lock_guard g(lock_);
    shortcuts_.clear();
    return {};
}

Result<void> SimApp::install_update(const std::filesystem::path& installer, std::vector<std::string> args) {
    {
        std::lock_guard g(lock_);
        installs_.emplace_back(installer, std::move(args));
    }
    request_exit(0);
    return {};
}

void SimApp::restart() {
    {
        std::lock_guard g(lock_);
        ++restarts_;
    }
    request_exit(0);
}

}  // namespace vexo::platform::sim
