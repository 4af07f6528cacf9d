#include "app/setup.hpp"

#include <fstream>
#include <memory>
#include <system_error>

#include "app/startup.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/kept_files.hpp"
#include "shared/process_values.hpp"

namespace vexo {
namespace {

namespace fs = std::filesystem;

// The first start turns start at login on; a marker file keeps later starts from turning it on
// again after the person turned it off.
void turn_on_autostart_once(platform::AppHandle& app) {
    auto marker = platform::kept_path(app, platform::KeptFile::AutostartMarker);
    if (!marker) return;
    std::error_code ec;
    if (fs::exists(*marker, ec)) return;  // an earlier start already turned it on
    if (!app.autostart_enable()) return;
    fs::create_directories(marker->parent_path(), ec);
    std::ofstream(*marker, std::ios::binary | std::ios::trunc) << '1';
}

void register_deep_links(platform::AppHandle& app, const SetupPorts& parts) {
    for (const auto& scheme : app.config().deep_link_schemes) {
        if (auto registered = app.register_scheme(scheme); !registered) {
            log_line("auth", "the vexo-dictation:// scheme is not registered yet: " + registered.error());
            break;
        }
    }
    app.on_open_url([on_link = parts.on_deep_link](platform::AppHandle& a, const std::string& payload) {
        on_link(a, payload);
    });
}

// Answers whether the tray panel window was made.
bool make_tray(platform::AppHandle& app, const std::shared_ptr<const SetupPorts>& parts) {
    bool panel_made = false;
    if (auto panel = parts->make_tray_panel(app); !panel) {
        log_line("tray", "the panel could not be made (" + panel.error() + "): the system's menu is used");
    } else {
        panel_made = true;
        log_line("tray", "panel ready");
    }
    auto menu = parts->build_tray_menu(app);
    if (!menu) {
        log_line("app", "the tray could not be created: " + menu.error());
        return panel_made;
    }
    platform::TraySpec spec;
    spec.id = std::string(tray_icon_id);
    spec.tooltip = std::string(tray_tooltip);
    if (!panel_made) spec.menu = std::move(*menu);
    spec.menu_on_left_click = false;
    if (auto image = parts->tray_icon_image(app)) {
        spec.icon = std::move(*image);
    } else if (app.config().default_window_icon) {
        spec.icon = *app.config().default_window_icon;
    } else {
        log_line("app", "the tray could not be created: the tray needs the window icon");
        return panel_made;
    }
    spec.on_click = [parts, panel_made](platform::AppHandle& a, const platform::TrayClick& click) {
        on_tray_icon_click(a, click, panel_made, *parts);
    };
    spec.on_menu = [parts](platform::AppHandle& a, const std::string& id) { on_tray_menu(a, id, *parts); };
    auto tray = app.create_tray(std::move(spec));
    if (!tray) {
        log_line("app", "the tray could not be created: " + tray.error());
        return panel_made;
    }
    parts->tray_made(*tray);
    log_line("tray", "ready");
    return panel_made;
}

[[noreturn]] void thread_failed() { fatal_stop("failed to spawn thread"); }

// Writes cut short by a crash or a full disk leave ".new" files that nothing reads again and
// that hold the space; this copy is the only one running, so none of them is being written.
void remove_unfinished_writes(platform::AppHandle& app) {
    std::vector<std::optional<fs::path>> folders{app_folder()};
    if (auto roaming = app.app_data_dir()) folders.push_back(*roaming);
    for (const auto& folder : folders) {
        if (!folder) continue;
        if (auto removed = remove_stale_new_files(*folder))
            log_line("app", "removed " + std::to_string(removed) + " unfinished file(s) an earlier run left in " +
                                log_peer(folder->string()));
    }
}

}  // namespace

SetupDone setup_app(platform::AppHandle& app, bool update_test, bool at_login, const SetupPorts& given) {
    // The tray's handlers outlive this call: they keep their own copy of the parts.
    auto parts = std::make_shared<const SetupPorts>(given);
    remove_unfinished_writes(app);

    parts->load_prefs(platform::kept_path(app, platform::KeptFile::Settings));
    parts->load_stats(platform::kept_path(app, platform::KeptFile::Statistics));
    parts->register_pending_sign_in(app);

    if (update_test) {
        parts->start_update_loop(app, true);
        log_line("app", "ready: update test");
        return {};
    }

    register_deep_links(app, *parts);
    SetupDone done;
    done.tray_panel_made = make_tray(app, parts);

    if (!parts->start_network_watcher()) thread_failed();
    parts->start_offline_watcher();

    parts->make_pill_window(app);
    // The words' layer is made by each hold that draws it (its web process ends with it), not here.

    // Read once: each reading asks the keyring, and nothing between here and ready signs in.
    const bool signed_in = parts->is_signed_in();
    if (signed_in) parts->warm_live();
    parts->start_live_keeper();
    parts->start_front_watch(app);
    parts->start_update_loop(app, false);
    parts->start_assist(app);

    if (!parts->start_hotkeys(app, platform::kept_path(app, platform::KeptFile::Hotkeys)))
        thread_failed();

    turn_on_autostart_once(app);
    if (!at_login) parts->open_settings_by_itself(app, "general");
    log_line("app", std::string("ready: ") + (signed_in ? "signed in" : "signed out"));
    return done;
}

void on_tray_icon_click(platform::AppHandle& app, const platform::TrayClick& click, bool panel_made,
                        const SetupPorts& parts) {
    if (click.state != platform::ButtonState::Up) return;
    if (panel_made) {
        parts.show_tray_panel(app, click.icon);
        return;
    }
    if (click.button == platform::MouseButton::Left) parts.open_settings(app, "general");
}

void on_tray_menu(platform::AppHandle& app, std::string_view id, const SetupPorts& parts) {
    if (id == "dictation.quit") {
        parts.request_quit(app);
    } else if (id == "dictation.signin") {
        parts.start_sign_in(app);
    } else if (id == "dictation.dictate") {
        parts.toggle_hands_free();
    } else if (id == "dictation.settings") {
        parts.open_settings(app, "general");
    } else if (id == "dictation.paste-last") {
        parts.paste_last_from_tray();
    } else if (id == "dictation.send-saved") {
        parts.send_saved_clips();
    }
}

}  // namespace vexo
