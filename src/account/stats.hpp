#pragma once
// Local usage statistics: words and dictations per calendar day for the last 90 days, lifetime
// totals, the best day and the first use. Kept in memory in the `Stats` object's Store and in
// stats.json; the view derived from it feeds the Home page and the tray panel. The program's
// assembly makes one and hands it to the set-up step (which loads the file), the finish of a
// hold (which counts), the tray panel and the pages' command.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/shell.hpp"

namespace vexo {

using Date = std::chrono::year_month_day;

struct Day {
    std::uint64_t words = 0;
    std::uint32_t sessions = 0;
    bool operator==(const Day&) const = default;
};

struct Best {
    std::string day;
    std::uint64_t words = 0;
    bool operator==(const Best&) const = default;
};

struct Store {
    std::map<std::string, Day> days;  // day key -> counts; key order is date order
    std::uint64_t total = 0;
    std::uint32_t active_days = 0;
    std::optional<Best> best_day;
    std::optional<std::uint64_t> first_used_at;
    bool operator==(const Store&) const = default;
};

struct WeekDay {
    std::string day;
    std::uint64_t words = 0;
};

struct StatsView {
    std::uint64_t today = 0;
    std::array<WeekDay, 7> week;  // six days ago .. today
    std::uint64_t week_words = 0;
    std::uint64_t last_week_words = 0;
    std::uint64_t total = 0;
    std::uint32_t streak = 0;
    std::optional<Best> best_day;
    std::uint32_t active_days = 0;
    std::uint32_t sessions_today = 0;
    std::optional<std::uint64_t> first_used_at;
};

inline constexpr int stats_kept_days = 90;

// Today in the local time zone; a clock before 1970 reads as 1970-01-01.
Date today_local_date();
// A date the calendar arithmetic can work with: before 1970 or invalid reads as 1970-01-01.
Date usable_date(Date date);

std::string day_key(Date date);
// A day key read back strictly as "%Y-%m-%d"; none for any other text.
std::optional<Date> parse_day_key(std::string_view key);

std::uint64_t words_on_day(const std::map<std::string, Day>& days, Date date);
bool day_active(const std::map<std::string, Day>& days, Date date);

void prune_days(Store& store, Date today);
StatsView build_stats_view(const Store& store, Date today);

Json stats_view_json(const StatsView& view);
std::string write_stats_view(const StatsView& view);

// Readers of stats.json: none when the value does not read.
std::optional<std::map<std::string, Day>> read_days(const Json& value);
std::optional<std::optional<Best>> read_best(const Json& value);
std::optional<Store> read_store(std::string_view text);
// The file's exact pretty form.
std::string store_json(const Store& store);

inline constexpr const char* stats_changed_event = "stats:changed";

// A slot behind its own lock; a guard gives access until it goes away.
template <typename T>
class Locked {
public:
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
};

// The day the views are built for; an empty member means the local calendar.
struct StatsPorts {
    std::function<Date()> today;
};

// The counts of this program: the Store, the file it is saved in, and the turns of the writers.
// Shared: the finish of a hold counts from the finish runtime while the pages read the view.
class Stats {
public:
    static std::shared_ptr<Stats> create(StatsPorts ports = {}) { return std::make_shared<Stats>(std::move(ports)); }
    explicit Stats(StatsPorts ports) : ports_(std::move(ports)) {}
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // The set-up step: records the path and puts the file's Store (or an empty one) in the slot.
    void load_stats(std::optional<std::filesystem::path> path);

    // The view of today.
    StatsView stats_view();
    // Body of the page command: the view of today.
    Json stats_get() { return stats_view_json(stats_view()); }

    // Counts a delivered dictation, saves stats.json and emits "stats:changed" to every page.
    void count_dictation(platform::AppHandle& app, std::uint64_t words);
    // The counting and the save with the day and the wall clock given; answers the new view, none
    // for 0 words (nothing counted).
    std::optional<StatsView> count_dictation_on(std::uint64_t words, Date today, std::uint64_t now);

    Locked<std::optional<Store>> lock_stats() { return {store_lock_, store_}; }
    Locked<std::optional<std::filesystem::path>> lock_stats_path() { return {path_lock_, path_}; }

private:
    Date today_now() const;

    const StatsPorts ports_;
    std::mutex store_lock_;
    std::optional<Store> store_;
    std::mutex path_lock_;
    std::optional<std::filesystem::path> path_;
    // stats.json is written outside the Store slot, so two counts that overlap would otherwise
    // write the same ".new" file at once and could leave a mix of both. Writers take turns, and
    // one that holds older counts than the file already has stands down.
    std::mutex write_lock_;
    std::uint64_t counted_ = 0;  // under the Store slot: numbers each counted state
    std::uint64_t written_ = 0;  // under the write lock: the newest state on disk
};

}  // namespace vexo
