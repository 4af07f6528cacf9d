/*
 * Keeps the per-day word counts and their view. count_dictation_on updates the Store under its
 * lock, prunes old days, builds the view and renders the file text all inside that lock. It then
 * writes the file outside the lock, where a generation number makes a writer holding older counts
 * stand down. read_store and store_json convert between the Store and stats.json. build_stats_view
 * derives the week, last week, streak and today's figures from the day map, whose zero-padded keys
 * sort in date order.
 */
#include "account/stats.hpp"

#include <cstdio>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace vexo {
namespace {

using namespace std::chrono;

constexpr Date epoch_date{year{1970}, January, day{1}};

// Going through sys_days carries across month and year ends: shifting 2024-03-01 by -1 gives
// 2024-02-29.
Date shift(Date date, int delta) { return Date{sys_days{date} + days{delta}}; }

}  // namespace

// A set port replaces the local calendar, and its answer is clamped like the real one.
Date Stats::today_now() const { return usable_date(ports_.today ? ports_.today() : today_local_date()); }

Date usable_date(Date date) {
    // An impossible date such as February 30, or any day before 1970, reads as 1970-01-01, so
    // later shifts and keys stay in range.
    if (!date.ok() || sys_days{date} < sys_days{epoch_date}) return epoch_date;
    return date;
}

Date today_local_date() {
    // A system clock set before 1970 counts negatively; the floor is returned without asking the
    // local calendar.
    if (system_clock::now().time_since_epoch().count() < 0) return epoch_date;
    return usable_date(today_local());
}

std::string day_key(Date date) {
    char buffer[32];
    // Padded fields keep four-digit-year keys exactly 10 characters (2024-3-5 becomes
    // "2024-03-05"), so string order matches date order.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

std::optional<Date> parse_day_key(std::string_view key) {
    // Only 10 characters with dashes at positions 4 and 7 pass; signs, spaces and extra digits are
    // rejected below.
    if (key.size() != 10 || key[4] != '-' || key[7] != '-') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t len) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + len; ++i) {
            if (key[i] < '0' || key[i] > '9') return std::nullopt;
            // At most four digits are read, so the value stays below 10000 and cannot overflow.
            value = value * 10 + (key[i] - '0');
        }
        return value;
    };
    auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (!y || !m || !d) return std::nullopt;
    Date date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    // ok() rejects well-formed but impossible dates such as "2023-02-29" or month 13.
    if (!date.ok()) return std::nullopt;
    return date;
}

std::uint64_t words_on_day(const std::map<std::string, Day>& days, Date date) {
    auto it = days.find(day_key(date));
    return it == days.end() ? 0 : it->second.words;
}

bool day_active(const std::map<std::string, Day>& days, Date date) {
    auto it = days.find(day_key(date));
    // An entry with zero sessions does not count as active; such an entry can only come from a
    // loaded file.
    return it != days.end() && it->second.sessions != 0;
}

void prune_days(Store& store, Date today) {
    // The window normally ends today: with today 2024-04-10 the cutoff is 2024-01-12, keeping 90
    // calendar days.
    Date anchor = today;
    if (!store.days.empty()) {
        const std::string& newest = store.days.rbegin()->first;
        // A clock that was set back must not prune what was counted before, but a day stored
        // while the clock ran far ahead must not become the anchor for good either.
        if (newest > day_key(today)) {
            auto date = parse_day_key(newest);
            // A newest day at most 89 days ahead anchors the window; one further ahead is ignored
            // as anchor, so it cannot keep older days alive.
            if (date && sys_days{*date} <= sys_days{today} + days{stats_kept_days - 1}) anchor = *date;
        }
    }
    // usable_date clamps a cutoff that would fall before 1970 to 1970-01-01.
    std::string cutoff = day_key(usable_date(shift(anchor, -(stats_kept_days - 1))));
    // Erasing up to lower_bound removes every key that sorts before the cutoff, which relies on
    // key order being date order.
    store.days.erase(store.days.begin(), store.days.lower_bound(cutoff));
}

StatsView build_stats_view(const Store& store, Date today) {
    StatsView view;
    // d runs from 6 down to 0, so week[0] is six days ago and week[6] is today.
    for (int d = 6; d >= 0; --d) {
        Date date = shift(today, -d);
        std::uint64_t words = words_on_day(store.days, date);
        view.week[static_cast<std::size_t>(6 - d)] = WeekDay{day_key(date), words};
        view.week_words += words;
    }
    view.today = words_on_day(store.days, today);
    // Last week is the seven days before the ones shown, 7 to 13 days back.
    for (int d = 7; d <= 13; ++d) view.last_week_words += words_on_day(store.days, shift(today, -d));
    // With no dictation yet today, the streak counts back from yesterday, so it does not read as
    // broken: active on the three days before today and not today gives 3.
    Date day = day_active(store.days, today) ? today : shift(today, -1);
    while (day_active(store.days, day)) {
        ++view.streak;
        day = shift(day, -1);
    }
    view.best_day = store.best_day;
    view.total = store.total;
    view.active_days = store.active_days;
    view.first_used_at = store.first_used_at;
    auto it = store.days.find(day_key(today));
    view.sessions_today = it == store.days.end() ? 0 : it->second.sessions;
    return view;
}

StatsView Stats::stats_view() {
    auto slot = lock_stats();
    Date today = today_now();
    // Before load_stats has run, the slot is empty and an all-zero view is built.
    return build_stats_view(slot->has_value() ? **slot : Store{}, today);
}

Json stats_view_json(const StatsView& view) {
    Json week = Json::array();
    for (const auto& d : view.week) week.push_back(Json{{"day", d.day}, {"words", d.words}});
    Json out = Json::object();
    out["today"] = view.today;
    out["week"] = std::move(week);
    out["weekWords"] = view.week_words;
    out["lastWeekWords"] = view.last_week_words;
    out["total"] = view.total;
    out["streak"] = view.streak;
    out["bestDay"] = view.best_day ? Json{{"day", view.best_day->day}, {"words", view.best_day->words}} : Json(nullptr);
    out["activeDays"] = view.active_days;
    out["sessionsToday"] = view.sessions_today;
    out["firstUsedAt"] = view.first_used_at ? Json(*view.first_used_at) : Json(nullptr);
    return out;
}

std::string write_stats_view(const StatsView& view) { return json_compact(stats_view_json(view)); }

namespace {

std::optional<std::uint32_t> json_u32(const Json& value) {
    auto n = json_u64(value);
    // Values above the 32-bit range are rejected rather than truncated, so the whole file then
    // fails to read.
    if (!n || *n > 0xFFFF'FFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

}  // namespace

// One malformed day makes the whole map unreadable; keys are taken as written, without being
// checked as day keys.
std::optional<std::map<std::string, Day>> read_days(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<std::string, Day> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Json& d = it.value();
        if (!d.is_object() || !d.contains("words") || !d.contains("sessions")) return std::nullopt;
        auto words = json_u64(d["words"]);
        auto sessions = json_u32(d["sessions"]);
        if (!words || !sessions) return std::nullopt;
        out[it.key()] = Day{*words, *sessions};
    }
    return out;
}

std::optional<std::optional<Best>> read_best(const Json& value) {
    // The outer none means unreadable; the inner none is a file that records no best day (null).
    if (value.is_null()) return std::optional<Best>{};
    if (!value.is_object() || !value.contains("day") || !value.contains("words")) return std::nullopt;
    auto day = json_text(value["day"]);
    auto words = json_u64(value["words"]);
    if (!day || !words) return std::nullopt;
    return std::optional<Best>{Best{*day, *words}};
}

// Missing fields keep their defaults, but a present field of the wrong form rejects the whole
// file.
std::optional<Store> read_store(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& v = *parsed;
    Store store;
    if (v.contains("days")) {
        auto days = read_days(v["days"]);
        if (!days) return std::nullopt;
        store.days = std::move(*days);
    }
    if (v.contains("total")) {
        auto total = json_u64(v["total"]);
        if (!total) return std::nullopt;
        store.total = *total;
    }
    if (v.contains("activeDays")) {
        auto active = json_u32(v["activeDays"]);
        if (!active) return std::nullopt;
        store.active_days = *active;
    }
    if (v.contains("bestDay")) {
        auto best = read_best(v["bestDay"]);
        if (!best) return std::nullopt;
        store.best_day = std::move(*best);
    }
    if (v.contains("firstUsedAt") && !v["firstUsedAt"].is_null()) {
        auto first = json_u64(v["firstUsedAt"]);
        if (!first) return std::nullopt;
        store.first_used_at = *first;
    }
    return store;
}

std::string store_json(const Store& store) {
    Json days = Json::object();
    for (const auto& [key, d] : store.days) days[key] = Json{{"words", d.words}, {"sessions", d.sessions}};
    Json out = Json::object();
    out["days"] = std::move(days);
    out["total"] = store.total;
    out["activeDays"] = store.active_days;
    out["bestDay"] = store.best_day ? Json{{"day", store.best_day->day}, {"words", store.best_day->words}} : Json(nullptr);
    out["firstUsedAt"] = store.first_used_at ? Json(*store.first_used_at) : Json(nullptr);
    return json_pretty(out);
}

// A missing or unreadable file gives an empty Store, and the path is still recorded, so the next
// count replaces the file.
void Stats::load_stats(std::optional<std::filesystem::path> path) {
    Store store;
    if (path) {
        if (auto text = read_whole(*path)) {
            if (auto read = read_store(*text)) store = std::move(*read);
        }
    }
    *lock_stats_path() = std::move(path);
    *lock_stats() = std::move(store);
}

void Stats::count_dictation(platform::AppHandle& app, std::uint64_t words) {
    if (auto view = count_dictation_on(words, today_now(), now_ms()))
        (void)app.emit_all(stats_changed_event, stats_view_json(*view));  // no page listening is fine
}

std::optional<StatsView> Stats::count_dictation_on(std::uint64_t words, Date today, std::uint64_t now) {
    // Zero words count nothing: no session, no write and no event.
    if (words == 0) return std::nullopt;
    today = usable_date(today);
    StatsView view;
    std::string file;
    std::uint64_t generation = 0;
    {
        auto slot = lock_stats();
        if (!slot->has_value()) slot->emplace();
        Store& store = **slot;
        std::string key = day_key(today);
        auto found = store.days.find(key);
        if (found == store.days.end()) {
            // active_days grows only when a day's key first appears.
            ++store.active_days;
            found = store.days.emplace(key, Day{}).first;
        }
        found->second.words += words;
        found->second.sessions += 1;
        store.total += words;
        if (!store.first_used_at) store.first_used_at = now;
        // The best day is replaced only when it is strictly exceeded, so a tie keeps the earlier
        // day.
        if (!store.best_day || store.best_day->words < found->second.words)
            store.best_day = Best{key, found->second.words};
        prune_days(store, today);
        view = build_stats_view(store, today);
        file = store_json(store);
        // The generation is taken under the Store lock, so generation order matches counting order
        // and this file text belongs to it.
        generation = ++counted_;
    }
    std::optional<std::filesystem::path> path = *lock_stats_path();
    if (path) {
        std::lock_guard turn(write_lock_);
        // Overlapping counts 5 and 6: if 6 writes first, 5 stands down and the disk keeps 6's
        // state. A failed write leaves written_ unchanged, so the next count writes its fuller
        // state.
        if (generation > written_) {
            auto written = write_atomic(*path, file);
            if (written)
                written_ = generation;
            else
                log_line("stats", "the counts could not be written: " + written.error());
        }
    }
    return view;
}

}  // namespace vexo
