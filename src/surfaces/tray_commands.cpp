/*
 * Runs the tray panel's page commands as coroutines on the Asio runtime and starts the account
 * refresh, the sending of saved clips and the upgrade as detached jobs. A job or reach nobody
 * supplied is reported through the panel's `note_missing_port` instead of being called. The
 * constructor fills the pill's ports, so pill actions such as opening the panel, upgrading or
 * opening settings route through this object. `missing_tray_task_ports` lists the absent ones
 * under the same names used when they are reported.
 */
#include "surfaces/tray_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "account/session_tokens.hpp"
#include "base/log.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/tray.hpp"
#include "surfaces/tray_window.hpp"

namespace vexo::surfaces {
namespace {

// Starts a task without awaiting it; its result is dropped, and an exception is passed to
// `report_task_failure` instead of reaching the caller.
template <typename T>
void spawn_on(Executor executor, Task<T> task) {
    boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr e, auto&&...) {
        if (e) detail::report_task_failure(e);
    });
}

// The page's choices that give the focus back to the window the person was in.
bool gives_focus_back(std::string_view what) { return what == "close" || what == "paste_last" || what == "dictate"; }

}  // namespace

TrayTasks::TrayTasks(TrayTaskPorts ports) : ports_(std::move(ports)) { fill_pill_ports(); }

Task<void> TrayTasks::upgrade_task() {
    if (!ports_.upgrade) {
        ports_.panel->note_missing_port("upgrade");
        co_return;
    }
    co_await ports_.upgrade();
}

Task<Json> TrayTasks::tray_state(AppHandle& app) {
    // Refreshes only when signed in and no `words` value is cached yet, so a panel that already
    // has one asks for no account view.
    const bool refresh = is_signed_in() && !ports_.panel->cached_plan_and_words().second;
    // Built before the refresh starts: a spawned task may run at once on this thread, and the page
    // gets what is known now; the refresh redraws it.
    Json state = tray_state_json(ports_.panel->build_state());
    // The refresh runs on the same executor as this command, detached; it redraws the panel
    // through `emit_state` once it finishes.
    if (refresh) spawn_on(co_await boost::asio::this_coro::executor, refresh_tray_account(app));
    co_return state;
}

Task<void> TrayTasks::refresh_tray_account(AppHandle& app) {
    if (ports_.refresh_account) {
        co_await ports_.refresh_account();
    } else {
        ports_.panel->note_missing_port("refresh_account");
    }
    // Redraws even when the refresh port is missing, so the panel still gets a fresh state.
    ports_.panel->emit_state(app);
}

Task<Json> TrayTasks::tray_action(AppHandle& app, std::string window_label, std::string what) {
    // A request from any other window's page is ignored without hiding the panel.
    if (window_label != tray_label) co_return nullptr;
    log_line("tray", log_peer(what));
    TrayPanel& panel = *ports_.panel;
    // The panel hides before the choice is carried out, and an unknown `what` does nothing more
    // than hide it. Only "close", "paste_last" and "dictate" give the focus back.
    panel.hide(app, gives_focus_back(what) ? FocusBack::Give : FocusBack::Keep);
    // Captured here so jobs started by this command run on the executor that runs the command.
    const Executor executor = co_await boost::asio::this_coro::executor;
    if (what == "home") {
        // "home" opens settings at the section "home", while "settings" opens it at "general".
        open_settings("home");
    } else if (what == "settings") {
        open_settings("general");
    } else if (what == "signin") {
        if (ports_.start_sign_in) ports_.start_sign_in();
        else ports_.panel->note_missing_port("start_sign_in");
    } else if (what == "dictate") {
        panel.ports().toggle_hands_free();
    } else if (what == "paste_last") {
        if (auto paste = panel.panel_ports().paste_last) {
            paste();
        } else {
            panel.note_missing_port("paste_last");
        }
    } else if (what == "send_saved") {
        send_saved_from_tray(executor);
    } else if (what == "upgrade") {
        start_upgrade(executor);
    } else if (what == "rest_hide") {
        turn_off_resting_pill(app, *ports_.pill);
    } else if (what == "quit") {
        panel.request_quit(app);
    }
    co_return nullptr;
}

Task<void> TrayTasks::send_saved_task() {
    if (!ports_.send_saved) {
        ports_.panel->note_missing_port("send_saved");
        co_return;
    }
    co_await ports_.send_saved();
}

void TrayTasks::send_saved_from_tray(Executor executor) { spawn_on(std::move(executor), send_saved_task()); }

void TrayTasks::start_upgrade(Executor executor) { spawn_on(std::move(executor), upgrade_task()); }

void TrayTasks::open_settings(std::string section) {
    if (ports_.open_settings) ports_.open_settings(std::move(section));
    else ports_.panel->note_missing_port("open_settings");
}

void TrayTasks::fill_pill_ports() {
    ports_.pill->install_ports([this](PillPorts& l) {
        // Copies the sign-in function rather than capturing `this`, and leaves the pill's port
        // empty when no sign-in was given.
        if (ports_.start_sign_in) l.start_sign_in = [sign_in = ports_.start_sign_in](AppHandle&) { sign_in(); };
        l.show_tray_panel = [this](AppHandle& a, platform::Rect at, bool from_pill) {
            // The integer rectangle becomes doubles, and `from_pill` picks which opener the panel
            // is told about.
            ports_.panel->show(a, {double(at.x), double(at.y), double(at.width), double(at.height)},
                               from_pill ? Opener::Pill : Opener::Tray);
        };
        l.turn_off_resting_pill = [this](AppHandle& a) { turn_off_resting_pill(a, *ports_.pill); };
        l.open_settings = [this](AppHandle&, const std::string& section) { open_settings(section); };
        // The pill asks outside any task, so the stored executor is used; without it the upgrade
        // is reported as missing "the runtime".
        l.start_upgrade = [this](AppHandle&) {
            if (ports_.executor) {
                start_upgrade(ports_.executor);
            } else {
                ports_.panel->note_missing_port("the runtime");
            }
        };
    });
}

// The names match those passed to `note_missing_port`, so a startup check and a later report use
// the same words.
std::vector<std::string> TrayTasks::missing_tray_task_ports() const {
    std::vector<std::string> out;
    if (!ports_.refresh_account) out.emplace_back("refresh_account");
    if (!ports_.upgrade) out.emplace_back("upgrade");
    if (!ports_.send_saved) out.emplace_back("send_saved");
    if (!ports_.open_settings) out.emplace_back("open_settings");
    if (!ports_.start_sign_in) out.emplace_back("start_sign_in");
    if (!ports_.executor) out.emplace_back("the runtime");
    return out;
}

}  // namespace vexo::surfaces
