#include "platform/known_folders.hpp"

#include <algorithm>
#include <system_error>

#include "base/files.hpp"

namespace vexo::platform {
namespace {

std::optional<std::filesystem::path> absolute_value(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    // Relative XDG paths are invalid and ignored, as the base-directory rules say.
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

// A folder with at least one entry: one an earlier version of the program wrote into.
bool holds_files(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    return !ec && it != std::filesystem::directory_iterator();
}

std::optional<std::filesystem::path> earlier_in_use(const std::vector<std::filesystem::path>& bases,
                                                    std::string_view name) {
    for (const auto& base : bases)
        if (holds_files(base / std::string(name))) return base / std::string(name);
    return std::nullopt;
}

constexpr std::string_view local_variable = "LOCALAPPDATA", roaming_variable = "APPDATA";

void add_once(std::vector<std::filesystem::path>& list, const std::filesystem::path& folder) {
    if (std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(folder);
}

// The folders the record notes; a line that is not one variable's absolute path is skipped.
void read_earlier_record(const std::filesystem::path& record, KnownFolders& out) {
    const auto text = read_whole(record);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || equals + 1 >= line.size() || line[equals + 1] != '/') continue;
        const std::filesystem::path folder(std::string(line.substr(equals + 1)));
        if (line.substr(0, equals) == local_variable) add_once(out.earlier_local, folder);
        else if (line.substr(0, equals) == roaming_variable) add_once(out.earlier_roaming, folder);
    }
}

// The XDG folders named `name` that hold files while `earlier` is in use in their place.
std::vector<std::filesystem::path> unused_beside(const std::optional<std::filesystem::path>& earlier,
                                                 std::initializer_list<std::optional<std::filesystem::path>> bases,
                                                 std::string_view name) {
    std::vector<std::filesystem::path> out;
    if (!earlier) return out;
    for (const auto& base : bases)
        if (base && *base / std::string(name) != *earlier && holds_files(*base / std::string(name)))
            add_once(out, *base / std::string(name));
    return out;
}

}  // namespace

KnownFolders xdg_known_folders(const EnvLookup& env) {
    const auto home = absolute_value(env, "HOME");
    auto home_or = [&](std::string_view variable, const char* under_home) -> std::optional<std::filesystem::path> {
        if (auto set = absolute_value(env, variable)) return set;
        if (home) return *home / under_home;
        return std::nullopt;
    };
    KnownFolders out;
    out.local_data = home_or("XDG_DATA_HOME", ".local/share");
    out.local_state = home_or("XDG_STATE_HOME", ".local/state");
    out.local_cache = home_or("XDG_CACHE_HOME", ".cache");
    out.roaming = home_or("XDG_CONFIG_HOME", ".config");
    out.runtime = absolute_value(env, "XDG_RUNTIME_DIR");
    if (auto local = absolute_value(env, local_variable)) out.earlier_local.push_back(*local);
    if (auto roaming = absolute_value(env, roaming_variable)) out.earlier_roaming.push_back(*roaming);
    // A start without the variables keeps the folders an earlier start found through them.
    if (auto record = kept_path(out, KeptFile::EarlierFolders)) read_earlier_record(*record, out);
    // The settings were kept in the data home before they moved to the config home.
    if (out.local_data) add_once(out.earlier_roaming, *out.local_data);
    return out;
}

ProgramFolders local_program_folders(const KnownFolders& known, std::string_view name) {
    // An earlier profile wins over the XDG one: that one may be no more than what a start that
    // did not know of it made.
    if (auto earlier = earlier_in_use(known.earlier_local, name)) return {*earlier, *earlier, *earlier};
    auto under = [&](const std::optional<std::filesystem::path>& base) -> std::optional<std::filesystem::path> {
        if (!base) return std::nullopt;
        return *base / std::string(name);
    };
    return {under(known.local_data), under(known.local_state), under(known.local_cache)};
}

std::optional<std::filesystem::path> roaming_program_folder(const KnownFolders& known, std::string_view name) {
    if (auto earlier = earlier_in_use(known.earlier_roaming, name)) return earlier;
    if (known.roaming) return *known.roaming / std::string(name);
    return std::nullopt;
}

ProfileInUse profile_in_use(const KnownFolders& known, std::string_view local_name, std::string_view roaming_name) {
    ProfileInUse out;
    out.earlier_local = earlier_in_use(known.earlier_local, local_name);
    out.earlier_roaming = earlier_in_use(known.earlier_roaming, roaming_name);
    out.unused_local = unused_beside(out.earlier_local, {known.local_data, known.local_state, known.local_cache}, local_name);
    out.unused_roaming = unused_beside(out.earlier_roaming, {known.roaming}, roaming_name);
    return out;
}

std::optional<std::filesystem::path> kept_path(const KnownFolders& known, KeptFile file) {
    return kept_path(file, [&](KeptFolder folder) -> std::optional<std::filesystem::path> {
        if (folder == KeptFolder::ConfigHome) return known.roaming;
        if (folder == KeptFolder::DataHome) return known.local_data;
        return std::nullopt;
    });
}

Result<void> note_earlier_folders(const KnownFolders& known, const ProfileInUse& profile) {
    if (!known.roaming) return {};
    std::string text;
    auto note = [&](std::string_view variable, const std::optional<std::filesystem::path>& folder) {
        if (!folder) return;
        const auto base = folder->parent_path();
        // The data home is found without a note, and a path with a line end cannot be noted.
        if (base == known.local_data || base.string().find('\n') != std::string::npos) return;
        text += std::string(variable) + "=" + base.string() + "\n";
    };
    note(local_variable, profile.earlier_local);
    note(roaming_variable, profile.earlier_roaming);
    const auto record = kept_path(known, KeptFile::EarlierFolders);
    if (text.empty() || !record) return {};
    if (read_whole(*record) == text) return {};
    return write_atomic(*record, text);
}

}  // namespace vexo::platform
