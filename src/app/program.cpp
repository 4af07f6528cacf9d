#include "app/program.hpp"

#include <memory>
#include <mutex>

#include "account/account.hpp"
#include "account/account_view.hpp"
#include "account/analytics.hpp"
#include "account/assist_config.hpp"
#include "account/dictation_history.hpp"
#include "account/plan.hpp"
#include "account/session_tokens.hpp"
#include "account/sign_in.hpp"
#include "account/stats.hpp"
#include "account/update.hpp"
#include "app/router.hpp"
#include "app/startup.hpp"
#include "dictation/finish.hpp"
#include "dictation/dictation.hpp"
#include "dictation/hold.hpp"
#include "dictation/live_session.hpp"
#include "dictation/notices.hpp"
#include "dictation/offline.hpp"
#include "dictation/paste_last.hpp"
#include "dictation/pipeline.hpp"
#include "dictation/ports.hpp"
#include "hotkeys/instance.hpp"
#include "hotkeys/platform_shell.hpp"
#include "platform/platform.hpp"
#include "shared/helpers.hpp"
#include "shared/follow_ups.hpp"
#include "shared/network_watcher.hpp"
#include "shared/org_config.hpp"
#include "shared/prefs.hpp"
#include "surfaces/fx.hpp"
#include "surfaces/pill.hpp"
#include "surfaces/pill_commands.hpp"
#include "surfaces/pill_ports.hpp"
#include "surfaces/pill_seam.hpp"
#include "surfaces/rest.hpp"
#include "surfaces/settings_commands.hpp"
#include "surfaces/settings_window.hpp"
#include "surfaces/tray.hpp"
#include "surfaces/tray_commands.hpp"
#include "surfaces/tray_window.hpp"

namespace vexo {
namespace {

constexpr std::size_t watcher_stack_bytes = 256 * 1024;

// The surfaces this assembly builds and the follow-ups it joined. Never destroyed: the follow-ups,
// the router and the closures posted to the main thread reach them until the process ends.
struct ProgramSurfaces {
    std::shared_ptr<FollowUps> follow_ups;
    std::shared_ptr<surfaces::Pill> pill;
    std::shared_ptr<surfaces::TrayPanel> tray_panel;
    std::unique_ptr<surfaces::SettingsWindow> settings_window;
    std::unique_ptr<surfaces::TrayTasks> tray_tasks;
    std::unique_ptr<surfaces::TrayIcon> tray_icon;
    std::unique_ptr<surfaces::PillPreview> pill_preview;
    std::unique_ptr<surfaces::SettingsSave> settings_save;
    std::shared_ptr<surfaces::Overlay> overlay;
    std::shared_ptr<surfaces::RestingPill> resting_pill;
};
ProgramSurfaces& program_surfaces() {
    static auto* made = new ProgramSurfaces;
    return *made;
}

// Threads that run until the process ends. Their handles are kept with the set-up parts that
// started them, so nothing detaches them early.
struct ProgramThreads {
    std::mutex lock;
    std::vector<std::unique_ptr<platform::ThreadHandle>> handles;

    Result<void> keep(platform::System& system, std::string name, std::function<void()> body) {
        auto thread = system.spawn_thread(std::move(name), watcher_stack_bytes, std::move(body));
        if (!thread) return fail(thread.error());
        std::lock_guard guard(lock);
        handles.push_back(std::move(*thread));
        return {};
    }
};

// The follow-ups the pipeline answers.
void install_pipeline_follow_ups(FollowUps& follow_ups, std::shared_ptr<Dictation> pipeline) {
    follow_ups.install([pipeline](FollowUpPorts& h) {
        h.warm_live_if_active = [pipeline](const std::string& origin) { pipeline->live_sessions().warm_live_if_active(origin); };
    });
}

// The organisation's hotkey settings, from the process-wide configuration slot and the dictation
// switch, as the hotkey engine reads them.
hotkeys::OrgHotkeySettings org_hotkey_settings() {
    hotkeys::OrgHotkeySettings out;
    if (auto config = assist_config_snapshot()) {
        out.hotkeys_locked = config->hotkeysLocked;
        out.dictate = config->hotkeys.dictate;
    }
    out.dictation_off_reason = dictation_off_reason();
    return out;
}

Result<void> start_hotkey_engine(platform::AppHandle& app, const platform::Platform& facilities,
                                 std::shared_ptr<Dictation> pipeline, std::shared_ptr<const FollowUps> follow_ups,
                                 hotkeys::HotkeysSlot& slot, std::optional<std::filesystem::path> hotkeys_json) {
    // The engine keeps a pointer to its shell: both live in one block, freed only with the service.
    struct ServiceWithShell {
        std::unique_ptr<hotkeys::AppHotkeysShell> shell;
        std::unique_ptr<PipelineDictationPort> port;
        std::shared_ptr<hotkeys::Hotkeys> service;
    };
    auto held = std::make_shared<ServiceWithShell>();
    held->shell = std::make_unique<hotkeys::AppHotkeysShell>(app, *facilities.system, [follow_ups] {
        follow_ups->refresh_assist_config();
        follow_ups->open_settings("keys");
    });
    held->port = std::make_unique<PipelineDictationPort>(std::move(pipeline));
    hotkeys::HotkeysPorts deps;
    deps.input = facilities.input;
    deps.shell = held->shell.get();
    deps.dictation = held->port.get();
    deps.org = org_hotkey_settings;
    held->service = std::make_shared<hotkeys::Hotkeys>(std::move(deps));
    auto service = std::shared_ptr<hotkeys::Hotkeys>(held, held->service.get());
    if (!slot.install(service)) return {};  // already running
    service->start(std::move(hotkeys_json));
    return {};
}

// The tray icon, its panel and their commands; the pill's ports onto the panel; the shared refresh.
void join_tray(platform::AppHandle& app, SetupPorts& parts) {
    auto& made = program_surfaces();
    made.tray_tasks->install_tray_services();
    made.tray_icon =
        std::make_unique<surfaces::TrayIcon>(app, surfaces::TrayIconPorts{made.tray_panel, made.pill, made.follow_ups});
    made.tray_icon->install_follow_ups();
    parts.make_tray_panel = [panel = made.tray_panel](platform::AppHandle& a) { return panel->make(a); };
    parts.build_tray_menu = [pill = made.pill](platform::AppHandle& a) {
        return surfaces::build_tray_menu(a, pill->dictation_flags());
    };
    parts.tray_icon_image = [pill = made.pill](platform::AppHandle&) {
        return surfaces::tray_icon_for_theme(pill->facilities().system);
    };
    parts.tray_made = [icon = made.tray_icon.get()](std::shared_ptr<platform::Tray> made_icon) {
        icon->keep_tray_icon(std::move(made_icon));
    };
    parts.show_tray_panel = [panel = made.tray_panel](platform::AppHandle& a, platform::Rect icon) {
        panel->show(a, {double(icon.x), double(icon.y), double(icon.width), double(icon.height)}, surfaces::Opener::Tray);
    };
    parts.request_quit = [panel = made.tray_panel](platform::AppHandle& a) { panel->request_quit(a); };
}

// The account view behind the tray panel's plan and word figures, and the plan's upgrade (the tray
// panel's commands start both).
Task<void> refresh_account_view(std::shared_ptr<Account> account) { (void)co_await account->account_view(false); }
Task<void> upgrade_plan(platform::System& system, std::shared_ptr<const FollowUps> follow_ups) {
    co_await upgrade_from_pill(current_plan_origins(system), std::move(follow_ups));
}
// The tray panel's "send saved": a run of every kept clip, its summary only logged.
Task<void> send_saved_clips(std::shared_ptr<OfflineQueue> queue) { (void)co_await queue->deliver_saved_clips(true); }

// The tray panel's figures (the plan and words of the cached account view, the week's words) and
// its "paste_last", the tray menu's.
surfaces::TrayPanelPorts tray_panel_ports(std::shared_ptr<Dictation> pipeline, std::shared_ptr<Account> account,
                                          std::shared_ptr<Stats> stats) {
    surfaces::TrayPanelPorts l;
    l.cached_plan_and_words = [account] { return account->cached_account_plan_and_words(); };
    l.paste_last = [pipeline] { pipeline->paste_last(PasteFrom::Tray); };
    l.week_words = [stats] { return stats->stats_view().week_words; };
    return l;
}

}  // namespace

AccountPorts account_ports_to_dictation(std::shared_ptr<Dictation> pipeline) {
    AccountPorts p;
    p.show_note = [pipeline](const std::string& text, bool ok) { pipeline->show_note(text, ok); };
    p.replace_parked_session = [pipeline](std::string origin) {
        pipeline->live_sessions().replace_parked_session(std::move(origin), true);
    };
    p.forget_parked_session = [pipeline] { pipeline->live_sessions().forget_parked_session_at_sign_out(); };
    p.apply_hotkeys = [pipeline] {
        if (auto* keys = pipeline->hotkeys()) keys->apply_hotkeys(true);
    };
    return p;
}

Runtime& program_runtime() {
    static auto* runtime = new Runtime(2, 2);  // never destroyed: tasks run until the process ends
    return *runtime;
}

SetupPorts assemble_program(platform::AppHandle& app, const platform::Platform& facilities, ProgramRouter& router,
                            std::shared_ptr<FollowUps> follow_ups) {
    Runtime& runtime = program_runtime();
    platform::System& system = *facilities.system;
    auto& built = program_surfaces();
    // The follow-ups each object below asks of the others and answers its own on.
    built.follow_ups = follow_ups;
    // The program's records: the counts (loaded by set-up), the kept dictations and the analytics
    // queue, shared by the pipeline, the account side, the tray panel and the pages' commands.
    const RecordPorts records{Stats::create(), DictationHistory::create(), analytics::Analytics::create()};
    // The program's one pipeline; the joins below keep it for the life of the process. The account
    // is made after it (its ports reach the pipeline) and takes the words of each finish.
    auto account_for_words = std::make_shared<std::shared_ptr<Account>>();
    // The pipeline's flags: it writes them, the surfaces read whether a hold owns the pill.
    const auto flags = std::make_shared<DictationFlags>();
    // The hotkey engine, once set-up has started it (below, `start_hotkeys`), and its key caps as
    // the tray panel and the resting pill show them.
    const auto keys = std::make_shared<hotkeys::HotkeysSlot>();
    const auto key_caps = [keys] { return surfaces::current_key_caps(keys->service()); };
    built.pill = surfaces::Pill::create(flags, facilities);
    // The words at the caret and the resting pill: the finish of every hold meets both.
    built.overlay = surfaces::Overlay::create({.app = app, .dictation_flags = flags, .facilities = facilities});
    built.resting_pill = surfaces::RestingPill::create({.app = app, .pill = built.pill, .key_caps = key_caps});
    auto finish = surfaces::fx_finish_surfaces(built.overlay, built.resting_pill);
    finish.add_account_words = [&app, account_for_words](std::uint64_t words) {
        if (const auto& account = *account_for_words) account->add_words_to_account_view(app, words);
    };
    DictationPorts dictation;
    dictation.facilities = facilities;
    dictation.hold.api_origin = api_origin();
    dictation.surfaces = std::move(finish);
    // The program's one delivery and private clipboard; the queue sends on the runtime its watcher runs on.
    dictation.delivery = make_platform_delivery(facilities);
    dictation.offline.executor = runtime.executor();
    dictation.offline.follow_ups = follow_ups;
    dictation.records = records;
    dictation.hotkeys = keys;
    const std::shared_ptr<Dictation> pipeline = start_dictation_pipeline(runtime.steady_executor(), std::move(dictation), flags);
    const std::shared_ptr<OfflineQueue> queue = pipeline->offline_queue();
    auto made = Account::create({.context = {.app = &app,
                                             .api_origin = api_origin(),
                                             .runtime = &runtime,
                                             .system = &system,
                                             .follow_ups = follow_ups},
                                 .ports = account_ports_to_dictation(pipeline),
                                 .analytics = records.analytics});
    if (!made) fatal_stop(made.error());
    // Kept by the set-up parts below, which live until the process ends.
    std::shared_ptr<Account> account = std::move(*made);
    *account_for_words = account;
    surfaces::TrayPorts tray;  // the clock and the waits are the panel's own
    tray.stop_dictation = [pipeline] { pipeline->stop_dictation(hotkeys::StopHow::Keep); };
    tray.toggle_hands_free = [pipeline] { pipeline->toggle_hands_free(); };
    tray.dictation_flags = flags;
    tray.key_caps = key_caps;
    tray.facilities = facilities;
    built.tray_panel = surfaces::TrayPanel::create(std::move(tray), tray_panel_ports(pipeline, account, records.stats));
    // One updater for the background loop and the settings page's "Check for updates".
    auto update = std::make_shared<UpdateApp>(UpdateApp{
        .app = app,
        .runtime = runtime,
        .system = system,
        .dictation_busy = [pipeline] { return pipeline->dictation_busy(); },
        .hold_open = [pipeline] { return pipeline->flags().hold_open.load(); },
    });
    built.settings_window = std::make_unique<surfaces::SettingsWindow>(
        surfaces::SettingsWindowPorts{.app = app, .start_watchdog = {}, .follow_ups = follow_ups});
    surfaces::SettingsWindow* settings = built.settings_window.get();
    built.tray_tasks = std::make_unique<surfaces::TrayTasks>(surfaces::TrayTaskPorts{
        .executor = runtime.executor(),
        .refresh_account = [account] { return refresh_account_view(account); },
        .upgrade = [&system, follow_ups] { return upgrade_plan(system, follow_ups); },
        .send_saved = [queue] { return send_saved_clips(queue); },
        .open_settings = [settings](std::string section) { settings->open_settings(std::move(section)); },
        .start_sign_in = [account] { account->start_sign_in(); },
        .panel = built.tray_panel,
        .pill = built.pill,
    });
    built.pill_preview = std::make_unique<surfaces::PillPreview>(surfaces::PillPreviewPorts{.sleep = {}, .pill = built.pill});
    // The program's own follow-ups of a saved change (history, live session, resting pill, page).
    surfaces::SettingsSavePorts save;
    save.replace_parked_session = [pipeline](std::string origin) {
        pipeline->live_sessions().replace_parked_session(std::move(origin));
    };
    save.clear_history = [history = records.history] { history->clear_history(); };
    save.refresh_resting_pill = [rest = built.resting_pill](platform::AppHandle&) { rest->refresh_resting_pill(); };
    save.reload_settings_page = [follow_ups] { follow_ups->reload_settings_page(); };
    built.settings_save = std::make_unique<surfaces::SettingsSave>(std::move(save));

    // What could only be joined once both sides were made: the pill's seam and ports, the
    // follow-ups, the page commands.
    surfaces::connect_pill_to_pipeline(app, built.pill);
    surfaces::install_pill_hold_ports(*built.pill, pipeline);
    built.resting_pill->install_rest_ports();
    built.overlay->install_fx_ports(*built.pill);
    install_pipeline_follow_ups(*follow_ups, pipeline);
    account->install_follow_ups();
    router.join({&runtime, [keys] { return keys->service(); }, update, [&system] { return current_plan_origins(system); },
                 account, settings,
                 built.tray_tasks.get(), built.pill_preview.get(), built.settings_save.get(), pipeline,
                 records.history, records.stats, built.pill, built.tray_panel, facilities.audio});
    settings->install_follow_ups();

    SetupPorts parts;
    parts.load_prefs = [](std::optional<std::filesystem::path> path) {
        Prefs prefs = path ? load_prefs_file(*path) : default_prefs();
        prefs_store().install(std::make_shared<PrefsStore>(std::move(path), std::move(prefs)));
    };
    parts.load_stats = [stats = records.stats](std::optional<std::filesystem::path> path) {
        stats->load_stats(std::move(path));
    };
    parts.register_pending_sign_in = [account](platform::AppHandle&) { account->pending_sign_in().clear(); };
    // The mode's delays are read from the process's update-test flag.
    parts.start_update_loop = [update](platform::AppHandle&, bool) { start_update_loop(update); };
    parts.open_settings = [settings](platform::AppHandle&, std::string_view section) {
        settings->open_settings(std::string(section));
    };
    parts.on_deep_link = [account](platform::AppHandle& a, const std::string& payload) { account->on_deep_link(a, payload); };

    parts.start_network_watcher = [&system, threads = std::make_shared<ProgramThreads>()] {
        return threads->keep(system, "", [&system] { watch_network_changes(system); });
    };
    parts.start_offline_watcher = [&runtime, queue] { runtime.spawn(queue->watch_connection()); };
    parts.make_pill_window = [pill = built.pill](platform::AppHandle& a) { pill->ensure_window(a); };
    parts.fx_enabled = [overlay = built.overlay] { return overlay->fx_enabled(); };
    parts.make_fx_window = [overlay = built.overlay](platform::AppHandle&) { overlay->ensure_fx_window(); };
    parts.start_front_watch = [rest = built.resting_pill](platform::AppHandle&) { rest->start_front_watch(); };
    parts.is_signed_in = [] { return is_signed_in(); };
    parts.warm_live = [pipeline] { pipeline->live_sessions().warm_live_if_active(api_origin()); };
    parts.start_live_keeper = [pipeline] { pipeline->live_sessions().start_rewarm_when_back(api_origin()); };
    parts.start_assist = [account](platform::AppHandle&) { account->start_assist(); };
    parts.start_hotkeys = [facilities, pipeline, follow_ups, keys](platform::AppHandle& a,
                                                                   std::optional<std::filesystem::path> path) {
        return start_hotkey_engine(a, facilities, pipeline, follow_ups, *keys, std::move(path));
    };

    parts.start_sign_in = [account](platform::AppHandle&) { account->start_sign_in(); };
    parts.toggle_hands_free = [pipeline] { pipeline->toggle_hands_free(); };
    parts.paste_last_from_tray = [pipeline] { pipeline->paste_last(PasteFrom::Tray); };
    parts.send_saved_clips = [&runtime, queue] { runtime.spawn(send_saved_clips(queue)); };
    join_tray(app, parts);
    return parts;
}

std::vector<std::string> unjoined_seams(const SetupPorts& assembled, const ProgramRouter& router) {
    std::vector<std::string> names = assembled.missing();
    if (const auto& follow_ups = program_surfaces().follow_ups) {
        for (auto& name : follow_ups->missing()) names.push_back("follow-up " + name);
    } else {
        names.emplace_back("the follow-ups");
    }
    if (!pill_seam_installed()) names.emplace_back("pill seam");
    const auto& made = program_surfaces();
    if (made.pill) {
        for (auto& port : made.pill->missing_ports()) names.push_back("pill port " + port);
    } else {
        names.emplace_back("the pill");
    }
    if (made.tray_panel) {
        for (auto& port : made.tray_panel->missing_ports()) names.push_back("tray port " + port);
    } else {
        names.emplace_back("the tray panel");
    }
    if (const auto& tray = program_surfaces().tray_tasks) {
        for (auto& port : tray->missing_tray_task_ports()) names.push_back("tray port " + port);
    } else {
        names.emplace_back("the tray panel's commands");
    }
    const std::shared_ptr<Dictation> pipeline = router.ports().dictation;
    if (!pipeline) names.emplace_back("the dictation pipeline");
    else
        for (auto& surface : pipeline->missing_finish_surfaces()) names.push_back("finish " + surface);
    return names;
}

}  // namespace vexo
