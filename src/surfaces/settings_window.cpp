#include "surfaces/settings_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "context/page_guard.hpp"
#include "shared/hooks.hpp"

namespace vexo::surfaces {
namespace {

using Clock = std::chrono::steady_clock;

// The page-dark flag: none until its first use reads the marker.
std::mutex g_dark_mutex;
std::optional<bool> g_dark;

std::mutex g_watchdog_mutex;
WatchdogStart g_watchdog;

void log_settings(std::string_view text) { log_line("settings", text); }

void start_watchdog(std::shared_ptr<Window> window) {
    WatchdogStart custom;
    {
        std::lock_guard guard(g_watchdog_mutex);
        custom = g_watchdog;
    }
    if (custom) {
        custom(std::move(window));
        return;
    }
    std::thread([window = std::move(window)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        settings_watchdog_check(*window);
    }).detach();
}

void on_settings_page_load(AppHandle& app, Window& window, platform::PageLoad phase, Clock::time_point asked) {
    if (phase != platform::PageLoad::Finished) return;
    auto visible = window.is_visible();
    if (visible && *visible) return;
    (void)window.show();
    if (auto found = app.window(settings_label)) bring_to_front(*found);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    log_settings("shown " + std::to_string(ms) + " ms after it was asked for (page loaded)");
}

// The flag, read from the marker the first time; the caller holds g_dark_mutex.
bool& dark_flag_locked(AppHandle& app) {
    if (!g_dark) {
        bool dark = false;
        if (auto path = page_dark_path(app)) {
            if (auto text = read_whole(*path)) dark = trim(*text) == "1";
        }
        g_dark = dark;
    }
    return *g_dark;
}

}  // namespace

const std::string_view dark_reporter_script = R"dark((function () {
  var last = null;
  function report() {
    var dark = document.documentElement.classList.contains('dark');
    if (dark === last) return;
    last = dark;
    try {
      var ipc = window.__VEXO_IPC__;
      Promise.resolve(ipc.invoke('settings_page_dark', { dark: dark })).catch(function () {});
    } catch (e) {}
  }
  document.addEventListener('DOMContentLoaded', function () {
    report();
    new MutationObserver(report).observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
  });
})();)dark";

SettingsWindowSize settings_window_size(const std::optional<platform::Monitor>& primary) {
    if (!primary || primary->scale <= 0) return {{880, 640}, {600, 460}};
    const double w = primary->work_area.width / primary->scale;
    const double h = primary->work_area.height / primary->scale;
    const double width = std::floor(std::max(std::min(std::max(w - 48, 0.0), 880.0), std::min(w, 600.0)));
    const double height = std::floor(std::max(std::min(std::max(h - 48, 0.0), 640.0), std::min(h, 460.0)));
    return {{width, height}, {std::min(width, 600.0), std::min(height, 460.0)}};
}

void open_settings(AppHandle& app, std::string section) {
    app.post([&app, section = std::move(section)] { show_settings_window(app, section); });
}

void bring_to_front(Window& window) {
    (void)window.set_always_on_top(true);
    (void)window.set_focus();
    (void)window.set_always_on_top(false);
}

void show_settings_window(AppHandle& app, const std::string& section) {
    if (auto window = app.window(settings_label)) {
        (void)window->unminimize();
        (void)window->show();
        bring_to_front(*window);
        log_settings("brought to the front");
        // The section is one of the program's fixed texts, never the page's or a link's.
        if (section != "general")
            (void)window->eval("window.vexoSettingsShow&&window.vexoSettingsShow('" + section + "')");
        return;
    }
    const auto size = settings_window_size(app.primary_monitor());
    const bool dark = page_dark(app);
    const auto asked = Clock::now();

    platform::WindowSpec spec;
    spec.label = std::string(settings_label);
    spec.page = "settings.html#" + section;
    spec.title = "Vorlo";
    spec.inner_size = size.inner;
    spec.min_inner_size = size.min;
    spec.centered = true;
    spec.visible = false;
    spec.decorations = false;
    spec.background = dark ? settings_dark_background : settings_light_background;
    spec.init_scripts = {std::string(page_guard_script), std::string(dark_reporter_script)};
    spec.on_page_load = [app = &app, asked](Window& w, platform::PageLoad phase, const std::string&) {
        on_settings_page_load(*app, w, phase, asked);
    };
    auto made = app.create_window(std::move(spec));
    if (!made) {
        log_settings("the window could not be opened: " + made.error());
        return;
    }
    log_settings("opened");
    start_watchdog(*made);
}

void settings_watchdog_check(Window& window) {
    auto visible = window.is_visible();
    if (!visible || *visible) return;
    (void)window.show();
    bring_to_front(window);
    log_settings("shown after 2500 ms without its page having loaded");
}

void set_settings_watchdog_for_tests(WatchdogStart start) {
    std::lock_guard guard(g_watchdog_mutex);
    g_watchdog = std::move(start);
}

std::optional<std::filesystem::path> page_dark_path(AppHandle& app) {
    auto folder = app.app_data_dir();
    if (!folder) return std::nullopt;
    return *folder / "page-dark";
}

bool page_dark(AppHandle& app) {
    std::lock_guard guard(g_dark_mutex);
    return dark_flag_locked(app);
}

void settings_page_dark(AppHandle& app, bool dark) {
    {
        std::lock_guard guard(g_dark_mutex);
        bool& flag = dark_flag_locked(app);
        if (flag == dark) return;
        flag = dark;
    }
    if (auto path = page_dark_path(app)) {
        if (auto written = write_atomic(*path, dark ? "1" : "0"); !written)
            log_settings("the page's theme could not be kept: " + written.error());
    }
    log_settings(std::string("the page shows itself ") + (dark ? "dark" : "light"));
}

void reset_page_dark_for_tests() {
    std::lock_guard guard(g_dark_mutex);
    g_dark.reset();
}

void tell_settings_page_changed(AppHandle& app) {
    if (auto window = app.window(settings_label))
        (void)window->eval("window.vexoSettingsChanged&&window.vexoSettingsChanged()");
}

void install_settings_window(AppHandle& app) {
    hooks::install([&app](hooks::FollowUpPorts& h) {
        h.open_settings = [app = &app](const std::string& section) { open_settings(*app, section); };
        h.reload_settings_page = [app = &app] { tell_settings_page_changed(*app); };
    });
}

}  // namespace vexo::surfaces
