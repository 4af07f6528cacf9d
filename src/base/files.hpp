#pragma once
// Whole-file reads and writes. Files are always written whole; `write_atomic` goes through a
// sibling ".new" file and one rename so a crash never leaves a half-written target.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vexo {

// Makes missing parent folders, writes `path` + ".new", flushes it to the disk and renames it over
// the target. On failure the target keeps its old content, the ".new" file is removed, and the
// error names the failing step.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The words a write's error holds when the disk (or the user's quota) is full.
inline constexpr std::string_view disk_full_text = "the disk is full";
bool is_disk_full(std::string_view error);

// Removes the ".new" files a write cut short by a crash left under `folder` (and its folders);
// answers how many went. A missing folder is nothing to do.
std::size_t remove_stale_new_files(const std::filesystem::path& folder);

// Creates or replaces the file with exactly these bytes (no temporary file).
Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes);

Result<std::string> read_whole(const std::filesystem::path& path);

// A folder that only the current user can enter or write: made (with its parents) when missing,
// its permissions narrowed when it is ours; refused when it is a link or belongs to another user.
Result<void> ensure_private_folder(const std::filesystem::path& path);

// Creates a file that must not exist yet (a link in its place is refused too), readable and
// writable only by the current user, with exactly these bytes flushed to the disk.
Result<void> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// The one JSON value the file holds; none when it cannot be read or is not exactly one value.
std::optional<Json> read_json_file(const std::filesystem::path& path);

}  // namespace vexo
