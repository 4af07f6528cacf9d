// The history on the program's own sources: the key in the (simulated) credential store, the
// preferences and the organisation's configuration from their slots, the file in the local app
// folder.
#include <gtest/gtest.h>

#include "account/dictation_history.hpp"
#include "account_support.hpp"
#include "base/files.hpp"
#include "support/session_fixture.hpp"

using namespace vexo;
using vexo::test::LogCapture;

namespace {

// Runs the history on the session fixture's simulated credential store, preference and
// configuration slots and local app folder.
class HistoryWiringTest : public testsupport::SessionTest {
protected:
    // Where the history is expected under the local app folder.
    std::filesystem::path file() const { return local_dir.path() / "Vexo Dictation" / "dictation-history.bin"; }
    // Reads the key as it sits in the simulated credential store, without going through the
    // history.
    std::optional<std::string> stored_key() const { return secrets.entry("ai.vexo.dictation", "dictation_history_key"); }
    // Edits a copy of the current preferences, then stores the whole copy back under the lock.
    void set_prefs(auto edit) {
        Prefs prefs = prefs_snapshot();
        edit(prefs);
        lock_prefs().value = prefs;
    }
    // On the program's own sources.
    std::shared_ptr<DictationHistory> history = DictationHistory::create();
};

}  // namespace

// One cycle through the real sources: record, page, count, delete and clear.
TEST_F(HistoryWiringTest, RecordPageDeleteCycleOnTheSealedFile) {
    EXPECT_EQ(history->history_path(), file());
    history->record_to_history(" first words ");
    history->record_to_history("second words");
    ASSERT_TRUE(stored_key());
    EXPECT_EQ(stored_key()->size(), 44u);
    // The second record reuses the key stored by the first.
    EXPECT_EQ(secrets.set_calls(), 1u) << "the key is made once";
    ASSERT_TRUE(std::filesystem::exists(file()));
    EXPECT_EQ(read_whole(file())->find("first"), std::string::npos) << "the file is sealed";

    // "FIRST" finds the trimmed "first words" because the query is lower-cased.
    auto page = history->page_of_kept_entries(std::nullopt, std::nullopt, std::string_view("FIRST"));
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].text, "first words");
    EXPECT_EQ(history->kept_count(), 2u);
    EXPECT_EQ(history->latest_kept_text(), "second words");
    // Returns the number left, one.
    EXPECT_EQ(history->delete_kept_entry(page.items[0].at), 1u);
    EXPECT_EQ(history->history_page(std::nullopt, std::nullopt, std::nullopt)["items"].size(), 1u);
    history->clear_history();
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// History is on when the preference is on and the organisation's setting is unset or true; a false
// setting turns it off even with the preference on.
TEST_F(HistoryWiringTest, PreferenceAndOrganisationSwitchAndDays) {
    EXPECT_TRUE(history->history_enabled());
    Config config;
    config.dictationHistory = true;
    lock_assist_config().slot.config = config;
    EXPECT_TRUE(history->history_enabled());
    config.dictationHistory = false;
    lock_assist_config().slot.config = config;
    EXPECT_FALSE(history->history_enabled()) << "the organisation forbids it even with the preference on";
    lock_assist_config().slot.config = Config{};
    EXPECT_TRUE(history->history_enabled());
    set_prefs([](Prefs& p) { p.history = false; });
    EXPECT_FALSE(history->history_enabled());
    set_prefs([](Prefs& p) {
        p.history = true;
        p.historyDays = 0;
    });
    std::vector<Entry> entries{{"old", 1000}, {"young", 1001}};
    // This overload takes its days from the preferences, here 0, which acts as 1: the entry at
    // 1000 is exactly a day old and goes, while the one at 1001 stays.
    history->prune_history(entries, 1000 + history_day_ms);
    ASSERT_EQ(entries.size(), 1u) << "0 days acts as 1";
    EXPECT_EQ(entries[0].text, "young");
}

// A failed read of the store is logged. The next record then keeps nothing, and neither the file
// nor the stored key changes.
TEST_F(HistoryWiringTest, AnUnreadableStoreMakesNoKeyAndTouchesNothing) {
    history->record_to_history("kept");
    const auto bytes = read_whole(file()).value();
    const auto key = stored_key();
    secrets.fail_reads("the store is locked");
    LogCapture log;
    history->record_to_history("not kept");
    EXPECT_EQ(history->kept_count(), 0u);
    EXPECT_EQ(read_whole(file()).value(), bytes);
    EXPECT_EQ(stored_key(), key);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_TRUE(log.lines()[0].starts_with("[history] this computer's key could not be read (")) << log.lines()[0];
    secrets.fail_reads(std::nullopt);
    // Once reads work again, the entry recorded before the failure is counted.
    EXPECT_EQ(history->kept_count(), 1u);
}

TEST_F(HistoryWiringTest, WithoutLocalAppDataThereIsNoHistory) {
    // Inside this scope the history has no path, so nothing is recorded and no key is made.
    testsupport::ProcessScope<AppFolders> no_local{app_folders()};
    EXPECT_EQ(history->history_path(), std::nullopt);
    history->record_to_history("nowhere to go");
    EXPECT_EQ(history->kept_count(), 0u);
    EXPECT_FALSE(stored_key()) << "no key is made when there is nothing to seal";
}

// The key gone from the store while a history or saved clips sealed with it are kept (a keyring
// reset, another keyring): a new key would seal the next words over the old history and make the
// saved clips unopenable, so none is made and nothing on disk changes.
TEST_F(HistoryWiringTest, AKeyGoneFromTheStoreIsNotMadeAnewOverKeptData) {
    // A saved clip is sealed data the key must keep opening, as much as the history file.
    const auto clip = local_dir.path() / "Vexo Dictation" / "pending-dictations" / "1765700000000-0000abcd.bin";
    struct Case {
        const char* what;
        bool history;
        bool saved_clip;
    } cases[] = {{"a history", true, false}, {"a saved clip", false, true}, {"a history cut short", false, false}};
    // Each case starts with no program folder and an empty store, so the first record makes the
    // first key.
    for (const auto& c : cases) {
        std::error_code ec;
        std::filesystem::remove_all(local_dir.path() / "Vexo Dictation", ec);
        secrets.reset();
        history->record_to_history("words sealed under the first key");
        ASSERT_TRUE(std::filesystem::exists(file())) << c.what;
        // For the clip case the history file is removed, so only the clip holds sealed data. For
        // the cut-short case it is renamed to ".new", as if a write had been left unfinished.
        if (!c.history) {
            if (c.saved_clip) std::filesystem::remove(file());
            else std::filesystem::rename(file(), file().string() + ".new");
        }
        if (c.saved_clip) {
            std::filesystem::create_directories(clip.parent_path());
            ASSERT_TRUE(write_whole(clip, "sealed audio"));
        }
        const std::filesystem::path sealed =
            c.history ? file() : c.saved_clip ? clip : std::filesystem::path(file().string() + ".new");
        const auto kept = read_whole(sealed);
        secrets.reset();  // the store forgets the key

        // With sealed data present and the key gone, this record must make no new key and leave
        // that data as it was.
        history->record_to_history("words after the key went");
        EXPECT_EQ(history->kept_count(), 0u) << c.what;
        EXPECT_FALSE(stored_key()) << c.what << ": no second key";
        EXPECT_EQ(read_whole(sealed), kept) << c.what;
        if (!c.history) {
            EXPECT_FALSE(std::filesystem::exists(file())) << c.what;
        }
    }
}
