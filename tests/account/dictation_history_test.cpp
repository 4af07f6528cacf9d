/*
 * Tests the kept-dictation history in two ways. The free functions for pruning, JSON reading and
 * word counting are called directly. DictationHistory itself runs through a fixture whose ports
 * read atomics, so a test can turn history on or off, withdraw the key or path, change the
 * retention days or move the clock between calls. The fixture's kept() reads and opens the sealed
 * file itself, bypassing the object, so assertions see exactly what is on disk. Together the cases
 * fix retention and the 2000-entry cap, unique stamps, when a read rewrites or deletes the file,
 * concurrent use, failure handling and paging.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "account/dictation_history.hpp"
#include "account_support.hpp"
#include "base/files.hpp"

using namespace vexo;
using vexo::test::LogCapture;
using vexo::test::ScratchDir;

namespace {

// One retention day in milliseconds; the prune cases show an entry exactly this old at one day of
// retention is dropped.
constexpr std::uint64_t day = history_day_ms;
constexpr std::uint64_t t0 = 1'800'000'000'000;  // a fixed "now" for the fake clock

// Every byte gets the same value, so distinct fills give distinct keys: 9 for the fixture's own
// key, 1 for a foreign one.
HistoryKey key_of(std::uint8_t fill) {
    HistoryKey key{};
    key.fill(fill);
    return key;
}

// Texts are "e" plus the stamp, so each entry's text is unique and tied to its time.
std::vector<Entry> entries_at(std::initializer_list<std::uint64_t> ats) {
    std::vector<Entry> out;
    for (auto at : ats) out.push_back(Entry{"e" + std::to_string(at), at});
    return out;
}

// Reduces entries to their stamps, so assertions compare which entries survived and in what order.
std::vector<std::uint64_t> ats_of(const std::vector<Entry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.at);
    return out;
}

// The history cycle on a scratch folder with a fake clock, a fixed key and switchable inputs.
class HistoryTest : public testing::Test {
protected:
    // Each port is a lambda that reads an atomic on every call, so an assignment in a test takes
    // effect on the next history call. The atomics also let the threaded test read them from
    // several threads at once.
    void SetUp() override {
        history = DictationHistory::create(HistoryPorts{
            [this] { return enabled.load(); },
            [this] { return key_available.load() ? std::optional(key) : std::nullopt; },
            [this] { return path_available.load() ? std::optional(file) : std::nullopt; },
            [this] { return days.load(); },
            [this] { return now.load(); },
        });
    }

    // The "<missing>" text stands in for an absent file, so a before/after comparison also catches
    // a file that was deleted.
    std::string file_bytes() const { return read_whole(file).value_or("<missing>"); }
    bool file_exists() const { return std::filesystem::exists(file); }

    // Opens the file with the fixture key without pruning. A missing file, a file sealed with
    // another key or a damaged file all give an empty list.
    std::vector<Entry> kept() const {
        auto bytes = read_whole(file);
        if (!bytes) return {};
        auto history = load_history(key, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        return history ? history->entries : std::vector<Entry>{};
    }

    // Seals with the given key, which may be foreign, so a test can plant any content. value()
    // throws if sealing fails.
    void write_entries(const std::vector<Entry>& entries, const HistoryKey& with) {
        auto sealed = seal_history(with, entries).value();
        ASSERT_TRUE(write_atomic(file, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size())));
    }

    ScratchDir dir;
    std::filesystem::path file = dir.path() / "Vexo Dictation" / "dictation-history.bin";
    HistoryKey key = key_of(9);
    std::atomic<bool> enabled{true};
    std::atomic<bool> key_available{true};
    std::atomic<bool> path_available{true};
    // Seven days of retention unless a test lowers it.
    std::atomic<std::uint16_t> days{7};
    std::atomic<std::uint64_t> now{t0};
    std::shared_ptr<DictationHistory> history;
};

}  // namespace

// An entry survives while its age is under days × one day; at days 1, t0 - day is exactly one day
// old and goes, while t0 - day + 1 stays. Entries ahead of t are kept up to one window ahead: t0 +
// day stays, t0 + day + 1 goes.
TEST(HistoryPrune, AgeFutureAndCapTable) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::uint64_t t;
        std::uint16_t days;
        std::vector<std::uint64_t> kept;
    } cases[] = {
        {"exactly one day old is dropped, a millisecond younger stays", entries_at({t0 - day, t0 - day + 1, t0}), t0, 1,
         {t0 - day + 1, t0}},
        {"0 days counts as 1", entries_at({t0 - day, t0 - day + 1}), t0, 0, {t0 - day + 1}},
        {"30 days", entries_at({t0 - 30 * day, t0 - 29 * day}), t0, 30, {t0 - 29 * day}},
        {"an entry after t is kept", entries_at({t0 - 1, t0 + 3'600'000}), t0, 7, {t0 - 1, t0 + 3'600'000}},
        {"an entry further ahead than the window is dropped", entries_at({t0 - 1, t0 + day, t0 + day + 1, t0 + 365 * day}),
         t0, 1, {t0 - 1, t0 + day}},
        {"nothing to drop", entries_at({}), t0, 7, {}},
    };
    // prune_history works in place on the vector.
    for (auto& c : cases) {
        prune_history(c.entries, c.t, c.days);
        EXPECT_EQ(ats_of(c.entries), c.kept) << c.name;
    }

    // 2001 entries one millisecond apart, ending at t0 - 1, all well inside seven days, so only
    // the cap removes anything: the single oldest, at t0 - 2001.
    std::vector<Entry> full;
    for (std::uint64_t i = 0; i < 2001; ++i) full.push_back(Entry{"x", t0 - 2001 + i});
    prune_history(full, t0, 7);
    ASSERT_EQ(full.size(), 2000u);
    EXPECT_EQ(full.front().at, t0 - 2000) << "the oldest goes first";
}

// The reader accepts surrounding white space and unknown extra members. It rejects a missing or
// duplicated "entries", a duplicated member in an entry, a missing, mistyped or non-string text,
// and an "at" that is negative, fractional or one above the uint64 maximum. It also rejects
// "entries" given as an object and any text after the closing brace.
TEST(HistoryFile, ReadingTable) {
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({"entries":[{"text":"a","at":1}]})", true},
        {" \n{\"entries\":[]}\t ", true},
        {R"({"entries":[{"text":"a","at":1,"more":true}],"version":2})", true},
        {R"({})", false},
        {R"({"entries":[],"entries":[]})", false},
        {R"({"entries":[{"text":"a","text":"b","at":1}]})", false},
        {R"({"entries":[{"at":1}]})", false},
        {R"({"entries":[{"text":"a"}]})", false},
        {R"({"entries":[{"text":"a","at":-1}]})", false},
        {R"({"entries":[{"text":"a","at":1.5}]})", false},
        {R"({"entries":[{"text":"a","at":18446744073709551616}]})", false},
        {R"({"entries":[{"text":1,"at":1}]})", false},
        {R"({"entries":{}})", false},
        {R"({"entries":[]} x)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_history_json(c.json).has_value(), c.ok) << c.json;
    // The largest uint64 value itself is read exactly.
    EXPECT_EQ(read_history_json(R"({"entries":[{"text":"a","at":18446744073709551615}]})")->entries[0].at,
              18446744073709551615u);
}

// Leading and trailing white space, tabs and newlines included, is cut and the inner text is kept
// as given. The JSON is compact, escapes the quotes, leaves the umlauts as UTF-8 and stamps the
// entry with the clock's now.
TEST_F(HistoryTest, RecordKeepsTrimmedTextAsCompactSealedJson) {
    history->record_to_history("  \t Grüße \"dir\" \n");
    history->record_to_history(" \u3000 \n");  // white space only: nothing kept, nothing written
    auto bytes = read_whole(file).value();
    // The file holds only the sealed form; opening it with the fixture key gives the JSON text.
    auto plain = open_sealed(key, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())).value();
    EXPECT_EQ(std::string(plain.begin(), plain.end()),
              "{\"entries\":[{\"text\":\"Grüße \\\"dir\\\"\",\"at\":" + std::to_string(t0) + "}]}");
}

// The file is not even created when the only dictation is blank.
TEST_F(HistoryTest, SpacesOnlyOnAnEmptyHistoryWritesNothing) {
    history->record_to_history("   ");
    EXPECT_FALSE(file_exists());
}

// A new stamp is one past the newest kept stamp whenever the clock is not ahead of it. Here "two"
// gets t0 + 1 in the same millisecond, and "three" gets t0 + 2 though the clock is an hour behind.
TEST_F(HistoryTest, StampsStayUniqueAndIncreasing) {
    history->record_to_history("one");
    history->record_to_history("two");  // same millisecond
    now = t0 - 3'600'000;       // the clock went back an hour
    history->record_to_history("three");
    EXPECT_EQ(ats_of(kept()), (std::vector<std::uint64_t>{t0, t0 + 1, t0 + 2}));
    // Reading with the clock still behind keeps every entry (they lie in its future).
    EXPECT_EQ(history->kept_count(), 3u);
    EXPECT_EQ(history->latest_kept_text(), "three");
    EXPECT_EQ(history->page_of_kept_entries(std::nullopt, std::nullopt, std::nullopt).items.size(), 3u);
    // delete_kept_entry removes by stamp and returns how many entries remain.
    EXPECT_EQ(history->delete_kept_entry(t0 + 1), 2u);
    EXPECT_EQ(ats_of(kept()), (std::vector<std::uint64_t>{t0, t0 + 2}));
}

// At one day of retention an entry a year ahead falls outside the future window and is pruned on
// read.
TEST_F(HistoryTest, AnEntryFromAClockOnceFarAheadGoesAndTakesNoStampAlong) {
    days = 1;
    write_entries({Entry{"from a year ahead", t0 + 365 * day}}, key);
    EXPECT_EQ(history->latest_kept_text(), std::nullopt) << "paste-last offers it no more";
    // Planted again because the read above pruned it away. The next record stamps t0, not one past
    // the far stamp, so pruning comes before stamping.
    write_entries({Entry{"from a year ahead", t0 + 365 * day}}, key);
    history->record_to_history("today");
    EXPECT_EQ(ats_of(kept()), (std::vector<std::uint64_t>{t0}));
}

// Four threads each record eight entries and page with a query between records.
TEST_F(HistoryTest, OverlappingOperationsLoseNothing) {
    {
        // jthreads join when this block ends, so every record is done before kept() reads the
        // file.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([this, t] {
                for (int i = 0; i < 8; ++i) {
                    history->record_to_history("thread " + std::to_string(t) + " entry " + std::to_string(i));
                    (void)history->page_of_kept_entries(std::nullopt, 5, std::string_view("entry"));
                }
            });
    }
    auto after = kept();
    ASSERT_EQ(after.size(), 32u);
    // With the clock fixed at t0, stamps t0 to t0 + 31 with no gap show that each record saw every
    // earlier one, so no write was lost.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].at, t0 + i);
}

// 2000 entries at t0 - 2000 to t0 - 1 fill the cap; the new one at t0 makes 2001, so t0 - 2000
// goes and t0 - 1999 becomes the oldest.
TEST_F(HistoryTest, RecordingPastTheCapDropsTheOldest) {
    std::vector<Entry> full;
    for (std::uint64_t i = 0; i < 2000; ++i) full.push_back(Entry{"entry " + std::to_string(i), t0 - 2000 + i});
    write_entries(full, key);
    history->record_to_history("the newest");
    auto after = kept();
    ASSERT_EQ(after.size(), 2000u);
    EXPECT_EQ(after.front().at, t0 - 1999);
    EXPECT_EQ(after.back().text, "the newest");
}

// The first read prunes "old", which is exactly one day old, and rewrites the file; the later
// reads find nothing expired.
TEST_F(HistoryTest, ReadsPruneAndWriteOnlyWhenSomethingExpired) {
    days = 1;
    write_entries({Entry{"old", t0 - day}, Entry{"young", t0 - day + 1}}, key);
    EXPECT_EQ(history->kept_count(), 1u);
    EXPECT_EQ(ats_of(kept()), (std::vector<std::uint64_t>{t0 - day + 1}));
    auto bytes = file_bytes();
    EXPECT_EQ(history->kept_count(), 1u);
    EXPECT_EQ(history->latest_kept_text(), "young");
    EXPECT_EQ(file_bytes(), bytes) << "an unchanged list is not rewritten";
    // One millisecond later "young" is exactly one day old too, so the list empties.
    now = t0 + 1;
    EXPECT_EQ(history->latest_kept_text(), std::nullopt);
    EXPECT_FALSE(file_exists()) << "a list pruned to nothing deletes the file";
}

// With history off, counting, paging and deleting answer empty and leave the file alone, while
// latest_kept_text and record_to_history delete it.
TEST_F(HistoryTest, HistoryOffClearsOnRecordAndLatestButLeavesTheFileOtherwise) {
    history->record_to_history("kept while on");
    const auto bytes = file_bytes();
    enabled = false;
    EXPECT_EQ(history->kept_count(), 0u);
    EXPECT_TRUE(history->page_of_kept_entries(std::nullopt, std::nullopt, std::nullopt).items.empty());
    EXPECT_EQ(history->delete_kept_entry(t0), 0u);
    EXPECT_EQ(file_bytes(), bytes);

    EXPECT_EQ(history->latest_kept_text(), std::nullopt);
    EXPECT_FALSE(file_exists());
    enabled = true;
    history->record_to_history("again");
    enabled = false;
    history->record_to_history("not kept");
    EXPECT_FALSE(file_exists());
}

// A file sealed with another key and a file that is not sealed at all both read as empty and are
// left in place. The next record replaces either with a list holding only the new entry.
TEST_F(HistoryTest, ForeignOrDamagedFileStaysUntilTheNextRecord) {
    for (bool foreign : {true, false}) {
        if (foreign) {
            write_entries(entries_at({t0 - 5}), key_of(1));
        } else {
            ASSERT_TRUE(write_atomic(file, "not sealed at all"));
        }
        const auto bytes = file_bytes();
        EXPECT_EQ(history->kept_count(), 0u);
        EXPECT_TRUE(history->page_of_kept_entries(std::nullopt, std::nullopt, std::nullopt).items.empty());
        EXPECT_EQ(history->latest_kept_text(), std::nullopt);
        EXPECT_EQ(history->delete_kept_entry(t0 - 5), 0u);
        EXPECT_EQ(file_bytes(), bytes);
        history->record_to_history("fresh");
        auto after = kept();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].text, "fresh");
        // Cleared so the second pass starts with no file.
        history->clear_history();
    }
}

// Without a key or without a path, recording keeps nothing and reads answer empty, but the file on
// disk is untouched.
TEST_F(HistoryTest, WithoutKeyOrPathNothingIsTouched) {
    history->record_to_history("kept");
    const auto bytes = file_bytes();
    key_available = false;
    history->record_to_history("not kept");
    EXPECT_EQ(history->kept_count(), 0u);
    EXPECT_EQ(history->latest_kept_text(), std::nullopt);
    EXPECT_EQ(history->delete_kept_entry(t0), 0u);
    EXPECT_EQ(file_bytes(), bytes);
    key_available = true;
    path_available = false;
    history->record_to_history("not kept");
    EXPECT_EQ(history->kept_count(), 0u);
    path_available = true;
    // With both restored, the entry recorded first is still there.
    EXPECT_EQ(history->kept_count(), 1u);
}

// An unknown stamp leaves the file byte for byte as it was. Deleting the last entry removes the
// file, and history_delete returns the remaining count as JSON.
TEST_F(HistoryTest, DeleteRemovesOneEntryAndTheLastDeletesTheFile) {
    history->record_to_history("a");
    history->record_to_history("b");
    const auto bytes = file_bytes();
    EXPECT_EQ(history->delete_kept_entry(12345), 2u);
    EXPECT_EQ(file_bytes(), bytes) << "deleting what is not kept changes nothing";
    EXPECT_EQ(history->delete_kept_entry(t0), 1u);
    EXPECT_EQ(history->history_delete(t0 + 1), Json(0));
    EXPECT_FALSE(file_exists());
}

// The ".new" sibling is where a write in progress lives, so clear removes a leftover one as well.
TEST_F(HistoryTest, ClearDeletesTheFileAndAnUnfinishedWrite) {
    history->record_to_history("a");
    ASSERT_TRUE(write_whole(file.string() + ".new", "left by a crash"));
    history->clear_history();
    EXPECT_FALSE(file_exists());
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
    history->clear_history();  // nothing there: no error
}

TEST_F(HistoryTest, AFailedWriteIsLoggedAndKeepsTheOldFile) {
    history->record_to_history("first");
    const auto bytes = file_bytes();
    // A directory where the ".new" file would go makes the write fail before the existing file is
    // replaced.
    std::filesystem::create_directories(file.string() + ".new");  // the temporary file cannot be made
    LogCapture log;
    history->record_to_history("second");
    EXPECT_EQ(file_bytes(), bytes);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[history] the kept dictations could not be written: ")) << log.lines()[0];
}

// Pages list matches newest first and only stamps below "before". The limit defaults to 30, and 0
// counts as 1. "next" is the last item's stamp when more matches remain, and null when the page
// took the rest. Passing "next" as "before" continues: limit 34 of 35 ends at newest - 33, and the
// next page holds only newest - 34.
TEST_F(HistoryTest, PagingTable) {
    // 35 entries, newest last: "entry 0" .. "entry 34" at t0-35 .. t0-1.
    std::vector<Entry> list;
    for (std::uint64_t i = 0; i < 35; ++i) list.push_back(Entry{"entry " + std::to_string(i), t0 - 35 + i});
    write_entries(list, key);
    const std::uint64_t newest = t0 - 1;

    struct Case {
        const char* name;
        std::optional<std::uint64_t> before, limit;
        std::optional<std::string_view> query;
        std::size_t items;
        std::optional<std::uint64_t> first_at;
        std::optional<std::uint64_t> next;
    } cases[] = {
        {"defaults", {}, {}, {}, 30, newest, newest - 29},
        {"limit 0 counts as 1", {}, 0, {}, 1, newest, newest},
        {"exactly n matches", {}, 35, {}, 35, newest, {}},
        {"n + 1 matches", {}, 34, {}, 34, newest, newest - 33},
        {"the rest after next", newest - 33, 34, {}, 1, newest - 34, {}},
        {"before the newest excludes it", newest, 1, {}, 1, newest - 1, newest - 1},
        {"before 0 gives nothing", 0, {}, {}, 0, {}, {}},
        {"query trimmed and lower-cased", {}, {}, "  EnTrY 3 ", 6, newest, {}},  // 3, 30..34
        {"query of spaces lists all", {}, 100, "   ", 35, newest, {}},
        {"no match", {}, {}, "zebra", 0, {}, {}},
    };
    for (const auto& c : cases) {
        auto page = history->page_of_kept_entries(c.before, c.limit, c.query);
        EXPECT_EQ(page.items.size(), c.items) << c.name;
        if (c.first_at && !page.items.empty()) {
            EXPECT_EQ(page.items.front().at, *c.first_at) << c.name;
        }
        EXPECT_EQ(page.next, c.next) << c.name;
        // Stamps must fall strictly within every page.
        for (std::size_t i = 1; i < page.items.size(); ++i) EXPECT_LT(page.items[i].at, page.items[i - 1].at) << c.name;
    }
}

// 250 entries asked for 1000 give 200; 50 remain, so "next" is the last item's stamp.
TEST_F(HistoryTest, PageLimitIsCappedAt200) {
    std::vector<Entry> list;
    for (std::uint64_t i = 0; i < 250; ++i) list.push_back(Entry{"x", t0 - 250 + i});
    write_entries(list, key);
    auto page = history->page_of_kept_entries(std::nullopt, 1000, std::nullopt);
    EXPECT_EQ(page.items.size(), 200u);
    EXPECT_EQ(page.next, page.items.back().at);
}

// The query is trimmed and lower-cased with Unicode rules, so " пРИВЕТ " matches both Cyrillic
// entries but not "hello". The first entry counts three words because the double space and the
// no-break space each end a word.
TEST_F(HistoryTest, SearchUsesUnicodeCaseAndPageJsonHasItsExactForm) {
    write_entries({Entry{"Привет,  мир\u00A0вокруг", t0 - 3}, Entry{"ПРИВЕТ", t0 - 2}, Entry{"hello", t0 - 1}}, key);
    auto page = history->page_of_kept_entries(std::nullopt, std::nullopt, std::string_view(" пРИВЕТ "));
    ASSERT_EQ(page.items.size(), 2u);
    EXPECT_EQ(page.items[0].text, "ПРИВЕТ");
    EXPECT_EQ(page.items[1].words, 3u) << "words are split at every run of Unicode white space";
    // Each item's id equals its stamp. With limit 1 and three entries, "next" is that stamp, and
    // before 0 gives no items and a null "next".
    EXPECT_EQ(json_compact(history->history_page(std::nullopt, 1, std::nullopt)),
              "{\"items\":[{\"id\":" + std::to_string(t0 - 1) + ",\"text\":\"hello\",\"at\":" + std::to_string(t0 - 1) +
                  ",\"words\":1}],\"next\":" + std::to_string(t0 - 1) + "}");
    EXPECT_EQ(json_compact(history->history_page(0, std::nullopt, std::nullopt)), "{\"items\":[],\"next\":null}");
}

// Any run of white space, including the em space and the ideographic space, separates words; an
// apostrophe does not, and an empty or blank text has none.
TEST(HistoryWords, CountsPiecesBetweenWhiteSpaceRuns) {
    struct Case {
        const char* text;
        std::uint64_t words;
    } cases[] = {{"", 0}, {"   ", 0}, {"one", 1}, {" one  two\tthree\n", 3}, {"a\u2003b\u3000c", 3}, {"don't stop", 2}};
    for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}
