#pragma once
// The self-update around the updater facility: one run at a time, the feed override of
// update-test mode, waiting until no dictation is under way, the failure kinds with their texts,
// the log lines, the background loop and the settings page's "Check for updates" command.
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/updater.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"

namespace vexo {

enum class UpdateErrorKind { Check, Download, Signature, Install };

// The failure of an update run, with the facility's own text.
struct UpdateError {
    UpdateErrorKind kind;
    std::string detail;
};

// What the person reads for each kind, in the order of the kinds.
inline constexpr std::array<std::string_view, 4> update_error_texts = {
    "Could not check for updates. The update server did not answer, which usually means this computer is "
    "offline. Check your connection, then try again. The app also checks on its own every few hours.",
    "A new version was found, but it did not download. The connection may have dropped. Try again in a few "
    "minutes; the app also tries on its own.",
    "A new version was found, but it did not pass the safety check, so it was not installed. Your version keeps "
    "working. Try again later; if this keeps happening, download the app again from the website.",
    "A new version was downloaded, but it could not be installed. Your version keeps working. Restart the "
    "computer, then try again.",
};

std::string_view update_error_text(UpdateErrorKind kind);
// The display text, for the log.
std::string describe_update_error(const UpdateError& error);

// Set while a run is under way, so a second run does nothing.
inline std::atomic<bool> install_under_way{false};

inline constexpr std::chrono::seconds update_first_delay{30};
inline constexpr std::chrono::seconds update_period{21600};
inline constexpr std::chrono::seconds update_test_first_delay{3};
inline constexpr std::chrono::seconds update_test_period{10};
// How long the installation waits before asking again whether a dictation is under way.
inline constexpr std::chrono::seconds dictation_wait{30};

// The application as the update runs see it: the shell, the runtime their tasks run on, the
// process facilities, and what they ask of the dictation pipeline. Shared by every task.
struct UpdateApp {
    platform::AppHandle& app;
    Runtime& runtime;
    platform::System& system;
    // A dictation is under way or its words are still awaited.
    std::function<bool()> dictation_busy;
    // A hold is open (the keys are down or a hands-free dictation runs).
    std::function<bool()> hold_open;
    // Waits for the given time; the runs' only clock.
    std::function<Task<void>(std::chrono::seconds)> wait = [](std::chrono::seconds d) { return sleep_for(d); };
    // Where downloaded packages are kept; none: the local app folder's "updates" (or a folder of
    // this user's own under the temporary folder when there is no local app folder).
    std::optional<std::filesystem::path> package_folder{};
    // Extra trusted roots (PEM) for the update host; tests trust their local host with it.
    std::string extra_roots_pem{};
};

using UpdateHandle = std::shared_ptr<UpdateApp>;

using UpdateOutcome = std::expected<void, UpdateError>;

// An updater from the configuration the shell was built with, the feed replaced in update-test
// mode by VORLO_UPDATE_FEED (or the marker file's text) when that is an https URL.
Result<Updater> build_updater(const UpdateApp& app);

// One complete run: check, download and verify, wait for dictations, install.
Task<UpdateOutcome> check_and_install(UpdateHandle app);

// The background loop: the first delay, then a run every period. Never returns.
Task<void> update_loop(UpdateHandle app, std::chrono::seconds first_delay, std::chrono::seconds period);
// Starts the loop on the runtime with the delays of the mode (update-test or normal).
void start_update_loop(UpdateHandle app);

// Runs `check_and_install` and logs its error.
Task<void> install_task(UpdateHandle app);
// Starts `install_task` on the runtime; returns at once.
void spawn_install(UpdateHandle app);

// The settings page's "Check for updates": always one JSON text for the person.
Task<Json> settings_check_update(UpdateHandle app);

}  // namespace vexo
