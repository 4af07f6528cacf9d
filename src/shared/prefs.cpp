/*
 * Holds the person's preferences: strict JSON reading and writing, normalisation, and the
 * process's store with its settings file. `read_prefs` starts from the defaults and overwrites
 * each known key, while `normalize_prefs` pulls values into their allowed sets. The store keeps
 * the value behind `mutex` and serialises file writes with `file_mutex`. `save_prefs` normalises
 * and stores the value, then writes whatever is newest when its turn at the file comes.
 */
#include "shared/prefs.hpp"

#include <limits>
#include <system_error>

#include "base/files.hpp"
#include "base/unicode.hpp"

namespace vexo {
namespace {

std::string field_error(std::string_view key, std::string_view expected) {
    return "invalid value for `" + std::string(key) + "`: expected " + std::string(expected) + " (struct Prefs)";
}

Result<void> read_optional_text(const Json& v, std::string_view key, std::optional<std::string>& out) {
    if (v.is_null()) out.reset();
    else if (v.is_string()) out = v.get<std::string>();
    else return fail(field_error(key, "a string or null"));
    return {};
}

Result<void> read_bool(const Json& v, std::string_view key, bool& out) {
    auto b = json_bool(v);
    if (!b) return fail(field_error(key, "a boolean"));
    out = *b;
    return {};
}

// The value must fit the field's type before it is stored: a volume of 300 fails with "an integer
// 0 to 255", while 200 is read and later clamped by `normalize_prefs`.
template <typename T>
Result<void> read_unsigned(const Json& v, std::string_view key, T& out, std::string_view range) {
    auto n = json_u64(v);
    if (!n || *n > std::numeric_limits<T>::max()) return fail(field_error(key, range));
    out = static_cast<T>(*n);
    return {};
}

// One to sixteen ASCII letters, digits or hyphens: "en-US" passes, "en_US" and "" do not.
bool is_language_tag(const std::string& tag) {
    if (tag.empty() || tag.size() > 16) return false;
    for (unsigned char c : tag)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

Prefs default_prefs() { return Prefs{}; }

Result<Prefs> read_prefs(const Json& value) {
    if (!value.is_object()) return fail("expected an object (struct Prefs)");
    // Starting from the defaults means a key left out of the object keeps its default value.
    Prefs p = default_prefs();
    for (const auto& [key, v] : value.items()) {
        Result<void> r;
        if (key == "microphone") r = read_optional_text(v, key, p.microphone);
        else if (key == "language") r = read_optional_text(v, key, p.language);
        else if (key == "polish") r = read_bool(v, key, p.polish);
        else if (key == "sounds") r = read_bool(v, key, p.sounds);
        else if (key == "history") r = read_bool(v, key, p.history);
        else if (key == "volume") r = read_unsigned(v, key, p.volume, "an integer 0 to 255");
        else if (key == "pillTop") r = read_bool(v, key, p.pillTop);
        else if (key == "preview") r = read_bool(v, key, p.preview);
        else if (key == "motion") {
            // Any string is accepted here; `normalize_prefs` replaces anything other than "on",
            // "off" or "system".
            auto t = json_text(v);
            if (!t) r = fail(field_error(key, "a string"));
            else p.motion = *t;
        } else if (key == "historyDays") r = read_unsigned(v, key, p.historyDays, "an integer 0 to 65535");
        else if (key == "restingPill") r = read_bool(v, key, p.restingPill);
        // Unknown keys leave `r` as constructed; the first failing key ends the whole read.
        if (!r) return fail(r.error());
    }
    return p;
}

Result<Prefs> read_prefs_text(std::string_view text) {
    auto json = parse_json(text);
    if (!json) return fail(json.error() + " (struct Prefs)");
    return read_prefs(*json);
}

Json prefs_to_json(const Prefs& p) {
    Json j = Json::object();
    j["microphone"] = p.microphone ? Json(*p.microphone) : Json(nullptr);
    j["language"] = p.language ? Json(*p.language) : Json(nullptr);
    j["polish"] = p.polish;
    j["sounds"] = p.sounds;
    j["history"] = p.history;
    j["volume"] = p.volume;
    j["pillTop"] = p.pillTop;
    j["preview"] = p.preview;
    j["motion"] = p.motion;
    j["historyDays"] = p.historyDays;
    j["restingPill"] = p.restingPill;
    return j;
}

std::string prefs_file_text(const Prefs& prefs) { return json_pretty(prefs_to_json(prefs)); }

// A microphone name that trims to nothing becomes none. Volume 150 becomes 100. historyDays 14
// becomes 7, as does any value other than 1, 7 or 30. A language that is not a tag becomes none.
Prefs normalize_prefs(Prefs p) {
    if (p.microphone && trim(*p.microphone).empty()) p.microphone.reset();
    if (p.volume > 100) p.volume = 100;
    if (p.motion != "on" && p.motion != "off" && p.motion != "system") p.motion = "system";
    if (p.historyDays != 1 && p.historyDays != 7 && p.historyDays != 30) p.historyDays = 7;
    if (p.language && !is_language_tag(*p.language)) p.language.reset();
    return p;
}

ProcessWide<PrefsStore>& prefs_store() {
    // The slot is allocated once and never freed, so it stays usable by code running while the
    // process shuts down.
    static auto* slot = new ProcessWide<PrefsStore>;  // never destroyed: see ProcessWide
    return *slot;
}

PrefsGuard lock_prefs() {
    auto store = prefs_store().get();
    std::unique_lock lock(store->mutex);
    auto& value = store->value;
    // The guard's members are destroyed in reverse order, so the lock is released before the
    // guard's share of the store is dropped.
    return PrefsGuard{std::move(store), std::move(lock), value};
}

// The temporary guard lives until the end of the statement, so the copy is taken under the lock.
Prefs prefs_snapshot() { return lock_prefs().value.value_or(default_prefs()); }

std::optional<std::filesystem::path> settings_path() { return prefs_store().get()->settings_path; }

Prefs load_prefs_file(const std::filesystem::path& path) {
    auto text = read_whole(path);
    // A missing or unreadable file and a malformed one both give the defaults, and nothing read
    // here is normalised.
    if (!text) return default_prefs();
    auto prefs = read_prefs_text(*text);
    return prefs ? *prefs : default_prefs();
}

Result<void> save_prefs(Prefs prefs) {
    prefs = normalize_prefs(std::move(prefs));
    // One store for the whole save, even if another is installed meanwhile.
    const auto store = prefs_store().get();
    {
        std::lock_guard guard(store->mutex);
        store->value = std::move(prefs);
    }
    const auto& path = store->settings_path;
    if (!path) return {};
    // Writes run one at a time; the value is re-read after this lock is taken, so a save that
    // waited writes the newest value rather than its own older one.
    std::lock_guard file_guard(store->file_mutex);
    if (path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        // The new value is already in force in memory, so this failure reports only the file.
        if (ec) return fail("could not create the settings folder " + path->parent_path().string() + ": " + ec.message());
    }
    Prefs newest;
    {
        std::lock_guard guard(store->mutex);
        newest = store->value.value_or(default_prefs());
    }
    return write_atomic(*path, prefs_file_text(newest));
}

}  // namespace vexo
