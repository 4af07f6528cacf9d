#include "app/program.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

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
#include "base/log.hpp"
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
#include "platform/desktop.hpp"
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
// How long the end waits for the hotkey engine and the runtime to stop.
constexpr std::chrono::seconds end_wait{2};

// Lets go of `last` on a thread of its own and answers whether it was gone within `at_most`: the
// threads it waits for in its end may themselves wait on the event loop, which has ended.
template <typename T>
bool ended_within(std::shared_ptr<T> last, std::chrono::seconds at_most) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([last = std::move(last), done]() mutable {
        last.reset();
        done->set_value();
    }).detach();
    return ended.wait_for(at_most) == std::future_status::ready;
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

}  // namespace

// The program's objects, made by `assemble_program` one step after the other and declared in that
// order; `end` ends them in the reverse order.
struct Program {
    Program(platform::AppHandle& app, const platform::Platform& facilities, std::shared_ptr<FollowUps> follow_ups)
        : app(app), facilities(facilities), system(*facilities.system), follow_ups(std::move(follow_ups)) {}

    platform::AppHandle& app;
    const platform::Platform& facilities;
    platform::System& system;
    // The follow-ups each object asks of the others and answers its own on.
    std::shared_ptr<FollowUps> follow_ups;
    Runtime runtime{2, 2};
    // The program's records: the counts (loaded by set-up), the kept dictations and the analytics
    // queue, shared by the pipeline, the account side, the tray panel and the pages' commands.
    RecordPorts records{Stats::create(), DictationHistory::create(), analytics::Analytics::create()};
    // The pipeline's flags: it writes them, the surfaces read whether a hold owns the pill.
    std::shared_ptr<DictationFlags> flags = std::make_shared<DictationFlags>();
    // The account view the tray panel and the settings page show: the account fills it, each
    // dictation adds its words to it.
    std::shared_ptr<AccountViewCache> account_view = std::make_shared<AccountViewCache>(follow_ups);
    // The hotkey engine, once set-up has started it (`start_hotkeys`).
    std::shared_ptr<hotkeys::HotkeysSlot> keys = std::make_shared<hotkeys::HotkeysSlot>();

    // What each hold finishes on: the pill, the words at the caret and the resting pill.
    std::shared_ptr<surfaces::Pill> pill;
    std::shared_ptr<surfaces::Overlay> overlay;
    std::shared_ptr<surfaces::RestingPill> resting_pill;
    // The program's one pipeline and its offline queue.
    std::shared_ptr<Dictation> pipeline;
    std::shared_ptr<OfflineQueue> queue;
    // The pill and the pipeline joined both ways.
    std::unique_ptr<surfaces::PillOnPipeline> pill_on_pipeline;
    // The account side; it takes the words of each finish once it is made.
    std::shared_ptr<Account> account;
    // One updater for the background loop and the settings page's "Check for updates".
    std::shared_ptr<UpdateApp> update;
    // The tray panel, the settings window and the objects behind their pages' commands.
    std::shared_ptr<surfaces::TrayPanel> tray_panel;
    std::unique_ptr<surfaces::SettingsWindow> settings_window;
    std::unique_ptr<surfaces::TrayTasks> tray_tasks;
    std::unique_ptr<surfaces::TrayIcon> tray_icon;
    std::unique_ptr<surfaces::PillPreview> pill_preview;
    std::unique_ptr<surfaces::SettingsSave> settings_save;

    // Where the page commands reach the objects; unjoined first at the end.
    ProgramRouter* router = nullptr;
    bool ended = false;

    // Answers whether every object ended: false when the hotkey engine or a task of the runtime
    // still ran after the wait, which then keeps the objects as they are to the process's end.
    bool end();

    // The hotkey engine's key caps as the tray panel and the resting pill show them.
    std::function<surfaces::TrayKeys()> key_caps() const {
        return [keys = keys] { return surfaces::current_key_caps(keys->service()); };
    }
};

bool Program::end() {
    if (ended) return false;
    ended = true;
    // Nothing reaches the objects from here on: the page commands answer that their part is
    // missing, the hotkey engine, made last (by set-up), ends and starts no hold, and the
    // runtime's tasks (the commands', the updater's, the account's, the offline watcher) are
    // stopped. The event loop has ended: a thread or task waiting on it would never return, and
    // the program would never exit. Such a one keeps the objects to the process's end.
    if (router) router->join({});
    if (auto engine = keys->take(); engine && !ended_within(std::move(engine), end_wait)) {
        log_line("app", "the hotkey engine still ran at the end: the program's objects are left as they are");
        return false;
    }
    if (runtime.stop_in_background().wait_for(end_wait) != std::future_status::ready) {
        log_line("app", "a task still ran at the end: the program's objects are left as they are");
        return false;
    }
    // The ports and follow-ups the parts answered on the pill and on each other keep them (the
    // pill's keep the resting pill, the overlay and the pipeline): taken back, each object ends
    // with the last share of it. The shell's own answers (notifications, deep links) stay: the
    // application outlives these objects.
    if (pill) pill->install_ports([](surfaces::PillPorts& l) { l = {}; });
    // The resting pill's watch of the window in front holds it.
    if (resting_pill) resting_pill->end_front_watch();
    follow_ups->install([](FollowUpPorts& h) {
        h.reload_settings_page = {};
        h.refresh_assist_config = {};
        h.refresh_tray_and_pill = {};
        h.open_settings = {};
        h.start_sign_in = {};
    });
    // The objects, in the reverse order they were made.
    settings_save.reset();
    pill_preview.reset();
    tray_icon.reset();
    tray_tasks.reset();
    settings_window.reset();
    tray_panel.reset();
    update.reset();
    account.reset();
    pill_on_pipeline.reset();
    queue.reset();
    pipeline.reset();
    resting_pill.reset();
    overlay.reset();
    pill.reset();
    return true;
}

namespace {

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
    held->port = std::make_unique<PipelineDictationPort>(pipeline->hold, pipeline->finish);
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
    l.paste_last = [finish = pipeline->finish] { finish->paste_last(PasteFrom::Tray); };
    l.week_words = [stats] { return stats->stats_view().week_words; };
    return l;
}

// Step 1, the surfaces each hold finishes on: the pill, the words at the caret and the resting pill.
// The overlay and the resting pill fill the pill's ports onto themselves as they are made.
void make_hold_surfaces(Program& p) {
    p.pill = surfaces::Pill::create(p.flags, p.facilities);
    p.overlay =
        surfaces::Overlay::create({.app = p.app, .pill = p.pill, .dictation_flags = p.flags, .facilities = p.facilities});
    p.resting_pill = surfaces::RestingPill::create({.app = p.app, .pill = p.pill, .key_caps = p.key_caps()});
}

// Step 2, the pipeline with its delivery, private clipboard and offline queue. The account is made
// after it (its ports reach the pipeline); each hold's words go to the account view it shows.
void make_pipeline(Program& p) {
    auto finish = surfaces::fx_finish_surfaces(p.overlay, p.resting_pill);
    finish.add_account_words = [view = p.account_view, app = &p.app](std::uint64_t words) {
        add_words_to_account_view(*view, *app, words);
    };
    DictationPorts dictation;
    dictation.facilities = p.facilities;
    dictation.hold.api_origin = api_origin();
    dictation.surfaces = std::move(finish);
    dictation.delivery = make_platform_delivery(p.facilities);
    // The queue sends on the runtime its watcher runs on.
    dictation.offline.executor = p.runtime.executor();
    dictation.offline.follow_ups = p.follow_ups;
    dictation.records = p.records;
    dictation.hotkeys = p.keys;
    p.pipeline = start_dictation_pipeline(p.runtime.steady_executor(), std::move(dictation), p.flags);
    p.queue = p.pipeline->offline;
}

// The pill and the pipeline joined both ways (the pipeline's pill seam, the pill's buttons into
// the hold), made once both are; and the follow-up the pipeline answers.
void make_pill_on_pipeline(Program& p) {
    p.pill_on_pipeline = std::make_unique<surfaces::PillOnPipeline>(p.app, p.pill, p.pipeline);
}

// Step 3, the account side over the pipeline, and the updater.
void make_account(Program& p) {
    auto made = Account::create({.context = {.app = &p.app,
                                             .api_origin = api_origin(),
                                             .runtime = &p.runtime,
                                             .system = &p.system,
                                             .follow_ups = p.follow_ups},
                                 .ports = account_ports_to_dictation(p.pipeline),
                                 .analytics = p.records.analytics,
                                 .view_cache = p.account_view});
    if (!made) fatal_stop(made.error());
    p.account = std::move(*made);
    p.update = std::make_shared<UpdateApp>(UpdateApp{
        .app = p.app,
        .runtime = p.runtime,
        .system = p.system,
        .dictation_busy = [hold = p.pipeline->hold] { return hold->dictation_busy(); },
        .hold_open = [flags = p.flags] { return flags->hold_open.load(); },
    });
}

// Step 4, the tray panel, the settings window and the objects behind their pages' commands.
void make_panels(Program& p) {
    const auto pipeline = p.pipeline;
    surfaces::TrayPorts tray;  // the clock and the waits are the panel's own
    tray.stop_dictation = [hold = pipeline->hold] { hold->stop_dictation(hotkeys::StopHow::Keep); };
    tray.toggle_hands_free = [hold = pipeline->hold] { hold->toggle_hands_free(); };
    tray.dictation_flags = p.flags;
    tray.key_caps = p.key_caps();
    tray.facilities = p.facilities;
    p.tray_panel = surfaces::TrayPanel::create(std::move(tray), tray_panel_ports(pipeline, p.account, p.records.stats));
    p.settings_window = std::make_unique<surfaces::SettingsWindow>(surfaces::SettingsWindowPorts{
        .app = p.app,
        .start_watchdog = {},
        .follow_ups = p.follow_ups,
        .window_in_front =
            [desktop = p.facilities.desktop] {
                const platform::WindowHandle front = desktop->foreground_window();
                const bool ours = front != 0 && desktop->window_owner(front).process == desktop->current_process_id();
                // The desktop may still name the tray panel, hidden as it lost the focus: it is in
                // front of nothing.
                if (ours && !desktop->is_window_visible(front)) return surfaces::FrontWindow{};
                return surfaces::FrontWindow{front, ours};
            },
        .dictation_busy = [hold = pipeline->hold] { return hold->dictation_busy(); },
        .follow_microphones =
            [runtime = &p.runtime, app = &p.app, audio = p.facilities.audio] {
                return surfaces::follow_settings_microphones(*runtime, *app, audio);
            },
        .idle_time = [system = &p.system]() -> std::optional<std::chrono::milliseconds> {
            auto idle = system->idle_time();
            return idle ? std::optional(*idle) : std::nullopt;
        },
    });
    surfaces::SettingsWindow* settings = p.settings_window.get();
    // The panel's commands fill the pill's ports onto the panel as they are made; the icon answers
    // the panel's "opened" and the shared refresh.
    p.tray_tasks = std::make_unique<surfaces::TrayTasks>(surfaces::TrayTaskPorts{
        .executor = p.runtime.executor(),
        .refresh_account = [account = p.account] { return refresh_account_view(account); },
        .upgrade = [system = &p.system, follow_ups = p.follow_ups] { return upgrade_plan(*system, follow_ups); },
        .send_saved = [queue = p.queue] { return send_saved_clips(queue); },
        .open_settings = [settings](std::string section) { settings->open_settings(std::move(section)); },
        .start_sign_in = [account = p.account] { account->start_sign_in(); },
        .panel = p.tray_panel,
        .pill = p.pill,
    });
    p.tray_icon = std::make_unique<surfaces::TrayIcon>(p.app, surfaces::TrayIconPorts{p.tray_panel, p.pill, p.follow_ups});
    p.pill_preview = std::make_unique<surfaces::PillPreview>(surfaces::PillPreviewPorts{.sleep = {}, .pill = p.pill});
    // The program's own follow-ups of a saved change (history, live session, resting pill, page).
    surfaces::SettingsSavePorts save;
    save.replace_parked_session = [live = pipeline->live](std::string origin) {
        live->replace_parked_session(std::move(origin));
    };
    save.clear_history = [history = p.records.history] { history->clear_history(); };
    save.refresh_resting_pill = [rest = p.resting_pill](platform::AppHandle&) { rest->refresh_resting_pill(); };
    save.reload_settings_page = [follow_ups = p.follow_ups] { follow_ups->reload_settings_page(); };
    p.settings_save = std::make_unique<surfaces::SettingsSave>(std::move(save));
}

// Step 5, the page commands' router, made at start before the application existed (the shell is
// built with its handler), joined to the parts now that they are made.
void join_router(Program& p, ProgramRouter& router) {
    p.router = &router;
    router.join({
        .runtime = &p.runtime,
        .hotkeys = [keys = p.keys] { return keys->service(); },
        .update = p.update,
        .origins = [system = &p.system] { return current_plan_origins(*system); },
        .account = p.account,
        .settings_window = p.settings_window.get(),
        .tray_tasks = p.tray_tasks.get(),
        .pill_preview = p.pill_preview.get(),
        .settings_save = p.settings_save.get(),
        .dictation = p.pipeline,
        .history = p.records.history,
        .stats = p.records.stats,
        .pill = p.pill,
        .tray_panel = p.tray_panel,
        .microphones = p.facilities.audio,
    });
}

// A set-up part over the program's objects. The tray's handlers keep their copy of the parts until
// the application ends, after the objects: a call reaches them only until they end, and answers
// nothing (an empty answer) after.
template <typename Body>
auto over_program(const std::shared_ptr<Program>& program, Body body) {
    return [weak = std::weak_ptr<Program>(program), body = std::move(body)](auto&&... args) {
        using Answer = decltype(body(std::declval<Program&>(), std::forward<decltype(args)>(args)...));
        if (const auto p = weak.lock(); p && !p->ended) return body(*p, std::forward<decltype(args)>(args)...);
        if constexpr (!std::is_void_v<Answer>) return Answer{};
    };
}

// Step 6, the shell's set-up parts bound to the program's objects.
SetupPorts shell_parts(const std::shared_ptr<Program>& program) {
    using Path = std::optional<std::filesystem::path>;
    using App = platform::AppHandle;
    return {
        .load_prefs =
            [](Path path) {
                Prefs prefs = path ? load_prefs_file(*path) : default_prefs();
                prefs_store().install(std::make_shared<PrefsStore>(std::move(path), std::move(prefs)));
            },
        .load_stats = [stats = program->records.stats](Path path) { stats->load_stats(std::move(path)); },
        .register_pending_sign_in =
            over_program(program, [](Program& p, App&) { p.account->pending_sign_in().clear(); }),
        // The mode's delays are read from the process's update-test flag.
        .start_update_loop = over_program(program, [](Program& p, App&, bool) { start_update_loop(p.update); }),
        .on_deep_link = over_program(program,
                                     [](Program& p, App& a, const std::string& payload) { p.account->on_deep_link(a, payload); }),
        // The tray icon, its panel and their commands as the shell's set-up makes and shows them.
        .make_tray_panel = over_program(program, [](Program& p, App& a) { return p.tray_panel->make(a); }),
        .build_tray_menu = over_program(program,
                                        [](Program& p, App& a) { return surfaces::build_tray_menu(a, p.pill->dictation_flags()); }),
        .tray_icon_image = over_program(
            program, [](Program& p, App&) { return surfaces::tray_icon_for_theme(p.pill->facilities().system); }),
        .tray_made = over_program(program, [](Program& p, std::shared_ptr<platform::Tray> made_icon) {
            p.tray_icon->keep_tray_icon(std::move(made_icon));
        }),
        .start_network_watcher = [system = &program->system, threads = std::make_shared<ProgramThreads>()] {
            return threads->keep(*system, "", [system] { watch_network_changes(*system); });
        },
        .start_offline_watcher = over_program(program, [](Program& p) { p.runtime.spawn(p.queue->watch_connection()); }),
        .make_pill_window = over_program(program, [](Program& p, App& a) { p.pill->ensure_window(a); }),
        .is_signed_in = [] { return is_signed_in(); },
        .warm_live = over_program(program, [](Program& p) { p.pipeline->live->warm_live_if_active(api_origin()); }),
        .start_live_keeper =
            over_program(program, [](Program& p) { p.pipeline->live->start_rewarm_when_back(api_origin()); }),
        .start_front_watch = over_program(program, [](Program& p, App&) { p.resting_pill->start_front_watch(); }),
        .start_assist = over_program(program, [](Program& p, App&) { p.account->start_assist(); }),
        .start_hotkeys = over_program(program,
                                      [](Program& p, App& a, Path path) {
                                          return start_hotkey_engine(a, p.facilities, p.pipeline, p.follow_ups, *p.keys,
                                                                     std::move(path));
                                      }),
        .open_settings = over_program(program,
                                      [](Program& p, App&, std::string_view section) {
                                          p.settings_window->open_settings(std::string(section));
                                      }),
        .open_settings_by_itself = over_program(program,
                                                [](Program& p, App&, std::string_view section) {
                                                    p.settings_window->open_settings_by_itself(std::string(section));
                                                }),
        .show_tray_panel = over_program(program,
                                        [](Program& p, App& a, platform::Rect icon) {
                                            p.tray_panel->show(a,
                                                               {double(icon.x), double(icon.y), double(icon.width),
                                                                double(icon.height)},
                                                               surfaces::Opener::Tray);
                                        }),
        .request_quit = over_program(program, [](Program& p, App& a) { p.tray_panel->request_quit(a); }),
        .start_sign_in = over_program(program, [](Program& p, App&) { p.account->start_sign_in(); }),
        .toggle_hands_free = over_program(program, [](Program& p) { p.pipeline->hold->toggle_hands_free(); }),
        .paste_last_from_tray =
            over_program(program, [](Program& p) { p.pipeline->finish->paste_last(PasteFrom::Tray); }),
        .send_saved_clips = over_program(program, [](Program& p) { p.runtime.spawn(send_saved_clips(p.queue)); }),
    };
}

}  // namespace

AccountPorts account_ports_to_dictation(std::shared_ptr<Dictation> pipeline) {
    AccountPorts p;
    p.show_note = [notices = pipeline->notices](const std::string& text, bool ok) { notices->show_note(text, ok); };
    p.replace_parked_session = [live = pipeline->live](std::string origin) {
        live->replace_parked_session(std::move(origin), true);
    };
    p.forget_parked_session = [live = pipeline->live] { live->forget_parked_session_at_sign_out(); };
    p.warm_live_session = [live = pipeline->live](const std::string& origin) { live->warm_live_if_active(origin); };
    p.apply_hotkeys = [slot = pipeline->hotkeys] {
        if (auto keys = slot->service()) keys->apply_hotkeys(true);
    };
    return p;
}

ProgramObjects::ProgramObjects() = default;

ProgramObjects::~ProgramObjects() { end(); }

void ProgramObjects::end() {
    if (!program_) return;
    // A record whose engine or runtime outlasted the end's wait stays to the process's end: what
    // still runs there reaches it.
    if (!program_->end()) (void)new std::shared_ptr<Program>(std::move(program_));
    program_.reset();
}

SetupPorts assemble_program(platform::AppHandle& app, const platform::Platform& facilities, ProgramRouter& router,
                            std::shared_ptr<FollowUps> follow_ups, ProgramObjects& objects) {
    objects.end();
    objects.program_ = std::make_shared<Program>(app, facilities, std::move(follow_ups));
    Program& program = *objects.program_;
    make_hold_surfaces(program);
    make_pipeline(program);
    make_pill_on_pipeline(program);
    make_account(program);
    make_panels(program);
    join_router(program, router);
    return shell_parts(objects.program_);
}

std::vector<std::string> unjoined_seams(const ProgramRouter& router, const FollowUps& follow_ups) {
    std::vector<std::string> names;
    for (auto& name : follow_ups.missing()) names.push_back("follow-up " + name);
    const RouterPorts joined = router.ports();
    if (joined.pill) {
        for (auto& port : joined.pill->missing_ports()) names.push_back("pill port " + port);
    } else {
        names.emplace_back("the pill");
    }
    if (joined.tray_panel) {
        for (auto& port : joined.tray_panel->missing_ports()) names.push_back("tray port " + port);
    } else {
        names.emplace_back("the tray panel");
    }
    if (joined.tray_tasks) {
        for (auto& port : joined.tray_tasks->missing_tray_task_ports()) names.push_back("tray port " + port);
    } else {
        names.emplace_back("the tray panel's commands");
    }
    if (!joined.dictation) names.emplace_back("the dictation pipeline");
    else
        for (auto& surface : joined.dictation->finish->missing_finish_surfaces()) names.push_back("finish " + surface);
    return names;
}

}  // namespace vexo
