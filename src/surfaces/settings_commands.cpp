/*
 * Carries out the settings page's native commands: gathering this computer's state into the JSON
 * the page reads, saving the preferences with their follow-ups, opening outside pages and
 * switching start at login. The microphone list has two uses: a one-off listing for the state, and
 * a follower that lists afresh at each device change. The follower's listing is shared with the
 * watch and lets one listing run at a time, folding changes that come meanwhile into one more
 * pass. SettingsSave fills every empty port with a logging default at construction, so
 * settings_set calls all four without checking.
 */
#include "base/gcc12_coroutines.hpp"

#include "surfaces/settings_commands.hpp"

#include <algorithm>
#include <mutex>

#include "account/dictation_history.hpp"
#include "account/plan.hpp"
#include "base/log.hpp"
#include "platform/platform.hpp"
#include "shared/helpers.hpp"
#include "surfaces/settings_window.hpp"

namespace vexo::surfaces {
namespace {


// The program's own follow-up for every member left empty.
SettingsSavePorts with_program_defaults(SettingsSavePorts a) {
    // The default makes a DictationHistory through create() at each call and clears that one.
    if (!a.clear_history) a.clear_history = [] { DictationHistory::create()->clear_history(); };
    if (!a.replace_parked_session) {
        // The live sessions belong to the pipeline, which the program's assembly joins here.
        a.replace_parked_session = [](std::string) {
            log_line("settings", "a new language, but no live sessions were joined: the parked one stays");
        };
    }
    if (!a.refresh_resting_pill) {
        // The resting pill is an object of the program's assembly, which joins it here.
        a.refresh_resting_pill = [](AppHandle&) {
            log_line("settings", "the preferences changed, but no resting pill was joined: it stays as it was");
        };
    }
    if (!a.reload_settings_page) {
        // The settings page is told through the program's follow-ups, which its assembly joins here.
        a.reload_settings_page = [] {
            log_line("settings", "the preferences changed, but no settings page was joined: it is not told");
        };
    }
    return a;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// settings_state

std::vector<std::string> order_microphones(std::vector<std::string> names, const std::optional<std::string>& default_name) {
    // std::unique drops only repeats that stand next to each other, so {A, A, B, A} becomes {A, B,
    // A}.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (default_name) {
        // Every copy of the default goes before it is put in front once, so {A, B, C} with default
        // B gives {B, A, C}. A default missing from the names is still put first.
        std::erase(names, *default_name);
        names.insert(names.begin(), *default_name);
    }
    return names;
}

std::vector<std::string> microphone_names(platform::Audio* audio) {
    // Without an audio system the list is empty, with no default either.
    if (!audio) return {};
    std::optional<std::string> default_name;
    if (auto device = audio->default_input_device()) {
        if (auto name = device->name()) default_name = *name;
    }
    std::vector<std::string> names;
    if (auto devices = audio->input_devices()) {
        for (const auto& device : *devices) {
            // Only devices that can record in some format.
            if (!device->default_input_config()) continue;
            if (auto name = device->name()) names.push_back(*name);
        }
    }
    return order_microphones(std::move(names), default_name);
}

namespace {

// What a follower's watch and its listings share: a listing runs at most once at a time.
struct MicrophoneListing : std::enable_shared_from_this<MicrophoneListing> {
    platform::Audio& audio;
    std::function<void(std::function<void()>)> run_blocking;
    std::function<void(std::vector<std::string>)> tell;
    std::mutex lock;
    bool listing = false;  // under `lock`
    bool again = false;    // a change came while listing; under `lock`
    bool ended = false;    // the follower is gone: nothing more is told; under `lock`

    MicrophoneListing(platform::Audio& a, std::function<void(std::function<void()>)> run,
                      std::function<void(std::vector<std::string>)> t)
        : audio(a), run_blocking(std::move(run)), tell(std::move(t)) {}

    // The watch's thread: never waits for a listing.
    void changed() {
        {
            // The first change claims the listing and posts it; changes while it runs only set
            // `again`, so at most one listing is under way.
            std::lock_guard guard(lock);
            if (ended) return;
            if (listing) {
                again = true;
                return;
            }
            listing = true;
        }
        // Posted after the lock is let go: list() takes the same lock, so a run_blocking that ran
        // the work at once would otherwise block on it.
        run_blocking([self = shared_from_this()] { self->list(); });
    }

    void list() {
        for (;;) {
            // Listed outside the lock, so changed() on the watch's thread is never held up by a
            // slow device listing.
            auto names = microphone_names(&audio);
            std::lock_guard guard(lock);
            if (ended) return;
            // A change during this pass makes the names stale: the loop lists again instead of
            // telling them. Only the last pass tells, and it does so under the lock.
            if (!again) {
                listing = false;
                tell(std::move(names));
                return;
            }
            again = false;
        }
    }
};

struct MicrophoneFollower {
    std::shared_ptr<MicrophoneListing> listing;
    std::unique_ptr<platform::AudioWatch> watch;
    ~MicrophoneFollower() {
        // Taking the lock waits for any tell under way; once `ended` is set, no listing tells
        // anything more.
        watch.reset();
        std::lock_guard guard(listing->lock);
        listing->ended = true;
    }
};

}  // namespace

std::shared_ptr<void> follow_microphones(platform::Audio& audio,
                                         std::function<void(std::function<void()>)> run_blocking,
                                         std::function<void(std::vector<std::string>)> tell) {
    auto follower = std::make_shared<MicrophoneFollower>();
    follower->listing = std::make_shared<MicrophoneListing>(audio, std::move(run_blocking), std::move(tell));
    // The watch holds the listing, not the follower, so dropping the follower's answer still runs
    // its destructor.
    follower->watch = audio.watch_input_devices([listing = follower->listing] { listing->changed(); });
    // Where changes cannot be watched the follower is dropped here, and its destructor marks the
    // listing ended.
    if (!follower->watch) return nullptr;
    return follower;
}

std::shared_ptr<void> follow_settings_microphones(Runtime& runtime, AppHandle& app, platform::Audio* audio) {
    if (!audio) return nullptr;
    return follow_microphones(
        *audio, [&runtime](std::function<void()> work) { boost::asio::post(runtime.blocking_pool(), std::move(work)); },
        [&app](std::vector<std::string> names) {
            log_line("settings", "the microphones changed: " + std::to_string(names.size()) + " listed");
            // With no settings window open, the names are only logged.
            if (auto window = app.window(settings_label))
                (void)window->emit(std::string(microphones_changed_event), Json(std::move(names)));
        });
}

Json settings_state_json(const SettingsState& parts) {
    Json state = Json::object();
    state["version"] = parts.version;
    // These members are fixed: the system is always "windows", with no autostart note and
    // accessibility reported as true.
    state["os"] = "windows";
    state["prefs"] = prefs_to_json(parts.prefs);
    state["microphones"] = parts.microphones;
    state["autostart"] = parts.autostart;
    state["autostartNote"] = nullptr;
    state["history"] = parts.history;
    state["site"] = parts.site;
    state["accessibility"] = true;
    return state;
}

Task<Json> settings_state(Runtime& runtime, AppHandle& app, platform::Audio* audio,
                          std::shared_ptr<DictationHistory> history) {
    SettingsState parts;
    // The microphones and then the history count are read on the blocking pool, one after the
    // other.
    parts.microphones = co_await runtime.run_blocking([audio] { return microphone_names(audio); });
    // Named, not a temporary, in the co_await (g++ 12 destroys some of those twice).
    auto kept = runtime.run_blocking([history] { return history->kept_count(); });
    parts.history = co_await std::move(kept);
    parts.version = app.config().version;
    parts.prefs = prefs_snapshot();
    auto autostart = app.autostart_enabled();
    // A failed read of start at login is reported as off.
    parts.autostart = autostart && *autostart;
    parts.site = site_origin();
    co_return settings_state_json(parts);
}

// ---------------------------------------------------------------------------------------------
// settings_set

SettingsSave::SettingsSave(SettingsSavePorts ports) : ports_(with_program_defaults(std::move(ports))) {}

Result<void> SettingsSave::settings_set(AppHandle& app, Prefs prefs) {
    // Taken before saving, so a failed save can restore it and the follow-ups can compare against
    // it.
    const Prefs old = prefs_snapshot();
    // Kept before `prefs` is moved; this asked value, not the stored one, is what gets compared
    // with the old language.
    const std::optional<std::string> asked_language = prefs.language;
    if (auto saved = save_prefs(std::move(prefs)); !saved) {
        // The file and the page keep the old preferences, so the program must too.
        lock_prefs().value = old;
        return fail(saved.error());
    }
    // The history is cleared only when it was on and is off after saving, normalisation included.
    if (old.history && !prefs_snapshot().history) ports_.clear_history();
    // An old language "en" and an asked "de" replace the parked session; asking again for "en"
    // replaces nothing.
    if (asked_language != old.language) ports_.replace_parked_session(api_origin());
    ports_.refresh_resting_pill(app);
    ports_.reload_settings_page();
    return {};
}

Task<Result<void>> settings_open(platform::System& system, std::string what, PlanOrigins origins) {
    // Trailing slashes are stripped only for the built paths, so an origin ending in "//" still
    // gives one slash before "terms". "site" opens the origin as given.
    std::string site(origins.site);
    while (site.ends_with('/')) site.pop_back();
    if (what == "site") co_return open_in_browser(system, origins.site);
    if (what == "terms") co_return open_in_browser(system, site + "/terms");
    if (what == "privacy") co_return open_in_browser(system, site + "/privacy");
    // Signed in on the site through the hand-off when it can be had in time, else the plain page.
    if (what == "account" || what == "pricing") {
        auto page = open_site_page(std::move(origins), "/" + what);
        co_return co_await std::move(page);
    }
    if (what == "contact") {
        auto code = system.shell_open(contact_link);
        // A code of 32 or below counts as failure, and the code goes into the message.
        if (code <= 32) co_return fail("the system browser did not open it (code " + std::to_string(code) + ")");
        co_return Result<void>{};
    }
    if (what == "microphone") {
        if (system.shell_open(microphone_privacy_link) <= 32)
            co_return fail("Open your system's sound settings to choose a microphone.");
        co_return Result<void>{};
    }
    co_return fail("Nothing to open.");
}

Task<Result<void>> settings_open(platform::System& system, std::string what) {
    // Named, not temporaries, in the co_await (g++ 12 destroys some of those twice).
    auto task = settings_open(system, std::move(what), current_plan_origins(system));
    co_return co_await std::move(task);
}

Task<Result<void>> settings_open(std::string what, PlanOrigins origins) {
    // Without a system there is nothing to open with, so this answers as an unknown target does.
    if (!origins.system) co_return fail("Nothing to open.");
    auto task = settings_open(*origins.system, std::move(what), std::move(origins));
    co_return co_await std::move(task);
}

Result<bool> settings_autostart(AppHandle& app, bool on) {
    // A failed change returns its own error; otherwise the answer is a fresh read, which can
    // differ from `on` or fail on its own.
    auto changed = on ? app.autostart_enable() : app.autostart_disable();
    if (!changed) return fail(changed.error());
    return app.autostart_enabled();
}

}  // namespace vexo::surfaces
