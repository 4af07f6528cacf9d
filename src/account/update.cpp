/*
 * Runs the self-update. check_and_install builds an Updater from the shell's configuration and
 * checks the feed. It then downloads and verifies the package, waits until no dictation is busy,
 * and launches the installer. The atomic install_under_way flag is set by exchange and cleared by
 * RunGuard, so only one run proceeds at a time, whether update_loop, spawn_install or the settings
 * command started it. Each failure becomes an UpdateError whose kind picks both the log text and
 * the text the person reads.
 */
#include "base/gcc12_coroutines.hpp"

#include "account/update.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "shared/process_values.hpp"

namespace vexo {
namespace {

void log_update(std::string_view text) { log_line("update", text); }

UpdateError error(UpdateErrorKind kind, std::string detail) { return UpdateError{kind, std::move(detail)}; }

std::string trim(std::string_view text) {
    const char* space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

// Update-test mode's feed: VORLO_UPDATE_FEED, else the marker file's text; only an https URL.
std::optional<std::string> feed_override(platform::System& system) {
    // The environment variable takes precedence over the marker file. A missing or unreadable
    // marker means there is no override.
    auto text = platform::env_text(system, "VORLO_UPDATE_FEED");
    if (!text) {
        auto marker = update_test_marker();
        if (!marker) return std::nullopt;
        auto content = read_whole(*marker);
        if (!content) return std::nullopt;
        text = std::move(*content);
    }
    std::string candidate = trim(*text);
    auto url = parse_url(candidate);
    // A value that does not parse or is not https is ignored, and the configured endpoints stay in
    // place.
    if (!url || url->scheme != "https") return std::nullopt;
    return candidate;
}

std::filesystem::path default_package_folder() {
    // A kept downloads folder, when the platform provides one, is used before the temporary
    // folder.
    if (auto folder = kept_path(platform::KeptFile::UpdateDownloads)) return *folder;
#ifdef _WIN32
    // Windows gives every user a temporary folder of their own.
    return std::filesystem::temp_directory_path() / "vexo-dictation-updates";
#else
    // The effective user id gives each user a folder of their own: user 1000, for example, gets
    // "...-updates-1000".
    return std::filesystem::temp_directory_path() / ("vexo-dictation-updates-" + std::to_string(::geteuid()));
#endif
}

// Clears `install_under_way` on every way out of a run.
struct RunGuard {
    ~RunGuard() { install_under_way.store(false); }
};

std::string up_to_date_line(const UpdateApp& app) { return "up to date (" + app.app.config().version + ")"; }

}  // namespace

// The kind's numeric value indexes update_error_texts, so the array must keep the order of
// UpdateErrorKind's members.
std::string_view update_error_text(UpdateErrorKind kind) { return update_error_texts[static_cast<std::size_t>(kind)]; }

std::string describe_update_error(const UpdateError& e) {
    switch (e.kind) {
        case UpdateErrorKind::Check: return "could not check: " + e.detail;
        case UpdateErrorKind::Download: return "the download failed: " + e.detail;
        case UpdateErrorKind::Signature: return "refused: the download does not match its signature (" + e.detail + ")";
        case UpdateErrorKind::Install: return "the installer could not start: " + e.detail;
    }
    // Reached only for a value outside the four kinds, in which case the bare detail is returned.
    return e.detail;
}

Result<Updater> build_updater(const UpdateApp& app) {
    const auto& shell = app.app.config();
    UpdaterConfig config;
    config.endpoints = shell.updater_endpoints;
    config.pubkey = shell.updater_pubkey;
    config.install_mode = "passive";
    config.current_version = shell.version;
    // A folder set on the app replaces the default one. value_or still computes the default,
    // because its argument is always evaluated.
    config.package_folder = app.package_folder.value_or(default_package_folder());
    config.extra_roots_pem = app.extra_roots_pem;
    if (update_test_mode())
        if (auto feed = feed_override(app.system)) config.endpoints = {*feed};
    return Updater::build(std::move(config));
}

Task<UpdateOutcome> check_and_install(UpdateHandle app) {
    // exchange sets the flag and returns its previous value, so a concurrent second run sees true
    // and returns success without doing anything. The guard is built only after this check, so the
    // losing run never clears the winning run's flag.
    if (install_under_way.exchange(true)) {
        log_update("an install is already under way: not started twice");
        co_return UpdateOutcome();
    }
    RunGuard guard;

    auto updater = build_updater(*app);
    if (!updater) co_return std::unexpected(error(UpdateErrorKind::Check, updater.error()));
    auto found = co_await updater->check();
    if (!found) co_return std::unexpected(error(UpdateErrorKind::Check, found.error()));
    // A check that succeeds with no update is a success, logged as up to date.
    if (!*found) {
        log_update(up_to_date_line(*app));
        co_return UpdateOutcome();
    }
    const AvailableUpdate& update = **found;
    log_update(update.current_version + " -> " + update.version);

    auto package = co_await updater->download(update);
    if (!package) {
        // Only a signature failure keeps its own kind; every other download failure becomes
        // Download.
        auto kind = package.error().kind == DownloadFailure::Signature ? UpdateErrorKind::Signature
                                                                       : UpdateErrorKind::Download;
        co_return std::unexpected(error(kind, package.error().text));
    }
    log_update(update.version + " downloaded and its signature verified");

    // A dictation may begin between the last look and the launch: the install asks once more
    // right before it starts the installer, and a run that lost that race waits again.
    const std::function<bool()> quiet = [&] { return !app->dictation_busy() && !app->hold_open(); };
    for (;;) {
        while (app->dictation_busy()) co_await app->wait(dictation_wait);
        log_update("installing " + update.version);
        auto launched = updater->install(app->app, *package, quiet);
        // A launch error ends the run with Install. Any result other than Started means quiet was
        // false, so the loop waits and tries again.
        if (!launched) co_return std::unexpected(error(UpdateErrorKind::Install, launched.error()));
        if (*launched == Launch::Started) break;
        log_update("a dictation began: the installation waits");
        co_await app->wait(dictation_wait);
    }
    // The installer normally ends the process; should the launch return, start again.
    app->app.restart();
    co_return UpdateOutcome();
}

Task<void> update_loop(UpdateHandle app, std::chrono::seconds first_delay, std::chrono::seconds period) {
    co_await app->wait(first_delay);
    for (;;) {
        // Errors are logged and the loop carries on. A run skipped because another run is under
        // way counts as success, so nothing is logged here.
        auto outcome = co_await check_and_install(app);
        if (!outcome)
            log_update(describe_update_error(outcome.error()) + "; trying again in " + std::to_string(period.count()) +
                       " s");
        co_await app->wait(period);
    }
}

void start_update_loop(UpdateHandle app) {
    const bool test = update_test_mode();
    // In test mode the first check comes after 3 s and then every 10 s. In normal mode the first
    // check comes after 30 s and then every 21600 s, which is six hours.
    auto first = test ? update_test_first_delay : update_first_delay;
    auto period = test ? update_test_period : update_period;
    // The runtime reference is taken before app is moved into the task, so it never reads a
    // moved-from pointer.
    Runtime& runtime = app->runtime;
    runtime.spawn(update_loop(std::move(app), first, period));
}

Task<void> install_task(UpdateHandle app) {
    auto outcome = co_await check_and_install(std::move(app));
    if (!outcome) log_update(describe_update_error(outcome.error()));
}

void spawn_install(UpdateHandle app) {
    Runtime& runtime = app->runtime;
    runtime.spawn(install_task(std::move(app)));
}

// Both check failures are collected here, so they share the single log line and the person's text
// at the end.
Task<Json> settings_check_update(UpdateHandle app) {
    std::optional<UpdateError> failure;
    auto updater = build_updater(*app);
    if (!updater) {
        failure = error(UpdateErrorKind::Check, updater.error());
    } else {
        auto found = co_await updater->check();
        if (!found) {
            failure = error(UpdateErrorKind::Check, found.error());
        } else if (!*found) {
            log_update(up_to_date_line(*app));
            co_return Json("You have the latest version (" + app->app.config().version + ").");
        } else {
            std::string version = (*found)->version;
            // The version is copied before the install is spawned. That run checks the feed again
            // itself, and it does nothing if another run holds the flag.
            spawn_install(app);
            co_return Json("Version " + version +
                           " was found. It downloads now and installs when you are not dictating; the app then starts "
                           "again by itself.");
        }
    }
    log_update(describe_update_error(*failure));
    // The person sees only the fixed text for the kind; the detail goes to the log alone.
    co_return Json(std::string(update_error_text(failure->kind)));
}

}  // namespace vexo
