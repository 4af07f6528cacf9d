/*
 * Turns a kept file's table row into a path by appending the row's slash-separated name under a
 * folder, with the profile suffix on the last part when the row is suffixed. The folder comes from
 * a caller's lookup or, for settings-folder files only, from the window shell's app data folder.
 */
#include "platform/kept_files.hpp"

#include <string>

#include "platform/shell.hpp"

namespace vexo::platform {

std::filesystem::path kept_path(const std::filesystem::path& folder, KeptFile file,
                                std::optional<std::string_view> profile_suffix) {
    const auto& row = kept_file_row(file);
    // One step per folder of the name, so each platform puts its own separator between them.
    auto out = folder;
    std::string_view rest = row.name;
    while (true) {
        const auto slash = rest.find('/');
        std::string part(rest.substr(0, slash));
        if (slash == std::string_view::npos) {
            // For PendingDictations with suffix "beta", the last part becomes
            // "pending-dictations.beta"; rows marked Same ignore the suffix.
            if (row.profile == ProfileName::Suffixed && profile_suffix) part += "." + std::string(*profile_suffix);
            return out / part;
        }
        out /= part;
        rest.remove_prefix(slash + 1);
    }
}

std::optional<std::filesystem::path> kept_path(KeptFile file, const KeptFolderLookup& folder_of,
                                               std::optional<std::string_view> profile_suffix) {
    auto folder = folder_of(kept_file_row(file).folder);
    // An unknown folder gives none rather than a relative path.
    if (!folder) return std::nullopt;
    return kept_path(*folder, file, profile_suffix);
}

std::optional<std::filesystem::path> kept_path(AppHandle& app, KeptFile file) {
    return kept_path(file, [&](KeptFolder folder) -> std::optional<std::filesystem::path> {
        if (folder != KeptFolder::Settings) return std::nullopt;
        auto settings = app.app_data_dir();
        if (!settings) return std::nullopt;
        return *settings;
    });
}

}  // namespace vexo::platform
