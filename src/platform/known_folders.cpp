#include "platform/known_folders.hpp"

#include <system_error>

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
    if (auto local = absolute_value(env, "LOCALAPPDATA")) out.earlier_local.push_back(*local);
    if (auto roaming = absolute_value(env, "APPDATA")) out.earlier_roaming.push_back(*roaming);
    // The settings were kept in the data home before they moved to the config home.
    if (out.local_data) out.earlier_roaming.push_back(*out.local_data);
    return out;
}

ProgramFolders local_program_folders(const KnownFolders& known, std::string_view name) {
    const bool current_in_use = known.local_data && holds_files(*known.local_data / std::string(name));
    if (!current_in_use)
        if (auto earlier = earlier_in_use(known.earlier_local, name)) return {*earlier, *earlier, *earlier};
    auto under = [&](const std::optional<std::filesystem::path>& base) -> std::optional<std::filesystem::path> {
        if (!base) return std::nullopt;
        return *base / std::string(name);
    };
    return {under(known.local_data), under(known.local_state), under(known.local_cache)};
}

std::optional<std::filesystem::path> roaming_program_folder(const KnownFolders& known, std::string_view name) {
    std::optional<std::filesystem::path> current;
    if (known.roaming) current = *known.roaming / std::string(name);
    if (current && holds_files(*current)) return current;
    if (auto earlier = earlier_in_use(known.earlier_roaming, name)) return earlier;
    return current;
}

}  // namespace vexo::platform
