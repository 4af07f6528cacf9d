#pragma once
// The person's preferences: the process's store (every part of the program reads them), holding the
// value behind the settings lock and the path of settings.json in the app data folder. Readers take
// copies with `prefs_snapshot`; `save_prefs` normalises, stores and rewrites the file.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/process_wide.hpp"
#include "base/result.hpp"

namespace vexo {

// Field order is the key order of settings.json.
struct Prefs {
    std::optional<std::string> microphone;  // none: the system's default input device
    std::optional<std::string> language;    // none: the organisation's; empty: no language at all
    bool polish = true;
    bool sounds = true;
    bool history = true;
    std::uint8_t volume = 70;
    bool pillTop = false;
    bool preview = true;
    std::string motion = "system";
    std::uint16_t historyDays = 7;
    bool restingPill = true;

    bool operator==(const Prefs&) const = default;
};

Prefs default_prefs();

// Strict reading of a JSON object: absent keys take their defaults, unknown keys are skipped, a
// value of the wrong type fails the whole record. Values are not normalised.
Result<Prefs> read_prefs(const Json& value);
// The same from text: exactly one object, no duplicate key, nothing after it.
Result<Prefs> read_prefs_text(std::string_view text);
// The eleven keys in field order (none written as null).
Json prefs_to_json(const Prefs& prefs);
// settings.json's bytes: two-space indent, no line end after the closing brace.
std::string prefs_file_text(const Prefs& prefs);

Prefs normalize_prefs(Prefs prefs);

// A store of the preferences and the file they are saved to. Set-up installs the process's one
// once it has read settings.json; before that the installed store has no value and no file.
struct PrefsStore {
    PrefsStore() = default;
    explicit PrefsStore(std::optional<std::filesystem::path> path, std::optional<Prefs> prefs = std::nullopt)
        : value(std::move(prefs)), settings_path(std::move(path)) {}

    std::mutex mutex;
    // None: the defaults.
    std::optional<Prefs> value;
    // The full path of settings.json; none without an app data folder.
    const std::optional<std::filesystem::path> settings_path;
    // Saves write the file one at a time, each with the value of that moment, so the file always
    // ends up holding the newest preferences and never a mix of two writes.
    std::mutex file_mutex;
};
ProcessWide<PrefsStore>& prefs_store();

// The installed store's value. `lock_prefs` is held only to copy or replace it.
struct PrefsGuard {
    std::shared_ptr<PrefsStore> store;
    std::unique_lock<std::mutex> lock;
    std::optional<Prefs>& value;
};
PrefsGuard lock_prefs();
// A copy of the value; the defaults before set-up filled it.
Prefs prefs_snapshot();

// The installed store's settings.json; none before set-up or without an app data folder.
std::optional<std::filesystem::path> settings_path();

// Set-up's read: the file's preferences, or the defaults when it is missing or breaks a rule.
Prefs load_prefs_file(const std::filesystem::path& path);

// Normalises, replaces the installed store's value, then (when its path is known) rewrites
// settings.json. On a write failure the new value stays in force in memory and the system's error
// is answered.
Result<void> save_prefs(Prefs prefs);

}  // namespace vexo
