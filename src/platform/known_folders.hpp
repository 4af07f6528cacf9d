#pragma once
// The folders a user's files are kept in, as the platform names them: the local app folder (split
// on Linux by what a file is: kept data, state such as the log, or a cache), the roaming one (the
// person's settings) and the runtime one (sockets and locks of this login). Only the platform's
// `System::known_folders` reads the environment for them; everything else takes them from there.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/kept_files.hpp"

namespace vexo::platform {

struct KnownFolders {
    std::optional<std::filesystem::path> local_data;   // Windows: %LOCALAPPDATA%; XDG: the data home
    std::optional<std::filesystem::path> local_state;  // Windows: %LOCALAPPDATA%; XDG: the state home
    std::optional<std::filesystem::path> local_cache;  // Windows: %LOCALAPPDATA%; XDG: the cache home
    std::optional<std::filesystem::path> roaming;      // Windows: %APPDATA%; XDG: the config home
    std::optional<std::filesystem::path> runtime;      // XDG: the runtime folder; none on Windows
    // Where earlier versions kept the same files on this platform (LOCALAPPDATA or APPDATA that a
    // person set on Linux, as set now or as noted by an earlier start, and the data home that once
    // held the settings). A program folder found there with files in it stays in use, even beside
    // one in the XDG folders, so nothing a person has is left behind or moved.
    std::vector<std::filesystem::path> earlier_local;
    std::vector<std::filesystem::path> earlier_roaming;
    friend bool operator==(const KnownFolders&, const KnownFolders&) = default;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Where a start notes, under the config home, the LOCALAPPDATA and APPDATA folders it found in
// use (kept_files.hpp): one "LOCALAPPDATA=" or "APPDATA=" line each, with the folder's absolute
// path. A start without those variables finds them there.
inline constexpr std::string_view earlier_folders_record = kept_file_row(KeptFile::EarlierFolders).name;

// The desktop's files and the note of earlier folders (kept_files.hpp), under the known folders'
// config and data homes; none for another file or when that home is unknown.
std::optional<std::filesystem::path> kept_path(const KnownFolders& known, KeptFile file);

// The XDG base directories over an environment: each XDG_* variable when it holds an absolute
// path, else its default under HOME (none without HOME); the runtime folder only from
// XDG_RUNTIME_DIR. LOCALAPPDATA and APPDATA, when set to absolute paths, are earlier folders, and
// so are the ones noted in the config home's record (after them).
KnownFolders xdg_known_folders(const EnvLookup& env);

// A program's own folder under a known one.
struct ProgramFolders {
    std::optional<std::filesystem::path> data;
    std::optional<std::filesystem::path> state;
    std::optional<std::filesystem::path> cache;
};

// The local app folder named `name` under each local folder; but when an earlier folder's `name`
// holds files, that one folder (data, state and cache, as before).
ProgramFolders local_program_folders(const KnownFolders& known, std::string_view name);
// The roaming folder named `name` under `roaming`; but when an earlier folder's `name` holds files,
// that one.
std::optional<std::filesystem::path> roaming_program_folder(const KnownFolders& known, std::string_view name);

// What a start found for its program folders: the earlier ones in use (the XDG ones when none)
// and, beside each earlier one, the XDG folders of the same files that hold files too, out of use.
struct ProfileInUse {
    std::optional<std::filesystem::path> earlier_local, earlier_roaming;
    std::vector<std::filesystem::path> unused_local, unused_roaming;
};
ProfileInUse profile_in_use(const KnownFolders& known, std::string_view local_name, std::string_view roaming_name);

// Notes the LOCALAPPDATA and APPDATA folders `profile` uses in the record under the config home,
// replacing what it held, so that a start without those variables keeps them in use. Writes
// nothing when there is none to note or the record already says so; an error when it could not
// be written.
Result<void> note_earlier_folders(const KnownFolders& known, const ProfileInUse& profile);

}  // namespace vexo::platform
