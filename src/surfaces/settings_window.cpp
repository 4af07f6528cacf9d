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
#include "platform/kept_files.hpp"
#include "shared/follow_ups.hpp"

namespace vexo::surfaces {
namespace {

void log_settings(std::string_view text) { log_line("settings", text); }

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

SettingsWindow::SettingsWindow(SettingsWindowPorts ports) : ports_(std::move(ports)) {
    if (!ports_.follow_ups) ports_.follow_ups = std::make_shared<FollowUps>();
    // The open-settings and reload-the-page follow-ups the rest of the program calls reach this
    // window from now on.
    ports_.follow_ups->install([this](FollowUpPorts& h) {
        h.open_settings = [this](const std::string& section) { open_settings(section); };
        h.reload_settings_page = [this] { tell_settings_page_changed(); };
    });
}

void SettingsWindow::open_settings(std::string section) {
    ports_.app.post([this, section = std::move(section)] { show_settings_window(section); });
}

void SettingsWindow::open_settings_by_itself(std::string section) {
    ports_.app.post([this, section = std::move(section)] { show_settings_window(section, true); });
}

void bring_to_front(Window& window) {
    (void)window.set_always_on_top(true);
    (void)window.set_focus();
    (void)window.set_always_on_top(false);
}

void SettingsWindow::show_settings_window(const std::string& section, bool by_itself) {
    AppHandle& app = ports_.app;
    if (auto window = app.window(settings_label)) {
        // A window whose page has not yet drawn what it read stays hidden (the page, or else the
        // watchdog, shows it): shown now it would be empty.
        if (awaiting_page_.lock() == window) {
            if (auto visible = window->is_visible(); visible && !*visible) {
                // Asked for again: it comes to the person where they are now.
                if (ports_.window_in_front) front_when_asked_ = ports_.window_in_front();
                by_itself_ = by_itself_ && by_itself;
                if (section != "general")
                    (void)window->eval("window.vexoSettingsShow&&window.vexoSettingsShow('" + section + "')");
                return;
            }
        }
        // Open already: the program asking by itself moves nothing.
        if (by_itself) return;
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
    const bool dark = page_dark();
    const auto asked = std::chrono::steady_clock::now();
    const FrontWindow front = ports_.window_in_front ? ports_.window_in_front() : FrontWindow{};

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
    // Its page lays itself out and draws while the window is hidden: the first frame shown is the
    // page as it last drew, not an empty window.
    spec.drawn_while_hidden = true;
    spec.on_event = [this](Window& window, platform::WindowEvent event) {
        if (event != platform::WindowEvent::Destroyed || &window != microphones_window_) return;
        microphones_.reset();
        microphones_window_ = nullptr;
    };
    auto made = app.create_window(std::move(spec));
    if (!made) {
        log_settings("the window could not be opened: " + made.error());
        return;
    }
    log_settings("opened");
    if (ports_.follow_microphones) {
        microphones_ = ports_.follow_microphones();
        microphones_window_ = made->get();
    }
    asked_ = asked;
    front_when_asked_ = front;
    by_itself_ = by_itself;
    awaiting_page_ = *made;
    watchdog_rounds_ = 0;
    start_watchdog(*made);
}

bool SettingsWindow::settings_watchdog_check(Window& window) {
    auto visible = window.is_visible();
    if (!visible || *visible) return true;
    // A page still loading on a busy machine would be shown empty, and one loaded but still reading
    // (the account comes last) without what it reads: it gets the watchdog's time again, a few times
    // from its latest read.
    if (awaiting_page_.lock().get() == &window && ++watchdog_rounds_ < kWatchdogRounds) return false;
    // The watchdog has shown it: the page's word, when it comes, asks for no second show.
    if (awaiting_page_.lock().get() == &window) awaiting_page_.reset();
    log_settings("shown after 2500 ms without its page having loaded" + show_late(window));
    return true;
}

std::optional<std::string> SettingsWindow::person_busy_elsewhere() {
    if (ports_.dictation_busy && ports_.dictation_busy()) return "a dictation is under way";
    if (by_itself_ && ports_.idle_time) {
        if (auto idle = ports_.idle_time(); idle && *idle < std::chrono::steady_clock::now() - started_)
            return "the person has used the keyboard or the pointer since the start";
    }
    if (!ports_.window_in_front) return std::nullopt;
    const FrontWindow now = ports_.window_in_front();
    // The tray panel, opened meanwhile, would close as it lost the focus.
    if (now.ours && now.window != 0) return "another window of the program is in front";
    // Asked for from one of the program's windows (which hands the focus on as it goes) or while
    // no window was in front, there is no window the person stayed in to compare with.
    if (front_when_asked_.ours || front_when_asked_.window == 0) return std::nullopt;
    if (now.window != 0 && now.window != front_when_asked_.window) return "the person turned to another window";
    return std::nullopt;
}

std::string SettingsWindow::show_late(Window& window) {
    if (auto why = person_busy_elsewhere()) {
        (void)window.show_in_background();
        return ", behind the window in front: " + *why;
    }
    (void)window.show();
    bring_to_front(window);
    return "";
}

void SettingsWindow::settings_page_ready() {
    auto window = ports_.app.window(settings_label);
    if (!window || awaiting_page_.lock() != window) return;
    awaiting_page_.reset();
    auto visible = window->is_visible();
    if (visible && *visible) return;
    const std::string how = show_late(*window);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_).count();
    log_settings("shown " + std::to_string(ms) + " ms after it was asked for (page loaded)" + how);
}

void SettingsWindow::settings_page_reading() {
    ports_.app.post([this] {
        if (awaiting_page_.lock()) watchdog_rounds_ = 0;
    });
}

void SettingsWindow::start_watchdog(std::shared_ptr<Window> window) {
    if (ports_.start_watchdog) {
        ports_.start_watchdog(std::move(window));
        return;
    }
    std::thread([this, window = std::move(window)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ports_.app.post([this, window = std::move(window)] {
            if (!settings_watchdog_check(*window)) start_watchdog(window);
        });
    }).detach();
}

std::optional<std::filesystem::path> page_dark_path(AppHandle& app) {
    return platform::kept_path(app, platform::KeptFile::PageDark);
}

// The flag, read from the marker the first time; the caller holds `dark_lock_`.
bool& SettingsWindow::dark_flag_locked() {
    if (!dark_) {
        bool dark = false;
        if (auto path = page_dark_path(ports_.app)) {
            if (auto text = read_whole(*path)) dark = trim(*text) == "1";
        }
        dark_ = dark;
    }
    return *dark_;
}

bool SettingsWindow::page_dark() {
    std::lock_guard guard(dark_lock_);
    return dark_flag_locked();
}

void SettingsWindow::settings_page_dark(bool dark) {
    {
        std::lock_guard guard(dark_lock_);
        bool& flag = dark_flag_locked();
        if (flag == dark) return;
        flag = dark;
    }
    if (auto path = page_dark_path(ports_.app)) {
        if (auto written = write_atomic(*path, dark ? "1" : "0"); !written)
            log_settings("the page's theme could not be kept: " + written.error());
    }
    log_settings(std::string("the page shows itself ") + (dark ? "dark" : "light"));
}

void SettingsWindow::tell_settings_page_changed() {
    if (auto window = ports_.app.window(settings_label))
        (void)window->eval("window.vexoSettingsChanged&&window.vexoSettingsChanged()");
}

}  // namespace vexo::surfaces
