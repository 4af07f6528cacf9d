#pragma once
// The organisation's configuration for this device (fetched from the service with an entity tag),
// its strict readers, and the process-wide slot that holds the last one fetched.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vexo {

struct FeatureState {
    bool on = false;
    std::string reason;
    bool operator==(const FeatureState&) const = default;
};

// Chord texts the organisation sets; whether they parse is decided where they are used.
struct OrgHotkeys {
    std::optional<std::string> dictate;
    std::optional<std::string> help;
    std::optional<std::string> draw;
    bool operator==(const OrgHotkeys&) const = default;
};

struct Config {
    FeatureState dictation;  // absent: on false, reason empty (which does not switch dictation off)
    std::optional<std::string> language;
    std::optional<bool> dictationHistory;  // false forbids the local history
    OrgHotkeys hotkeys;
    bool hotkeysLocked = false;
    std::optional<std::string> workspaceId;
    bool operator==(const Config&) const = default;
};

// Strict readers: unknown keys skipped, a value of the wrong type (null included where the record
// does not allow it) fails the whole record. Duplicate keys are refused by `parse_json`.
Result<FeatureState> read_feature_state(const Json& value);
Result<OrgHotkeys> read_org_hotkeys(const Json& value);
Result<Config> read_config(const Json& value);
Result<Config> read_config_text(std::string_view text);
// The JSON form, keys in declared order; absent values are written as null.
Json config_json(const Config& config);

struct AssistConfigSlot {
    std::optional<Config> config;
    std::optional<std::string> etag;
};
struct AssistConfigGuard {
    std::unique_lock<std::mutex> lock;
    AssistConfigSlot& slot;
    // Moves on at every clearing: a fetch that began before a sign-out sees it changed and
    // stores nothing, so the previous account's configuration cannot come back.
    std::uint64_t generation;
};
// Held only to copy, compare or replace; used by the fetch and by sign-out.
AssistConfigGuard lock_assist_config();
// Sign-out: empties the configuration and its tag and moves the generation on.
void clear_assist_config();
// A copy of the stored configuration (never the tag); none when none is stored.
std::optional<Config> assist_config_snapshot();

}  // namespace vexo
