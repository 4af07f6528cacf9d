#pragma once
// The local dictation history: one sealed file (dictation-history.bin in the local app folder)
// holding the kept dictations as compact JSON, oldest first. Every operation of the
// `DictationHistory` object runs one cycle under its lock: key, read, change, prune, then write
// (atomically) or delete when empty. The program's assembly makes one and hands it to the finish
// of a hold, the offline queue (through the pipeline), paste-last, the settings page and the
// pages' commands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/sealed_bytes.hpp"
#include "base/json.hpp"

namespace vexo {

struct Entry {
    std::string text;
    std::uint64_t at = 0;  // ms since 1970; unique and increasing along the list, so also the id
};

struct History {
    std::vector<Entry> entries;  // oldest first
};

inline constexpr std::size_t history_cap = 2000;
inline constexpr std::uint64_t history_day_ms = 86'400'000;

// The program's own history file (the profile-qualified name in the local app folder); none
// without a local app folder.
std::optional<std::filesystem::path> program_history_path();
// The history key for the program's own history (`history_key` of sealed_bytes.hpp, with sealed
// data kept when that file is there or any saved clip is).
std::optional<HistoryKey> history_key();

std::optional<History> load_history(const HistoryKey& key, std::span<const std::uint8_t> bytes);
std::optional<History> read_history_json(std::string_view text);
std::string history_json(const std::vector<Entry>& entries);
std::optional<Bytes> seal_history(const HistoryKey& key, const std::vector<Entry>& entries);

// Drops the entries `days` days old or older at time t (0 days counts as 1), then the oldest
// beyond the cap. An entry stamped after t is kept while it lies within the window ahead of t:
// a clock that was set back must not cost the person what they dictated before, and one that was
// once far ahead must not keep its entries for as long.
void prune_history(std::vector<Entry>& entries, std::uint64_t t, std::uint16_t days);

struct HistoryItem {
    std::uint64_t id = 0;
    std::string text;
    std::uint64_t at = 0;
    std::uint64_t words = 0;
};

struct HistoryPage {
    std::vector<HistoryItem> items;  // newest first
    std::optional<std::uint64_t> next;
};

inline constexpr std::uint64_t history_page_default_limit = 30;
inline constexpr std::uint64_t history_page_max_limit = 200;

// The page's selection on a list already read and pruned.
HistoryPage select_page(const std::vector<Entry>& entries, std::optional<std::uint64_t> before,
                        std::optional<std::uint64_t> limit, std::optional<std::string_view> query);

Json history_page_json(const HistoryPage& page);

// Words of a text: the pieces between runs of white space.
std::uint64_t count_words(std::string_view text);

// Where the cycle takes its inputs. An empty member means the program's own source (the
// preferences with the organisation's switch, the key in the credential store, the file in the
// local app folder, the preferences' days, the wall clock); tests set a fake clock, and any other
// member they need.
struct HistoryPorts {
    std::function<bool()> enabled;
    std::function<std::optional<HistoryKey>()> key;
    std::function<std::optional<std::filesystem::path>()> path;
    std::function<std::uint16_t()> days;
    std::function<std::uint64_t()> now;
};

class DictationHistory {
public:
    static std::shared_ptr<DictationHistory> create(HistoryPorts ports = {}) {
        return std::make_shared<DictationHistory>(std::move(ports));
    }
    // Every empty member filled with the program's own source.
    explicit DictationHistory(HistoryPorts ports);
    DictationHistory(const DictationHistory&) = delete;
    DictationHistory& operator=(const DictationHistory&) = delete;

    bool history_enabled() const;
    std::optional<std::filesystem::path> history_path() const { return ports_.path(); }

    // Deletes the file (and a write of it cut short).
    void clear_history();

    // Takes the days from the ports.
    void prune_history(std::vector<Entry>& entries, std::uint64_t t) const;

    // The write's error when the words could not be kept (a full disk: see `is_disk_full`).
    Result<void> record_to_history(std::string_view text);
    std::optional<std::string> latest_kept_text();
    std::uint64_t kept_count();
    std::uint64_t delete_kept_entry(std::uint64_t at);
    HistoryPage page_of_kept_entries(std::optional<std::uint64_t> before, std::optional<std::uint64_t> limit,
                                     std::optional<std::string_view> query);

    // Takes in the dictations of another history file sealed under the same key (one a start that
    // used another profile kept in its folder), then removes that file once they are written here:
    // how many were new here, or why the file stays where it is.
    Result<std::uint64_t> take_in_history(const std::filesystem::path& other);

    // Bodies of the page commands: the HistoryPage JSON, and the count left after a delete.
    Json history_page(std::optional<std::uint64_t> before, std::optional<std::uint64_t> limit,
                      std::optional<std::string_view> query);
    Json history_delete(std::uint64_t at);

private:
    template <typename Answer, typename Change>
    Answer kept_entries_cycle(Answer empty, Change change, std::string* write_error = nullptr);

    const HistoryPorts ports_;
    // Held across a whole cycle (key lookup, read, change, write), so a dictation being kept, a
    // page, a delete and a clear never interleave.
    std::mutex lock_;
};

}  // namespace vexo
