/*
 * Carries the process from its entry to the window shell's event loop and back to an exit code,
 * through `run`, which works in a fixed order. It builds the embedded application context on its
 * own thread, decides update-test mode and installs the program's folders, then reads the command
 * line to pick one of three roads. The sign-in URL and self-test roads write one result and return
 * 0 without a log file or window. The normal road redirects the standard streams to the log file,
 * logs the start, keeps the profile in use, assembles the shell through `ShellPorts` and runs the
 * loop. After the loop it ends the objects set-up assembled. The smaller functions are the
 * decisions `run` makes, kept separate so each can be called on its own values.
 */
#include "app/startup.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include "account/dictation_history.hpp"
#include "account/sign_in.hpp"
#include "account/sign_in_url.hpp"
#include "app/program.hpp"
#include "app/router.hpp"
#include "app/self_test.hpp"
#include "app/single_instance.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "context/app_context.hpp"
#include "dictation/offline.hpp"
#include "platform/kept_files.hpp"
#include "platform/platform.hpp"
#include "shared/helpers.hpp"
#include "shared/follow_ups.hpp"
#include "shared/process_values.hpp"

namespace vexo {
namespace {

// Writes until the whole text is out, because one `write` may take only part of it. A call that
// fails or writes nothing ends the loop quietly, and the rest of the text is dropped.
void write_fd_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Flushes stdio's own buffer first, so text already printed through `stderr` comes before this
// line. The line then goes straight to the descriptor with its newline in one buffer.
void print_error_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fflush(stderr);
    write_fd_whole(STDERR_FILENO, line);
}

}  // namespace

// The log and both stream layers are flushed by hand because `_Exit` runs no atexit handlers and
// no static destructors, so nothing buffered would be written afterwards.
void end_process(int code) {
    log_flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

// Unlike `end_process` this does not flush the log. It ends through `abort`, which raises SIGABRT.
void fatal_stop(std::string_view message) {
    std::cout.flush();
    std::fflush(nullptr);
    print_error_line(message);
    std::abort();
}

// Only the first occurrence of `flag` counts, even when it has no value. For {"--out", "a",
// "--out", "b"} the answer is "a", and for {"x", "--out"} it is none.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != flag) continue;
        if (i + 1 < args.size()) return args[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

void write_result(const std::vector<std::string>& args, std::string_view text) {
    if (auto out = flag_value(args, "--out")) {
        // A failed write is only reported. The caller still returns 0, as the header says.
        if (auto written = write_whole(*out, text); !written)
            print_error_line("the result could not be written to " + *out + ": " + written.error());
        return;
    }
    // The newline is appended before writing so the text and its line end reach `std::cout` in one
    // insertion, which then flushes.
    std::string line(text);
    line += '\n';
    std::cout << line << std::flush;
}

void install_crypto_provider() {
    static std::once_flag once;
    // `call_once` runs OpenSSL's string loading and libsodium's set-up once even when several
    // threads call at the same time. Later calls return without doing anything.
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        crypto_ready();
    });
}

Mode choose_road(const std::vector<std::string>& args) {
    // "--sign-in-url" anywhere wins over "--self-test". {"--self-test", "a.wav", "--sign-in-url"}
    // gives SignInUrl.
    for (const auto& a : args)
        if (a == "--sign-in-url") return {Road::SignInUrl, {}};
    // A "--self-test" with no argument after it is not a self-test: {"--self-test"} falls through
    // to Normal.
    if (auto clip = flag_value(args, "--self-test")) return {Road::SelfTest, *clip};
    return {Road::Normal, {}};
}

std::string unopened_display_text(std::string_view display) {
    return std::string(product_name) + " cannot open the X11 display \"" + std::string(display) +
           "\" named by DISPLAY: its X server has ended or refuses this user. Only --sign-in-url and --self-test "
           "run without a display.";
}

std::optional<int> stop_without_desktop(const std::vector<std::string>& args, bool desktop,
                                        const std::optional<std::string>& unopened_display) {
    // Answers none, meaning carry on, when a desktop exists or a one-shot road was chosen. Only
    // the normal road without a desktop is stopped.
    if (desktop || choose_road(args).road != Road::Normal) return std::nullopt;
    // The message names the display when DISPLAY named one that did not open, and gives the
    // general no-desktop text when none was named.
    print_error_line(unopened_display ? unopened_display_text(*unopened_display) : std::string(no_desktop_text));
    return exit_no_desktop;
}

bool started_at_login(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--autostart") return true;
    return false;
}

UpdateTestDecision decide_update_test(std::string_view identifier, const EnvLookup& env,
                                      const std::optional<std::filesystem::path>& app_data_folder,
                                      const std::function<bool(const std::filesystem::path&)>& exists) {
    std::optional<std::filesystem::path> marker;
    if (app_data_folder) marker = platform::kept_path(*app_data_folder, platform::KeptFile::UpdateTestMarker);
    // The environment variable comes first. The marker file is only looked at when the variable is
    // unset, so VORLO_SELFTEST=0 keeps the mode off even with a marker present.
    std::optional<std::string> value = env("VORLO_SELFTEST");
    if (!value && marker && exists(*marker)) value = "1";
    UpdateTestDecision decision;
    // Both conditions are needed. For identifier "x.updatetest", an unset variable and an existing
    // marker, the value becomes "1" and the mode is on. For identifier "x" it stays off whatever
    // the value.
    decision.on = identifier.ends_with(".updatetest") && value == "1";
    // The marker path is recorded whenever the mode is on, including when the environment variable
    // turned it on and the marker file does not exist.
    if (decision.on) decision.marker = marker;
    return decision;
}

AppFolders program_folders(const platform::KnownFolders& known, bool update_test) {
    // Update-test mode chooses a different local folder name, so a test run keeps its data apart
    // from a normal one.
    auto local = platform::local_program_folders(known, local_app_folder_name(update_test));
    return {local.data, local.state, local.cache};
}

std::optional<std::filesystem::path> log_folder(const EnvLookup& env, const std::optional<std::filesystem::path>& state) {
    // Only the exact text "0" turns the log off. "false", "00" or an empty value leave it on.
    if (env("VEXO_DICTATION_LOG") == "0") return std::nullopt;
    if (!state) return std::nullopt;
    // The folder is the parent of the kept log file's path, so the folder and the file name come
    // from the same `kept_path` rule.
    return platform::kept_path(*state, platform::KeptFile::Log).parent_path();
}

// The limit is strictly above 2,097,152 bytes: 2,097,153 truncates and 2,097,152 does not. An
// unknown size never truncates.
bool log_needs_truncation(std::optional<std::uintmax_t> size) { return size && *size > log_truncate_above; }

std::optional<std::filesystem::path> open_log_file(platform::System& system) {
    const auto state = app_state_folder();
    auto folder = log_folder([&](std::string_view name) { return system.env_raw(name); }, state);
    // A folder is only returned when the state folder exists, so `*state` below is set whenever
    // this line is passed.
    if (!folder) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return std::nullopt;
    const auto kept = platform::kept_path(*state, platform::KeptFile::Log);
    // The absolute path is what gets reported in the log. If it cannot be formed, the kept path is
    // used as it stands.
    auto file = std::filesystem::absolute(kept, ec);
    if (ec) file = kept;
    std::optional<std::uintmax_t> size;
    // A size that cannot be read, for example because the file does not exist yet, stays unknown
    // and so counts as small.
    if (auto n = std::filesystem::file_size(file, ec); !ec) size = n;
    // From here on, standard output and standard error go to the log file. When the redirection
    // fails no log path is reported, and the streams stay where they were as far as this code is
    // concerned.
    if (!system.redirect_std_streams(file, log_needs_truncation(size))) return std::nullopt;
    return file;
}

namespace {

// The dictations a start that used another profile kept in its local folder (its history and its
// saved clips), carried over into the profile in use: they show in its history and its queue sends
// them. What cannot be carried over stays where it is, and the log says where.
void carry_over_dictations(const std::vector<std::filesystem::path>& others) {
    const auto suffix = profile_suffix();
    // The profile suffix, when present, is passed to `kept_path` so the clips folder is looked up
    // under this profile's name.
    const auto profile = suffix ? std::optional<std::string_view>(*suffix) : std::nullopt;
    for (const auto& folder : others) {
        std::error_code ec;
        const auto history_file = platform::kept_path(folder, platform::KeptFile::History);
        if (std::filesystem::exists(history_file, ec)) {
            // A fresh history object takes in the other folder's history file. It answers the
            // count of new entries or an error text, and only the log records which.
            if (auto taken = DictationHistory::create()->take_in_history(history_file))
                log_line("app", "the dictations kept at " + history_file.string() + " are carried over into this "
                                "profile's history (" + std::to_string(*taken) + " new)");
            else
                log_line("app", "the dictations kept at " + history_file.string() + " stay there: " + taken.error());
        }
        const auto clips = platform::kept_path(folder, platform::KeptFile::PendingDictations, profile);
        // Counted before the move so the log can tell how many stayed behind. For 5 waiting and 3
        // moved, it logs 3 carried over and 2 staying.
        const auto waiting = list_pending(clips).size();
        if (waiting == 0) continue;
        const auto store = pending_store();
        // Without a pending store nothing is moved, and every waiting clip is reported as staying
        // where it is.
        const std::uint64_t moved = store ? take_in_clips(*store, clips) : 0;
        if (moved > 0)
            log_line("app", std::to_string(moved) + " saved dictation(s) kept at " + clips.string() +
                                " are carried over into this profile's, to be sent from here");
        if (moved < waiting)
            log_line("app", std::to_string(waiting - moved) + " saved dictation(s) stay at " + clips.string() +
                                ": they do not open under this computer's key, or could not be written here");
    }
}

}  // namespace

void keep_profile_in_use(platform::System& system, std::string_view identifier, bool update_test) {
    const auto known = system.known_folders();
    const auto profile = platform::profile_in_use(known, local_app_folder_name(update_test), identifier);
    // Logs nothing when no earlier folder is in use. Otherwise the line reads "...A stay in use;
    // the ones at B and C are left as they are".
    auto say = [](const char* what, const std::optional<std::filesystem::path>& used,
                  const std::vector<std::filesystem::path>& unused) {
        if (!used) return;
        std::string line = std::string(what) + used->string() + " stay in use";
        for (std::size_t i = 0; i < unused.size(); ++i)
            line += (i == 0 ? "; the ones at " : " and ") + unused[i].string();
        if (!unused.empty()) line += " are left as they are";
        log_line("app", line);
    };
    say("the history, clips and log at ", profile.earlier_local, profile.unused_local);
    say("the settings at ", profile.earlier_roaming, profile.unused_roaming);
    // A failure to note the folders is logged and start-up carries on.
    if (auto noted = platform::note_earlier_folders(known, profile); !noted)
        log_line("app", "the folders in use could not be noted for a start without LOCALAPPDATA or APPDATA: " +
                            noted.error());
    // A start without the variables, before this profile was noted, used the XDG folders: what it
    // kept of the person's dictations comes along into the profile in use.
    if (profile.earlier_local) carry_over_dictations(profile.unused_local);
}

// For version "1.2", at login, site "s" and api "a", the line is the product name followed by "
// 1.2 at login starting (site s, api a)".
std::string first_log_line(std::string_view version, bool at_login, std::string_view site, std::string_view api) {
    std::string line(product_name);
    line += ' ';
    line += version;
    if (at_login) line += " at login";
    line += " starting (site ";
    line += site;
    line += ", api ";
    line += api;
    line += ')';
    return line;
}

std::string self_test_result(const std::vector<std::string>& args, std::string_view version) {
    if (auto token_file = flag_value(args, "--token-file")) {
        auto text = read_whole(*token_file);
        // An unreadable token file ends the self-test before it runs. The answer is compact JSON
        // with "ok" false and the read error, and it is still written as the result with exit code
        // 0.
        if (!text) {
            Json error = Json::object();
            error["ok"] = false;
            error["error"] = "token file: " + text.error();
            return json_compact(error);
        }
        // Surrounding white space, such as a file's trailing newline, is trimmed before the token
        // is used.
        set_self_test_token(std::string(trim(*text)));
    }
    // The empty default is only reached when this is called without "--self-test". `run` gets here
    // only through `choose_road`, which needs its value.
    auto clip = flag_value(args, "--self-test").value_or("");
    return json_pretty(self_test(clip, std::string(product_name) + " " + std::string(version)));
}

ShellPorts program_shell_ports(std::shared_ptr<ProgramRouter> router, std::shared_ptr<FollowUps> follow_ups) {
    ShellPorts parts;
    parts.follow_ups = follow_ups;
    // The shared `follow_ups` is captured by value, so the second-launch handler keeps it alive as
    // long as the shell holds the handler.
    parts.on_second_launch = [follow_ups](platform::AppHandle&, std::vector<std::string> args, std::string cwd) {
        on_second_launch(*follow_ups, args, cwd);
    };
    parts.route_command = command_router(router);
    // The same `ProgramObjects` is held by the returned ports and captured by the set-up lambda.
    // Set-up fills it, and `run` later ends what it holds.
    parts.program = std::make_shared<ProgramObjects>();
    parts.setup_app = [router, follow_ups, program = parts.program](platform::AppHandle& app, bool update_test,
                                                                    bool at_login) {
        setup_app(app, update_test, at_login, assemble_program(app, platform::platform(), *router, follow_ups, *program));
    };
    return parts;
}

void assemble_shell(platform::AppBuilder& builder, ShellPorts parts, bool update_test, bool at_login) {
    // Facilities are registered one after another in this fixed order. The set-up callback comes
    // last, after all of them.
    builder.single_instance(std::move(parts.on_second_launch));
    builder.command_handler(std::move(parts.route_command));
    builder.deep_links();
    builder.updater({});
    builder.notifications();
    builder.global_shortcuts();
    builder.autostart({"--autostart"});
    builder.setup([setup = std::move(parts.setup_app), follow_ups = parts.follow_ups, update_test,
                   at_login](platform::AppHandle& app) {
        // A second launch's link goes through the shell's deep-link facility. The application
        // lives until the process ends.
        follow_ups->install([&app](FollowUpPorts& h) {
            // The link handler keeps a raw pointer to the application. The comment above is what
            // makes that valid: the application outlives every call.
            h.deep_link_args = [app = &app](const std::vector<std::string>& args) { return app->deliver_link_args(args); };
        });
        // Account services are installed on the follow-ups before the program's own set-up, which
        // receives them through the assembly.
        install_account_services(app, *follow_ups);
        // A `ShellPorts` whose `setup_app` is empty still gets the deep-link and account wiring;
        // only the program's assembly is skipped.
        if (setup) setup(app, update_test, at_login);
    });
}

int run(const std::optional<std::string>& unopened_display) {
    const auto& bundle = platform::platform();
    // Every later step goes through `system`, so a missing platform stops at once.
    if (!bundle.system) fatal_stop("no platform was installed");
    platform::System& system = *bundle.system;

    // 1. The embedded context, on a thread with a large stack; nothing else runs meanwhile. Its
    // permission list lets the router's commands through (a bad row of the router stops here).
    auto router = ProgramRouter::create();
    // A router that cannot be created has no page commands to put in the context's permission
    // list, so start-up stops here.
    if (!router) fatal_stop("the page commands: " + router.error());
    const std::vector<PageCommand> page_commands = (*router)->page_commands();
    std::optional<AppContext> context;
    auto context_thread = system.spawn_thread("vexo-context", context_stack_bytes,
                                              [&] { context = build_app_context(system, page_commands); });
    if (!context_thread) {
        // Nothing has run yet and no log is open: the line goes to standard error, and the code is
        // the same as for a context that fails while it is built.
        print_error_line("unable to create thread with 8MiB stack");
        // `end_process` does not return, so this branch never falls through to the join with an
        // empty thread.
        end_process(exit_context_failed);
    }
    // Either a failed join or a context that was never assigned counts as the context failing.
    // Both give `exit_context_failed`.
    if (auto joined = (*context_thread)->join(); !joined || !context) {
        print_error_line("the generated application context failed during its creation");
        return exit_context_failed;
    }
    const std::string& version = context->config.version;

    // 2. Update-test mode, decided before any other thread of the program starts; then the
    // program's folders, whose name it decides.
    auto env = [&](std::string_view name) { return system.env_raw(name); };
    const auto known = system.known_folders();
    auto update_test =
        decide_update_test(context->config.identifier, env,
                           platform::roaming_program_folder(known, context->config.identifier),
                           [](const std::filesystem::path& p) {
                               std::error_code ec;
                               return std::filesystem::exists(p, ec);
                           });
    // The mode and the folders are installed before the command-line roads, so even the one-shot
    // roads see the update-test folders.
    set_update_test_mode(update_test.on);
    set_update_test_marker(update_test.marker);
    app_folders().install(std::make_shared<AppFolders>(program_folders(known, update_test.on)));

    // 3-5. The command line and the one-shot roads: no log file, no window.
    auto args = system.args();
    auto mode = choose_road(args);
    if (mode.road == Road::SignInUrl) {
        auto api = parse_url(api_origin());
        if (!api) fatal_stop("api url");
        name_control_plane(*api);
        // The sign-in road starts a new PKCE attempt and writes the URL carrying its challenge and
        // state. A failing random source is fatal.
        auto attempt = new_pkce();
        if (!attempt) fatal_stop("the secure random source failed: " + attempt.error());
        write_result(args, sign_in_url(system, attempt->challenge, attempt->state));
        return 0;
    }
    if (mode.road == Road::SelfTest) {
        // The self-test road needs the TLS set-up, which the sign-in road skips.
        install_crypto_provider();
        auto api = parse_url(api_origin());
        if (!api) fatal_stop("api url");
        name_control_plane(*api);
        write_result(args, self_test_result(args, version));
        return 0;
    }

    // 6-8. Normal mode.
    auto log_path = open_log_file(system);
    install_crypto_provider();
    auto api = parse_url(api_origin());
    if (!api) fatal_stop("the API address is a URL");
    name_control_plane(*api);

    // 9-10.
    args = system.args();
    bool at_login = started_at_login(args);
    log_line("app", first_log_line(version, at_login, site_origin(), api_origin()));
    if (log_path) log_line("app", "log at " + log_path->string());
    // Said on standard error too, which a start from a menu shows nowhere.
    if (unopened_display) {
        log_line("app", unopened_display_text(*unopened_display));
        return exit_no_desktop;
    }
    if (update_test.on) log_line("app", "update test: no keys, microphone, tray, links or autostart");
    keep_profile_in_use(system, context->config.identifier, update_test.on);

    // 11-13. The window shell.
    if (!bundle.shell) fatal_stop("error while building the app: no window shell");
    auto builder = bundle.shell->builder();
    // The program's one set of follow-ups: the second launch, the shell's set-up and the assembly
    // share it.
    auto shell_ports = program_shell_ports(*router, std::make_shared<FollowUps>());
    // A copy of the pointer is kept because `shell_ports` is moved into the builder on the next
    // line.
    const std::shared_ptr<ProgramObjects> program = shell_ports.program;
    assemble_shell(*builder, std::move(shell_ports), update_test.on, at_login);
    auto app = builder->build(shell_config(*context));
    if (!app) fatal_stop("error while building the app: " + app.error());
    // This call blocks for the whole life of the window shell and answers the loop's exit code.
    const int code = (*app)->run();
    // The loop has returned: the program's objects end, while the application they were made for
    // still exists.
    program->end();
    return code;
}

}  // namespace vexo
