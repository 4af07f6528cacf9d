#pragma once
// The process from its entry to the window shell's event loop: the embedded context, update-test
// mode, the command line and its three roads (sign-in URL, self-test, normal), the log file and
// the assembly of the window shell. The decisions are plain functions so tests can drive them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "platform/system.hpp"
#include "shared/follow_ups.hpp"
#include "shared/process_values.hpp"

namespace vexo {

inline constexpr std::string_view product_name = "Vorlo";
inline constexpr std::uint64_t log_truncate_above = 2'097'152;
// The context could not be built, or its thread could not start.
inline constexpr int exit_context_failed = 101;
// No desktop session: no display is named, or the one named does not open.
inline constexpr int exit_no_desktop = 102;
inline constexpr std::string_view no_desktop_text =
    "Vorlo needs a desktop session: no X11 display is named (DISPLAY). Only --sign-in-url and --self-test run "
    "without one.";

// Start-up through the installed platform; answers the exit code. In normal mode it answers only
// when the event loop ends. With `unopened_display` (DISPLAY's value, when it names a display that
// does not open) normal mode opens the log where it lives, says there which display did not open,
// and answers `exit_no_desktop` before anything else of the profile is touched.
int run(const std::optional<std::string>& unopened_display = std::nullopt);

// Ends the process with `code` after flushing the standard streams, without running static
// destructors: threads of the program may still be running and using them.
[[noreturn]] void end_process(int code);
// A fatal stop: the message on standard error, then an abnormal end.
[[noreturn]] void fatal_stop(std::string_view message);

// The argument after the first one equal to `flag`; none when there is none or it is the last.
std::optional<std::string> flag_value(const std::vector<std::string>& args, std::string_view flag);

// The one-shot modes' output: the whole content of the "--out" file (no line end added), else
// standard output with one line end. A file that cannot be written is reported on standard
// error; the exit code stays 0.
void write_result(const std::vector<std::string>& args, std::string_view text);

// The TLS stack's process-wide cryptography set-up; a second call changes nothing.
void install_crypto_provider();

enum class Road { SignInUrl, SelfTest, Normal };

struct Mode {
    Road road = Road::Normal;
    std::string clip;  // the self-test's WAV path
};

Mode choose_road(const std::vector<std::string>& args);
// Normal mode is the tray, the pill and the keys, so it needs a desktop session: without one it
// says so on standard error and answers `exit_no_desktop`. The command-line roads run anywhere
// (none).
// `unopened_display` is DISPLAY's value when it names a display that does not open; the line then
// names it.
std::optional<int> stop_without_desktop(const std::vector<std::string>& args, bool desktop,
                                        const std::optional<std::string>& unopened_display = std::nullopt);
std::string unopened_display_text(std::string_view display);
bool started_at_login(const std::vector<std::string>& args);

// Raw environment lookup: none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct UpdateTestDecision {
    bool on = false;
    std::optional<std::filesystem::path> marker;  // only when on
    friend bool operator==(const UpdateTestDecision&, const UpdateTestDecision&) = default;
};

// `app_data_folder` is the roaming folder named like the identifier, where the marker is looked for.
UpdateTestDecision decide_update_test(std::string_view identifier, const EnvLookup& env,
                                      const std::optional<std::filesystem::path>& app_data_folder,
                                      const std::function<bool(const std::filesystem::path&)>& exists);

// The program's local app folders under the platform's known folders.
AppFolders program_folders(const platform::KnownFolders& known, bool update_test);

// The log's folder in the state folder (platform/kept_files.hpp), or none when the log is off ("0"
// exactly) or there is no state folder.
std::optional<std::filesystem::path> log_folder(const EnvLookup& env, const std::optional<std::filesystem::path>& state);
// Whether the log file is emptied at start; an unknown size counts as small.
bool log_needs_truncation(std::optional<std::uintmax_t> size);
// Makes the folder (under `app_state_folder`), opens the file and points the standard streams at
// it; the file's full path, or none when there is no log file.
std::optional<std::filesystem::path> open_log_file(platform::System& system);

// "[app] " is added by the log.
// Logs the earlier profile folders in use (and the XDG ones they keep out of use) and notes them
// for the starts without LOCALAPPDATA or APPDATA. The dictations a start kept in those XDG folders
// (history and saved clips) are carried over into the profile in use.
void keep_profile_in_use(platform::System& system, std::string_view identifier, bool update_test);

std::string first_log_line(std::string_view version, bool at_login, std::string_view site, std::string_view api);

// The self-test road after the context: the text handed to `write_result`.
std::string self_test_result(const std::vector<std::string>& args, std::string_view version);

class ProgramRouter;
class ProgramObjects;

// What the shell is assembled with; the program's own parts by default.
struct ShellPorts {
    // The follow-ups the program's parts ask of each other: the shell's deep-link facility and the
    // notifications are installed on them when the application is set up.
    std::shared_ptr<FollowUps> follow_ups;
    std::function<void(platform::AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_launch;
    platform::CommandHandler route_command;
    std::function<void(platform::AppHandle&, bool update_test, bool at_login)> setup_app;
    // Where the program's own set-up keeps the objects it assembles, to end them once the shell's
    // loop has returned.
    std::shared_ptr<ProgramObjects> program = nullptr;
};
// The program's own: the pages' commands go to `router`, which set-up's assembly joins; the
// second launch and the assembly share `follow_ups`.
ShellPorts program_shell_ports(std::shared_ptr<ProgramRouter> router, std::shared_ptr<FollowUps> follow_ups);

// Registers the facilities in their fixed order.
void assemble_shell(platform::AppBuilder& builder, ShellPorts parts, bool update_test, bool at_login);

}  // namespace vexo
