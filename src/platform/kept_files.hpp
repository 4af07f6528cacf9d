#pragma once
// Every file the program keeps between runs, and the folder each one lives in. A file's readers
// and writers ask this table for its path; where each folder is on this computer is the known
// folders' answer (known_folders.hpp: the XDG base directories, the shell's known folders on
// Windows, and an earlier version's profile that stays in use), or the window shell's for the
// settings folder (`AppHandle::app_data_dir`).
#include <filesystem>
#include <functional>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vexo::platform {

class AppHandle;

enum class KeptFolder {
    Data,        // the program's local folder for what it keeps: the XDG data home's, %LOCALAPPDATA%'s
    State,       // the program's local folder for its state: the XDG state home's (%LOCALAPPDATA%'s)
    Cache,       // the program's local folder for what can be fetched again: the XDG cache home's
    Settings,    // the program's roaming folder, the person's settings: the XDG config home's, %APPDATA%'s
    ConfigHome,  // the XDG config home itself: files the desktop reads, and the note of earlier folders
    DataHome,    // the XDG data home itself: files the desktop reads
};

enum class KeptFile {
    Settings,            // the preferences
    Hotkeys,             // the person's own key choices
    Statistics,          // words and dictations counted
    AutostartMarker,     // the first start turned start at login on
    PageDark,            // the settings page's last theme, for a window that opens without a flash
    UpdateTestMarker,    // turns update-test mode on for an update-test build
    History,             // the sealed dictation history
    PendingDictations,   // a folder: the saved clips the offline queue sends later
    Vault,               // a folder: secrets the credential store refused, protected for the user
    WordSettingsToSend,  // word settings changed offline, sent once online
    Log,                 // the program's log
    AccountCache,        // the account view as last fetched
    WordSettingsCache,   // the word settings as last fetched
    UpdateDownloads,     // a folder: downloaded update packages
    EarlierFolders,      // the LOCALAPPDATA and APPDATA folders an earlier start found in use
    AutostartEntries,    // a folder: the desktop's start-at-login entries
    ApplicationEntries,  // a folder: the desktop's application entries (the link scheme's handler)
    MimeApps,            // the desktop's default handlers
};

enum class ProfileName {
    Same,      // the same name in every profile (the update test's local folder keeps its own apart)
    Suffixed,  // the name, ".", and the profile's suffix when there is one
};

struct KeptFileRow {
    KeptFile file;
    KeptFolder folder;
    std::string_view name;  // under the folder, "/" between its folders
    ProfileName profile = ProfileName::Same;
};

// The history, the word settings and the account's cache were first named after their profile,
// then given their extension in place of its suffix: one name in every profile.
inline constexpr KeptFileRow kept_file_rows[] = {
    {KeptFile::Settings, KeptFolder::Settings, "settings.json"},
    {KeptFile::Hotkeys, KeptFolder::Settings, "hotkeys.json"},
    {KeptFile::Statistics, KeptFolder::Settings, "stats.json"},
    {KeptFile::AutostartMarker, KeptFolder::Settings, "autostart-set"},
    {KeptFile::PageDark, KeptFolder::Settings, "page-dark"},
    {KeptFile::UpdateTestMarker, KeptFolder::Settings, "VORLO_SELFTEST"},
    {KeptFile::History, KeptFolder::Data, "dictation-history.bin"},
    {KeptFile::PendingDictations, KeptFolder::Data, "pending-dictations", ProfileName::Suffixed},
    {KeptFile::Vault, KeptFolder::Data, "vault"},
    {KeptFile::WordSettingsToSend, KeptFolder::Data, "settings-to-send.json"},
    {KeptFile::Log, KeptFolder::State, "logs/vexo-dictation.log"},
    {KeptFile::AccountCache, KeptFolder::Cache, "account-cache.json"},
    {KeptFile::WordSettingsCache, KeptFolder::Cache, "settings-cache.json"},
    {KeptFile::UpdateDownloads, KeptFolder::Cache, "updates"},
    // Under the config home itself, not the settings folder: a start that uses an earlier settings
    // folder still finds it there.
    {KeptFile::EarlierFolders, KeptFolder::ConfigHome, "ai.vexo.dictation/earlier-folders"},
    {KeptFile::AutostartEntries, KeptFolder::ConfigHome, "autostart"},
    {KeptFile::ApplicationEntries, KeptFolder::DataHome, "applications"},
    {KeptFile::MimeApps, KeptFolder::ConfigHome, "mimeapps.list"},
};

// The table holds one row per kept file, in the order of `KeptFile`.
constexpr bool rows_in_order() {
    std::size_t i = 0;
    for (const auto& row : kept_file_rows)
        if (row.file != static_cast<KeptFile>(i++)) return false;
    return i == static_cast<std::size_t>(KeptFile::MimeApps) + 1;
}
static_assert(rows_in_order(), "one row per kept file, in the order of KeptFile");

constexpr const KeptFileRow& kept_file_row(KeptFile file) { return kept_file_rows[static_cast<std::size_t>(file)]; }

// The file's path under `folder`, the one its row names; with the profile's suffix where the
// row says so.
std::filesystem::path kept_path(const std::filesystem::path& folder, KeptFile file,
                                std::optional<std::string_view> profile_suffix = std::nullopt);

// Where each folder is; none where it is not known.
using KeptFolderLookup = std::function<std::optional<std::filesystem::path>(KeptFolder)>;
std::optional<std::filesystem::path> kept_path(KeptFile file, const KeptFolderLookup& folder_of,
                                               std::optional<std::string_view> profile_suffix = std::nullopt);

// The settings folder's files, in the folder the window shell names; none for another file or
// when the shell names no folder.
std::optional<std::filesystem::path> kept_path(AppHandle& app, KeptFile file);

}  // namespace vexo::platform
