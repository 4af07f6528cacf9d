/*
 * Keeps values that start-up records once and the rest of the program reads, each behind a
 * `SetOnce` that refuses a second value, inside one installed `ProcessValues`. The update-test
 * flag drives the profile suffix, and that suffix names the kept files. The folders live in a
 * separate installed `AppFolders`, and `kept_path` resolves a file through them.
 */
#include "shared/process_values.hpp"


namespace vexo {

ProcessWide<ProcessValues>& process_values() {
    static auto* slot = new ProcessWide<ProcessValues>;  // never destroyed: see ProcessWide
    return *slot;
}

bool set_update_test_mode(bool on) { return process_values().get()->update_test.set(on); }
// Before the mode is set it reads as off.
bool update_test_mode() { return process_values().get()->update_test.get().value_or(false); }

bool set_update_test_marker(std::optional<std::filesystem::path> path) {
    return process_values().get()->update_test_marker.set(std::move(path));
}
std::optional<std::filesystem::path> update_test_marker() {
    // The marker is set once to a path or to none; unset and set-to-none both read as none here.
    return process_values().get()->update_test_marker.get().value_or(std::nullopt);
}

std::optional<std::string> profile_suffix() {
    if (update_test_mode()) return std::string("updatetest");
    return std::nullopt;
}

// In update-test mode "name" becomes "name.updatetest"; otherwise it is returned unchanged.
std::string profile_name(std::string_view name) {
    std::string out(name);
    if (auto suffix = profile_suffix()) {
        out += '.';
        out += *suffix;
    }
    return out;
}

// Only the origin is kept, and `SetOnce` ignores any later call.
void name_control_plane(const Url& url) { process_values().get()->control_plane.set(url_origin(url)); }
std::optional<std::string> control_plane_origin() { return process_values().get()->control_plane.get(); }

bool set_self_test_token(std::string token) { return process_values().get()->self_test_token.set(std::move(token)); }
std::optional<std::string> self_test_token() { return process_values().get()->self_test_token.get(); }

std::string_view local_app_folder_name(bool update_test) {
    // Both are string literals, so the returned view never dangles.
    return update_test ? "Vorlo Update Test Data" : "Vexo Dictation";
}

ProcessWide<AppFolders>& app_folders() {
    static auto* slot = new ProcessWide<AppFolders>;  // never destroyed: see ProcessWide
    return *slot;
}

std::optional<std::filesystem::path> app_folder() { return app_folders().get()->data; }
std::optional<std::filesystem::path> app_state_folder() { return app_folders().get()->state; }
std::optional<std::filesystem::path> app_cache_folder() { return app_folders().get()->cache; }

std::optional<std::filesystem::path> kept_path(platform::KeptFile file) {
    // The suffix is held in this local so that the view passed below stays valid for the whole
    // call.
    const auto suffix = profile_suffix();
    return platform::kept_path(
        file,
        [](platform::KeptFolder folder) -> std::optional<std::filesystem::path> {
            switch (folder) {
            case platform::KeptFolder::Data: return app_folder();
            case platform::KeptFolder::State: return app_state_folder();
            case platform::KeptFolder::Cache: return app_cache_folder();
            // Any other folder value has no location here, so the file is reported as having none.
            default: return std::nullopt;
            }
        },
        suffix ? std::optional<std::string_view>(*suffix) : std::nullopt);
}

}  // namespace vexo
