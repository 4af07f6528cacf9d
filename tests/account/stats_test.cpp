/*
 * Tests daily word counting. A Stats object whose clock is pinned to one day and whose file lives
 * in a scratch folder counts dictations into a Store, writes it as JSON and emits a view to every
 * window. Free functions build that view (today, streak, week sums), prune old days from an
 * anchor, read and write the file's exact bytes, and turn dates into keys. Further tests cover
 * damaged files, failed writes, the local time zone and counting from several threads at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "account/stats.hpp"
#include "account_support.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "platform/sim/sim_shell.hpp"

using namespace vexo;
using namespace std::chrono;
using vexo::test::LogCapture;
using vexo::test::ScratchDir;

namespace {

// A fixed day keeps keys, weeks and streaks the same on every run.
constexpr Date today{year{2026}, December, day{12}};

// n days before today. A negative n gives a day after it.
Date ago(int n) { return Date{sys_days{today} - days{n}}; }

// Builds a days map from day offsets, keyed the way the store keys its days.
std::map<std::string, Day> days_with(std::initializer_list<std::pair<int, Day>> list) {
    std::map<std::string, Day> out;
    for (auto [n, d] : list) out[day_key(ago(n))] = d;
    return out;
}

// A Stats object with its file in a scratch folder and the day fixed.
class StatsTest : public testing::Test {
protected:
    // The path is set before any test counts, so every write lands in the scratch folder.
    void SetUp() override { *stats->lock_stats_path() = dir.path() / "ai.vexo.dictation" / "stats.json"; }
    // Before anything is loaded there is no store, so an empty Store is compared instead.
    Store store() { return stats->lock_stats()->value_or(Store{}); }
    std::filesystem::path file() { return **stats->lock_stats_path(); }

    ScratchDir dir;
    // The clock port always answers the fixed day.
    std::shared_ptr<Stats> stats = Stats::create(StatsPorts{[] { return today; }});
};

}  // namespace

// The first count creates the day as 5 words in 1 session and sets total, active days, best day
// and first_used_at. The view it returns must equal the one built from the store, and the file
// must equal store_json.
TEST_F(StatsTest, CountingSequence) {
    auto counted = stats->count_dictation_on(5, today, 1234);
    Store first;
    first.days[day_key(today)] = Day{5, 1};
    first.total = 5;
    first.active_days = 1;
    first.best_day = Best{"2026-12-12", 5};
    first.first_used_at = 1234;
    EXPECT_EQ(store(), first);
    auto view = build_stats_view(store(), today);
    EXPECT_EQ(view.today, 5u);
    EXPECT_EQ(view.streak, 1u);
    EXPECT_EQ(view.sessions_today, 1u);
    EXPECT_EQ(view.week_words, 5u);
    ASSERT_TRUE(counted);
    EXPECT_EQ(write_stats_view(*counted), write_stats_view(view));
    EXPECT_EQ(read_whole(file()).value(), store_json(first));

    // The same day again: words add up to 8 and sessions to 2. Active days stays 1, first_used_at
    // keeps its first value, and the best day grows to 8.
    stats->count_dictation_on(3, today, 9999);
    EXPECT_EQ(store().days.at("2026-12-12"), (Day{8, 2}));
    EXPECT_EQ(store().active_days, 1u);
    EXPECT_EQ(store().total, 8u);
    EXPECT_EQ(store().first_used_at, 1234u);
    EXPECT_EQ(store().best_day, (Best{"2026-12-12", 8}));

    const auto bytes = read_whole(file()).value();
    // Zero words returns no view and leaves the store and the file's bytes untouched.
    EXPECT_FALSE(stats->count_dictation_on(0, today, 9999));
    EXPECT_EQ(store().total, 8u);
    EXPECT_EQ(read_whole(file()).value(), bytes);
}

TEST_F(StatsTest, CountingEmitsTheViewToEveryPage) {
    auto app = std::make_shared<platform::sim::SimApp>(platform::sim::SimApp::Parts{});
    auto window = [&](const char* label) {
        platform::WindowSpec spec;
        spec.label = label;
        return std::static_pointer_cast<platform::sim::SimWindow>(app->create_window(spec).value());
    };
    auto settings = window("settings");
    auto tray = window("tray");
    // A count of zero emits nothing. A real count sends one "stats:changed" with the view's JSON
    // to each window.
    stats->count_dictation(*app, 0);
    EXPECT_TRUE(settings->events().empty()) << "a dictation of 0 words emits nothing";
    stats->count_dictation(*app, 6);
    ASSERT_EQ(settings->events().size(), 1u);
    EXPECT_EQ(settings->events()[0].first, "stats:changed");
    EXPECT_EQ(json_compact(settings->events()[0].second), write_stats_view(stats->stats_view()));
    EXPECT_EQ(settings->events()[0].second["total"], 6);
    EXPECT_EQ(tray->events().size(), 1u);
}

TEST_F(StatsTest, BestDayTieKeepsTheEarlierAndAPassReplacesEvenAPrunedOne) {
    *stats->lock_stats() = Store{days_with({{1, Day{10, 1}}}), 10, 1, Best{day_key(ago(1)), 10}, 1};
    stats->count_dictation_on(10, today, 5);
    EXPECT_EQ(store().best_day, (Best{day_key(ago(1)), 10}));
    *stats->lock_stats() = Store{{}, 50, 3, Best{"2020-01-01", 40}, 1};
    stats->count_dictation_on(41, today, 5);
    EXPECT_EQ(store().best_day, (Best{"2026-12-12", 41}));
}

// The streak runs back over consecutive days with at least one session, starting today, or
// yesterday when today has none. The week is today and the six days before it; last week is the
// seven before that. In "week edges" the day six days back gives 1, the days seven and thirteen
// back give 10+100=110, and the day fourteen back falls outside.
TEST(StatsView, StreakAndWeekTable) {
    struct Case {
        const char* name;
        std::map<std::string, Day> days;
        std::uint32_t streak;
        std::uint64_t week, last_week;
    } cases[] = {
        {"nothing", {}, 0, 0, 0},
        {"yesterday and the day before, not yet today", days_with({{1, {2, 1}}, {2, {3, 1}}}), 2, 5, 0},
        {"today too", days_with({{0, {1, 1}}, {1, {2, 1}}, {2, {3, 1}}}), 3, 6, 0},
        {"a gap of one day", days_with({{0, {1, 1}}, {2, {3, 1}}}), 1, 4, 0},
        {"sessions 0 is not active but its words count", days_with({{0, {4, 0}}, {1, {2, 1}}}), 1, 6, 0},
        {"week edges", days_with({{6, {1, 1}}, {7, {10, 1}}, {13, {100, 1}}, {14, {1000, 1}}}), 0, 1, 110},
        {"a long run", days_with({{0, {1, 1}}, {1, {1, 1}}, {2, {1, 1}}, {3, {1, 1}}, {4, {1, 1}}, {5, {1, 1}},
                                  {6, {1, 1}}, {7, {1, 1}}, {8, {1, 1}}}),
         9, 7, 2},
    };
    for (const auto& c : cases) {
        Store store;
        store.days = c.days;
        auto view = build_stats_view(store, today);
        EXPECT_EQ(view.streak, c.streak) << c.name;
        EXPECT_EQ(view.week_words, c.week) << c.name;
        EXPECT_EQ(view.last_week_words, c.last_week) << c.name;
        // The week list always runs from six days back to today, oldest first.
        EXPECT_EQ(view.week.front().day, "2026-12-06") << c.name;
        EXPECT_EQ(view.week.back().day, "2026-12-12") << c.name;
    }
}

// Days more than 89 days before the anchor are dropped. The anchor is today, or the newest stored
// date when that is only slightly later. A date far ahead and a key that is no date are kept but
// never anchor. One day later as anchor moves the cutoff, so the day 89 back goes and the day 88
// back stays.
TEST(StatsPrune, NinetyDaysFromTheRightAnchor) {
    struct Case {
        const char* name;
        std::map<std::string, Day> days;
        Date today;
        std::vector<std::string> kept;
    } cases[] = {
        {"today-90 goes, today-89 stays", days_with({{90, {1, 1}}, {89, {1, 1}}, {0, {1, 1}}}), today,
         {day_key(ago(89)), day_key(today)}},
        {"a clock set back a day anchors at the newest stored day",
         {{day_key(ago(-1)), {1, 1}}, {day_key(ago(89)), {1, 1}}, {day_key(ago(88)), {1, 1}}}, today,
         {day_key(ago(88)), day_key(ago(-1))}},
        {"a day stored far ahead is not an anchor",
         {{day_key(ago(-200)), {1, 1}}, {day_key(ago(89)), {1, 1}}, {day_key(ago(90)), {1, 1}}}, today,
         {day_key(ago(89)), day_key(ago(-200))}},
        {"a newest key that is not a date is not an anchor", {{"zzzz", {1, 1}}, {day_key(ago(89)), {1, 1}}}, today,
         {day_key(ago(89)), "zzzz"}},
        {"across a year", {{"2025-12-31", {1, 1}}, {"2025-10-03", {1, 1}}, {"2025-10-02", {1, 1}}},
         Date{year{2025}, December, day{31}}, {"2025-10-03", "2025-12-31"}},
    };
    for (auto& c : cases) {
        Store store;
        store.days = c.days;
        store.total = 3;
        store.active_days = 3;
        prune_days(store, c.today);
        std::vector<std::string> kept;
        // The days map iterates in key order, so kept is sorted and "zzzz" comes last.
        for (const auto& [key, d] : store.days) kept.push_back(key);
        EXPECT_EQ(kept, c.kept) << c.name;
        // Pruning never changes total or active days.
        EXPECT_EQ(store.total, 3u) << c.name;
        EXPECT_EQ(store.active_days, 3u) << c.name;
    }
}

// A count dated before the stored day adds a separate day and raises active days to 2.
TEST_F(StatsTest, AClockSetBackCountsTheEarlierDayAsNew) {
    stats->count_dictation_on(2, today, 1);
    stats->count_dictation_on(3, ago(1), 2);
    EXPECT_EQ(store().days.size(), 2u);
    EXPECT_EQ(store().active_days, 2u);
    EXPECT_EQ(store().days.at(day_key(ago(1))), (Day{3, 1}));
}

TEST(StatsFile, GoldenBytes) {
    // Two-space indent, a fixed key order, and null for an absent best day or first use. The store
    // must read back equal to what was written.
    EXPECT_EQ(store_json(Store{}),
              "{\n  \"days\": {},\n  \"total\": 0,\n  \"activeDays\": 0,\n  \"bestDay\": null,\n  \"firstUsedAt\": null\n}");
    Store store{{{"2026-12-11", {7, 2}}, {"2026-12-12", {5, 1}}}, 12, 2, Best{"2026-12-11", 7}, 1765500000000};
    EXPECT_EQ(store_json(store),
              "{\n"
              "  \"days\": {\n"
              "    \"2026-12-11\": {\n      \"words\": 7,\n      \"sessions\": 2\n    },\n"
              "    \"2026-12-12\": {\n      \"words\": 5,\n      \"sessions\": 1\n    }\n"
              "  },\n"
              "  \"total\": 12,\n"
              "  \"activeDays\": 2,\n"
              "  \"bestDay\": {\n    \"day\": \"2026-12-11\",\n    \"words\": 7\n  },\n"
              "  \"firstUsedAt\": 1765500000000\n"
              "}");
    EXPECT_EQ(read_store(store_json(store)), store);
}

// Unknown keys and surrounding whitespace are accepted. A missing sessions or best-day words,
// counts above 4294967295, negatives, fractions, duplicate keys, a null days, trailing content and
// a top-level array are all refused.
TEST(StatsFile, ReadingTable) {
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({})", true},
        {R"({"total":7})", true},
        {R"({"total":7,"other":[1,2]})", true},
        {R"({"bestDay":null,"firstUsedAt":null})", true},
        {" {\"days\":{\"2026-01-01\":{\"words\":1,\"sessions\":4294967295}}}\n", true},
        {R"({"days":{"2026-01-01":{"words":1}}})", false},
        {R"({"days":{"2026-01-01":{"words":1,"sessions":4294967296}}})", false},
        {R"({"activeDays":4294967296})", false},
        {R"({"total":-1})", false},
        {R"({"total":1.5})", false},
        {R"({"total":1,"total":2})", false},
        {R"({"bestDay":{"day":"2026-01-01"}})", false},
        {R"({"days":null})", false},
        {R"({"total":1} {})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_store(c.json).has_value(), c.ok) << c.json;
    auto only_total = read_store(R"({"total":7})").value();
    // Fields missing from the file read as zero or absent.
    EXPECT_EQ(only_total, (Store{{}, 7, 0, std::nullopt, std::nullopt}));
}

TEST_F(StatsTest, LoadingAtStartIgnoresADamagedFile) {
    // The damaged file is ignored in memory but left on disk.
    ASSERT_TRUE(write_atomic(file(), R"({"days":{"2026-12-12":{"words":3}}})"));
    stats->load_stats(file());
    EXPECT_EQ(stats->lock_stats()->value(), Store{});
    EXPECT_EQ(read_whole(file()).value(), R"({"days":{"2026-12-12":{"words":3}}})") << "left until the next count";

    ASSERT_TRUE(write_atomic(file(), R"({"total":7})"));
    stats->load_stats(file());
    EXPECT_EQ(stats->lock_stats()->value().total, 7u);
    // Loading with no path gives an empty store whose counts stay in memory only.
    stats->load_stats(std::nullopt);
    EXPECT_EQ(stats->lock_stats()->value(), Store{});
    stats->count_dictation_on(1, today, 1);  // no path: counted in memory only
    EXPECT_EQ(store().total, 1u);
}

TEST_F(StatsTest, AFailedWriteIsLoggedAndTheCountStays) {
    // A directory at the ".new" path makes the write fail. The count is kept anyway and exactly
    // one line is logged.
    std::filesystem::create_directories(file().string() + ".new");
    LogCapture log;
    stats->count_dictation_on(4, today, 1);
    EXPECT_EQ(store().total, 4u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[stats] the counts could not be written: ")) << log.lines()[0];
}

TEST_F(StatsTest, StatsGetBeforeAnyDictation) {
    // Before any dictation the view holds zeros, seven empty days and null for best day and first
    // use.
    EXPECT_EQ(json_compact(stats->stats_get()),
              "{\"today\":0,\"week\":[{\"day\":\"2026-12-06\",\"words\":0},{\"day\":\"2026-12-07\",\"words\":0},"
              "{\"day\":\"2026-12-08\",\"words\":0},{\"day\":\"2026-12-09\",\"words\":0},{\"day\":\"2026-12-10\","
              "\"words\":0},{\"day\":\"2026-12-11\",\"words\":0},{\"day\":\"2026-12-12\",\"words\":0}],"
              "\"weekWords\":0,\"lastWeekWords\":0,\"total\":0,\"streak\":0,\"bestDay\":null,\"activeDays\":0,"
              "\"sessionsToday\":0,\"firstUsedAt\":null}");
    stats->count_dictation_on(5, today, 77);
    auto view = stats->stats_get();
    EXPECT_EQ(view["bestDay"], (Json{{"day", "2026-12-12"}, {"words", 5}}));
    EXPECT_EQ(view["firstUsedAt"], 77);
}

TEST(StatsDays, DayKeyFollowsTheLocalTimeZone) {
    // 2026-12-12 10:30 UTC is already the 13th east of UTC+13:30 and still the 11th west of UTC-10:30.
    const auto instant = sys_days{Date{year{2026}, December, day{12}}} + hours{10} + minutes{30};
    const char* saved = std::getenv("TZ");
    std::string restore = saved ? saved : "";
    struct Case {
        const char* tz;
        const char* key;
    } cases[] = {
        {"UTC0", "2026-12-12"},
        {"XST-14", "2026-12-13"},
        {"YST11", "2026-12-11"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-12"},
    };
    // POSIX TZ offsets are written with the sign reversed, so "XST-14" is 14 hours ahead and
    // "YST11" 11 behind. The CET rule is outside its summer period here, so it stays one hour
    // ahead and on the same day.
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(day_key(local_date(instant)), c.key) << c.tz;
    }
    // The saved TZ is restored, or unset when there was none, so later tests run in the usual
    // local zone.
    if (saved) setenv("TZ", restore.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(StatsDays, KeysAndDatesAtTheEdges) {
    EXPECT_EQ(day_key(Date{year{2026}, January, day{5}}), "2026-01-05");
    EXPECT_EQ(parse_day_key("2024-02-29"), (Date{year{2024}, February, day{29}}));
    // Keys need zero-padded year, month and day with dashes and a real calendar day; a leap day
    // passes only in a leap year.
    for (const char* bad : {"2023-02-29", "2026-1-05", "2026-01-05x", "20260105", "abcd-ef-gh", ""})
        EXPECT_FALSE(parse_day_key(bad)) << bad;
    // Dates before the epoch, and dates that do not exist, become the first day of the epoch.
    EXPECT_EQ(usable_date(Date{year{1969}, December, day{31}}), (Date{year{1970}, January, day{1}}));
    EXPECT_EQ(usable_date(Date{year{2026}, February, day{30}}), (Date{year{1970}, January, day{1}}));
    Store store;
    prune_days(store, Date{year{1970}, January, day{1}});  // the cutoff never goes before 1970
}

TEST_F(StatsTest, OverlappingCountsLeaveTheNewestWholeFile) {
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([this, t] {
                for (int i = 0; i < 15; ++i) stats->count_dictation_on(1 + static_cast<std::uint64_t>(t) * 100, today, 1);
            });
    }
    // 60 sessions shows that no count was lost. The file must also parse and equal the store, so
    // whole writes never interleave and the last one holds the newest counts.
    EXPECT_EQ(store().days.at("2026-12-12").sessions, 60u);
    auto on_disk = read_store(read_whole(file()).value());
    ASSERT_TRUE(on_disk) << "two writers must never mix their bytes";
    EXPECT_EQ(*on_disk, store()) << "the file holds the newest counts";
}
