#pragma once
// Process-wide values that start-up records once and everything else only reads: update-test
// mode, the control-plane origin the session tokens are filed under, the self-test's access-token
// override, the program's folders, and the names derived from them (credential-store service).
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process_wide.hpp"
#include "base/url.hpp"
#include "platform/kept_files.hpp"

namespace vexo {

inline constexpr std::string_view app_identifier = "ai.vexo.dictation";

// Set once, before other threads start; later calls change nothing (answer false).
bool set_update_test_mode(bool on);
bool update_test_mode();

// The update-test marker file: its path in update-test mode, else none. Set once.
bool set_update_test_marker(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> update_test_marker();

// "updatetest" in update-test mode, else none.
std::optional<std::string> profile_suffix();
// The name, "." and the suffix when there is one; else the name unchanged.
std::string profile_name(std::string_view name);

// Records the origin of the API base URL (scheme "://" host [":" port when not the default];
// "null" for an opaque origin). Only the first call has an effect.
void name_control_plane(const Url& url);
std::optional<std::string> control_plane_origin();

// The self-test's access token; when set it is used for every request without an expiry check.
bool set_self_test_token(std::string token);
std::optional<std::string> self_test_token();

// The local app folder's name: "Vexo Dictation" ("Vorlo Update Test Data" in update-test mode).
std::string_view local_app_folder_name(bool update_test);

// The program's local app folder, by what a file is. Start-up decides them once from the
// platform's known folders (on Windows all three are %LOCALAPPDATA%\Vexo Dictation; on Linux the
// XDG data, state and cache homes); a test installs its own. Each is none when the platform names
// no such folder, and every file that needs it is then gone without.
struct AppFolders {
    std::optional<std::filesystem::path> data;   // the history, saved clips, the vault, queued word settings
    std::optional<std::filesystem::path> state;  // the log
    std::optional<std::filesystem::path> cache;  // the account and settings caches, downloaded updates
    // One folder for all three.
    static AppFolders all_in(const std::filesystem::path& folder) { return {folder, folder, folder}; }
};
ProcessWide<AppFolders>& app_folders();

std::optional<std::filesystem::path> app_folder();  // the data folder
std::optional<std::filesystem::path> app_state_folder();
std::optional<std::filesystem::path> app_cache_folder();

// A kept file of the program's local folder (platform/kept_files.hpp), named for this profile;
// none when its folder is unknown or it lives elsewhere.
std::optional<std::filesystem::path> kept_path(platform::KeptFile file);

// A value that keeps the first one recorded. Reads take the lock too: they are rare and short.
template <typename T>
class SetOnce {
public:
    bool set(T value) {
        std::lock_guard guard(mutex_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard guard(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// What the functions above record and read, in the process's installed one (see ProcessWide; a
// test records its own into a fresh one).
struct ProcessValues {
    SetOnce<bool> update_test;
    SetOnce<std::string> control_plane;
    SetOnce<std::string> self_test_token;
    SetOnce<std::optional<std::filesystem::path>> update_test_marker;
};
ProcessWide<ProcessValues>& process_values();

}  // namespace vexo
