/*
 * Parses and serialises the organisation's configuration and keeps the last fetched one, with its
 * entity tag, in a process-wide slot. The readers walk a JSON object key by key, so unknown keys
 * are skipped and the first wrongly typed value ends the read with an error naming the key and the
 * struct. `read_config_text` parses text and hands the object to `read_config`, which calls the
 * feature-state and hotkey readers for the nested objects. The slot and its generation counter
 * live behind one mutex: a fetch reads the generation through `lock_assist_config`, and sign-out's
 * `clear_assist_config` empties the slot and moves the counter on.
 */
#include "shared/org_config.hpp"

namespace vexo {
namespace {

// Every function here that reads or writes `g_slot` or `g_generation` takes this mutex first; the
// guard from `lock_assist_config` keeps it held for its holder.
std::mutex g_mutex;
AssistConfigSlot g_slot;
std::uint64_t g_generation = 0;  // guarded by g_mutex

// For example, ("Config", "hotkeysLocked", "a boolean") gives "invalid value for `hotkeysLocked`:
// expected a boolean (struct Config)".
std::string field_error(std::string_view record, std::string_view key, std::string_view expected) {
    return "invalid value for `" + std::string(key) + "`: expected " + std::string(expected) + " (struct " +
           std::string(record) + ")";
}

Result<void> read_optional_text(const Json& v, std::string_view record, std::string_view key,
                                std::optional<std::string>& out) {
    // An explicit null clears the field, so null and an absent key end the same way for a freshly
    // built record.
    if (v.is_null()) out.reset();
    else if (v.is_string()) out = v.get<std::string>();
    else return fail(field_error(record, key, "a string or null"));
    return {};
}

}  // namespace

Result<FeatureState> read_feature_state(const Json& value) {
    if (!value.is_object()) return fail("expected an object (struct FeatureState)");
    std::optional<bool> on;
    std::optional<std::string> reason;
    // A key other than the two is ignored; both must appear, and the checks after the loop report
    // whichever is missing.
    for (const auto& [key, v] : value.items()) {
        if (key == "on") {
            on = json_bool(v);
            if (!on) return fail(field_error("FeatureState", key, "a boolean"));
        } else if (key == "reason") {
            reason = json_text(v);
            if (!reason) return fail(field_error("FeatureState", key, "a string"));
        }
    }
    if (!on) return fail("missing field `on` (struct FeatureState)");
    if (!reason) return fail("missing field `reason` (struct FeatureState)");
    return FeatureState{*on, std::move(*reason)};
}

Result<OrgHotkeys> read_org_hotkeys(const Json& value) {
    if (!value.is_object()) return fail("expected an object (struct OrgHotkeys)");
    OrgHotkeys h;
    for (const auto& [key, v] : value.items()) {
        // Each key gets its own result; a key other than the three leaves it as constructed and
        // touches no field.
        Result<void> r;
        if (key == "dictate") r = read_optional_text(v, "OrgHotkeys", key, h.dictate);
        else if (key == "help") r = read_optional_text(v, "OrgHotkeys", key, h.help);
        else if (key == "draw") r = read_optional_text(v, "OrgHotkeys", key, h.draw);
        if (!r) return fail(r.error());
    }
    return h;
}

Result<Config> read_config(const Json& value) {
    if (!value.is_object()) return fail("expected an object (struct Config)");
    Config c;
    for (const auto& [key, v] : value.items()) {
        if (key == "dictation") {
            auto fs = read_feature_state(v);
            if (!fs) return fail(fs.error());
            c.dictation = std::move(*fs);
        } else if (key == "language" || key == "workspaceId") {
            // One branch serves both keys: the key picks which field is written.
            auto r = read_optional_text(v, "Config", key, key == "language" ? c.language : c.workspaceId);
            if (!r) return fail(r.error());
        } else if (key == "hotkeys") {
            auto h = read_org_hotkeys(v);
            if (!h) return fail(h.error());
            c.hotkeys = std::move(*h);
        } else if (key == "hotkeysLocked") {
            auto b = json_bool(v);
            if (!b) return fail(field_error("Config", key, "a boolean"));
            c.hotkeysLocked = *b;
        } else if (key == "dictationHistory") {
            if (v.is_null()) c.dictationHistory.reset();
            else if (auto b = json_bool(v)) c.dictationHistory = *b;
            else return fail(field_error("Config", key, "a boolean or null"));
        }
    }
    return c;
}

Result<Config> read_config_text(std::string_view text) {
    auto json = parse_json(text);
    if (!json) return fail(json.error() + " (struct Config)");
    return read_config(*json);
}

Json config_json(const Config& c) {
    // Absent text becomes null, which `read_config` and `read_org_hotkeys` read back as absent.
    auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["dictation"] = Json{{"on", c.dictation.on}, {"reason", c.dictation.reason}};
    out["language"] = text(c.language);
    out["dictationHistory"] = c.dictationHistory ? Json(*c.dictationHistory) : Json(nullptr);
    out["hotkeys"] = Json{{"dictate", text(c.hotkeys.dictate)}, {"help", text(c.hotkeys.help)}, {"draw", text(c.hotkeys.draw)}};
    out["hotkeysLocked"] = c.hotkeysLocked;
    out["workspaceId"] = text(c.workspaceId);
    return out;
}

AssistConfigGuard lock_assist_config() {
    std::unique_lock lock(g_mutex);
    // The lock moves into the guard, so the mutex stays held until the guard is destroyed; the
    // generation is the value at this moment, for comparing against a later guard's.
    return AssistConfigGuard{std::move(lock), g_slot, g_generation};
}

void clear_assist_config() {
    std::lock_guard guard(g_mutex);
    // The configuration and its tag are emptied together, so a later fetch cannot reuse the old
    // tag for a cleared body.
    g_slot = {};
    ++g_generation;
}

std::optional<Config> assist_config_snapshot() {
    std::lock_guard guard(g_mutex);
    // The copy is made under the lock; the tag is not returned.
    return g_slot.config;
}

}  // namespace vexo
