#pragma once
// The settings page's native commands: the state of this computer (`settings_state`), saving the
// preferences (`settings_set`), outside pages (`settings_open`) and start at login
// (`settings_autostart`). The word settings the service keeps are the account's
// (account/word_settings.hpp).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/plan.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/audio.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"
#include "shared/prefs.hpp"

namespace vexo {
class DictationHistory;
}

namespace vexo::surfaces {

using platform::AppHandle;

// The input devices' names: repeats in a row dropped, the default device first.
std::vector<std::string> microphone_names(platform::Audio* audio);
std::vector<std::string> order_microphones(std::vector<std::string> names, const std::optional<std::string>& default_name);

// The event that carries an open settings page's new microphone list (`microphone_names`).
inline constexpr std::string_view microphones_changed_event = "microphones:changed";

// Follows the system's input devices for an open settings page: at every change they are listed
// afresh through `run_blocking` (changes that come while a listing runs are taken by one more) and
// the names go to `tell`. It lasts while the answer lives; none where the system cannot tell of
// changes.
std::shared_ptr<void> follow_microphones(platform::Audio& audio,
                                         std::function<void(std::function<void()>)> run_blocking,
                                         std::function<void(std::vector<std::string>)> tell);
// The same for the program's settings window: listed on the runtime's blocking pool, told to the
// window's page as `microphones_changed_event`.
std::shared_ptr<void> follow_settings_microphones(Runtime& runtime, AppHandle& app, platform::Audio* audio);

// What `settings_state` gathers, and its JSON answer with the members in the page's order.
struct SettingsState {
    std::string version;
    Prefs prefs;
    std::vector<std::string> microphones;
    bool autostart = false;
    std::uint64_t history = 0;
    std::string site;
};
Json settings_state_json(const SettingsState& parts);
// The microphone list (of `audio`; empty without one) and the history's kept count on the blocking
// pool, one after the other.
Task<Json> settings_state(Runtime& runtime, AppHandle& app, platform::Audio* audio,
                          std::shared_ptr<DictationHistory> history);

// What a saved change sets off. Members left empty use the program's own (the history: the one on
// the program's own sources; the program hands in the history it shares).
struct SettingsSavePorts {
    std::function<void()> clear_history;
    std::function<void(std::string api_origin)> replace_parked_session;
    std::function<void(AppHandle&)> refresh_resting_pill;
    std::function<void()> reload_settings_page;
};

// The settings page's saving of the preferences.
class SettingsSave {
public:
    explicit SettingsSave(SettingsSavePorts ports);

    // Stores the preferences (normalised) and follows up: the history goes when it was switched
    // off, a new language replaces the parked live session (it was opened with the old one), the
    // resting pill and the page are refreshed. When settings.json cannot be written, the
    // preferences in force before stay in force.
    Result<void> settings_set(AppHandle& app, Prefs prefs);

private:
    SettingsSavePorts ports_;
};

inline constexpr std::string_view contact_link = "mailto:help@vexo.test";
inline constexpr std::string_view microphone_privacy_link = "ms-settings:privacy-microphone";
// Opens one of the page's outside targets ("site", "terms", "privacy", "account", "pricing",
// "contact", "microphone"); any other text is "Nothing to open.".
Task<Result<void>> settings_open(std::string what, PlanOrigins origins);
Task<Result<void>> settings_open(platform::System& system, std::string what, PlanOrigins origins);
Task<Result<void>> settings_open(platform::System& system, std::string what);

// Turns start at login on or off and answers what the system reports afterwards.
Result<bool> settings_autostart(AppHandle& app, bool on);

}  // namespace vexo::surfaces
