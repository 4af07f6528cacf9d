/*
 * Checks the person's preferences: the exact file text, reading a file, normalising values, and
 * the process-wide store that keeps the current preferences and saves them to a path. Reading
 * checks only each field's type and representable range, and it refuses the whole text on any bad
 * field. Normalisation then maps out-of-range or unknown values to allowed ones. Saving normalises
 * and updates the in-memory value even when the file write fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "shared/prefs.hpp"
#include "support/process_scope.hpp"
#include "support/temp_dir.hpp"

using namespace vexo;

namespace {

// fresh gives each test its own store. SaveWithoutPathOnlyChangesTheSlot shows that it starts with
// defaults and no save path, so tests that need a file install their own store.
class PrefsSlot : public ::testing::Test {
protected:
    // Set-up's store: saves go to `path`.
    static void install_saving_to(std::filesystem::path path, std::optional<Prefs> prefs = std::nullopt) {
        // Replaces the whole store, so the values and the save path change together.
        prefs_store().install(std::make_shared<PrefsStore>(std::move(path), std::move(prefs)));
    }
    testsupport::ProcessScope<PrefsStore> fresh{prefs_store()};
    testsupport::TempDir dir;
    // The app subfolder does not exist yet, so writes must create it; the failed-write test turns
    // this into an error by putting a file where a folder must go.
    std::filesystem::path file = dir.path() / "ai.vexo.dictation" / "settings.json";
};

}  // namespace

TEST(Prefs, DefaultsFileBytes) {
    // The bytes must match exactly: two-space indent, fixed key order, null for an unset
    // microphone and language, and no trailing newline.
    EXPECT_EQ(prefs_file_text(default_prefs()),
              "{\n"
              "  \"microphone\": null,\n"
              "  \"language\": null,\n"
              "  \"polish\": true,\n"
              "  \"sounds\": true,\n"
              "  \"history\": true,\n"
              "  \"volume\": 70,\n"
              "  \"pillTop\": false,\n"
              "  \"preview\": true,\n"
              "  \"motion\": \"system\",\n"
              "  \"historyDays\": 7,\n"
              "  \"restingPill\": true\n"
              "}");
}

TEST(Prefs, ReadingTable) {
    Prefs volume30 = default_prefs();
    volume30.volume = 30;
    Prefs unnormalised = default_prefs();
    unnormalised.volume = 150;
    unnormalised.motion = "sideways";
    unnormalised.historyDays = 5;
    unnormalised.language = "";
    Prefs mic = default_prefs();
    mic.microphone = "USB Mic";
    struct Case {
        const char* text;
        // Reading keeps values that are out of range but representable (volume 150, 5 days, an
        // empty language) and leaves them to normalisation. It refuses 300 and 65536, non-integers
        // including 1e1 and the string "70", null for non-optional fields, wrong types, repeated
        // keys, trailing text, a top level that is not an object, and empty text.
        std::optional<Prefs> want;  // none: refused (the file would give all defaults)
    } cases[] = {
        {"{}", default_prefs()},
        {R"({"volume":30})", volume30},
        {R"({"theme":"dark","volume":30})", volume30},
        {R"({"Volume":"loud","volume":30})", volume30},  // keys are case-sensitive; unknown is skipped
        {R"({"extra":{"deep":[1,2,{"x":null}]},"volume":30})", volume30},
        {R"({"volume":150,"motion":"sideways","historyDays":5,"language":""})", unnormalised},
        {R"({"microphone":"USB Mic","language":null})", mic},
        {R"({"volume":300})", std::nullopt},
        {R"({"volume":7.5})", std::nullopt},
        {R"({"volume":"70"})", std::nullopt},
        {R"({"volume":1e1})", std::nullopt},
        {R"({"volume":-1})", std::nullopt},
        {R"({"volume":null})", std::nullopt},
        {R"({"historyDays":65536})", std::nullopt},
        {R"({"sounds":null})", std::nullopt},
        {R"({"polish":1})", std::nullopt},
        {R"({"motion":null})", std::nullopt},
        {R"({"microphone":5})", std::nullopt},
        {R"({"language":"en","language":"de"})", std::nullopt},
        {R"({"volume":30} x)", std::nullopt},
        {R"({"volume":30}{})", std::nullopt},
        {R"([])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_prefs_text(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            // Every refusal names struct Prefs.
            EXPECT_NE(got.error().find("struct Prefs"), std::string::npos) << got.error();
        }
    }
}

TEST(Prefs, NormalisationTable) {
    // Blank microphone names, including Unicode spaces, become none, while other names keep their
    // spaces. Language tags with an underscore, a non-ASCII letter, no characters or more than 16
    // characters become none. Volume above 100 is clamped to 100. Motion is matched
    // case-sensitively, and unknown values become system. historyDays 14 falls back to 7, while 30
    // is kept.
    struct Case {
        std::function<void(Prefs&)> set;
        std::function<bool(const Prefs&)> check;
        const char* what;
    } cases[] = {
        {[](Prefs& p) { p.microphone = "   "; }, [](const Prefs& p) { return !p.microphone; }, "blank mic"},
        {[](Prefs& p) { p.microphone = "\u3000\t"; }, [](const Prefs& p) { return !p.microphone; }, "unicode blank"},
        {[](Prefs& p) { p.microphone = " Mic "; }, [](const Prefs& p) { return p.microphone == " Mic "; }, "spaces kept"},
        {[](Prefs& p) { p.language = "en-GB"; }, [](const Prefs& p) { return p.language == "en-GB"; }, "tag kept"},
        {[](Prefs& p) { p.language = "en_GB"; }, [](const Prefs& p) { return !p.language; }, "underscore"},
        {[](Prefs& p) { p.language = "fr-\u00e9"; }, [](const Prefs& p) { return !p.language; }, "accent"},
        {[](Prefs& p) { p.language = ""; }, [](const Prefs& p) { return !p.language; }, "empty tag"},
        {[](Prefs& p) { p.language = std::string(16, 'a'); }, [](const Prefs& p) { return p.language.has_value(); }, "16"},
        {[](Prefs& p) { p.language = std::string(17, 'a'); }, [](const Prefs& p) { return !p.language; }, "17"},
        {[](Prefs& p) { p.volume = 255; }, [](const Prefs& p) { return p.volume == 100; }, "volume 255"},
        {[](Prefs& p) { p.volume = 100; }, [](const Prefs& p) { return p.volume == 100; }, "volume 100"},
        {[](Prefs& p) { p.motion = "Off"; }, [](const Prefs& p) { return p.motion == "system"; }, "motion Off"},
        {[](Prefs& p) { p.motion = "off"; }, [](const Prefs& p) { return p.motion == "off"; }, "motion off"},
        {[](Prefs& p) { p.historyDays = 14; }, [](const Prefs& p) { return p.historyDays == 7; }, "days 14"},
        {[](Prefs& p) { p.historyDays = 30; }, [](const Prefs& p) { return p.historyDays == 30; }, "days 30"},
    };
    for (const auto& c : cases) {
        Prefs p = default_prefs();
        c.set(p);
        EXPECT_TRUE(c.check(normalize_prefs(p))) << c.what;
    }
}

TEST_F(PrefsSlot, LoadingKeepsValuesUntilTheNextSave) {
    ASSERT_TRUE(write_atomic(file, R"({"volume":150,"pillTop":true})"));
    // The loaded volume of 150 stays in memory unnormalised until a save.
    install_saving_to(file, load_prefs_file(file));
    EXPECT_EQ(prefs_snapshot().volume, 150);
    // Saving normalises: 150 is written and kept as 100, pillTop survives, and afterwards the slot
    // equals the file.
    ASSERT_TRUE(save_prefs(prefs_snapshot()));
    auto saved = read_prefs_text(*read_whole(file));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->volume, 100);
    EXPECT_TRUE(saved->pillTop);
    EXPECT_EQ(*saved, prefs_snapshot());
}

TEST_F(PrefsSlot, BrokenOrMissingFileGivesDefaults) {
    EXPECT_EQ(load_prefs_file(file), default_prefs());
    ASSERT_TRUE(write_atomic(file, R"({"volume":30,"sounds":null})"));
    // One bad field (sounds null) discards the whole file, so volume 30 is not kept either.
    EXPECT_EQ(load_prefs_file(file), default_prefs());
    EXPECT_EQ(*read_whole(file), R"({"volume":30,"sounds":null})");  // left untouched
}

TEST_F(PrefsSlot, SaveWithoutPathOnlyChangesTheSlot) {
    EXPECT_EQ(prefs_snapshot(), default_prefs());
    Prefs p = default_prefs();
    p.sounds = false;
    ASSERT_TRUE(save_prefs(p));
    EXPECT_FALSE(prefs_snapshot().sounds);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PrefsSlot, FailedWriteKeepsTheNewValueInMemory) {
    auto blocker = dir.path() / "not-a-folder";
    // A plain file at blocker makes creating blocker as a folder fail.
    ASSERT_TRUE(write_atomic(blocker, "x"));
    install_saving_to(blocker / "settings.json");
    Prefs p = default_prefs();
    p.volume = 12;
    auto r = save_prefs(p);
    ASSERT_FALSE(r);
    // The error names the folder that could not be made, not only the system's words.
    EXPECT_NE(r.error().find(blocker.string()), std::string::npos) << r.error();
    // Memory keeps 12 even though the file was never written.
    EXPECT_EQ(prefs_snapshot().volume, 12);
}

TEST_F(PrefsSlot, OverlappingSavesLeaveTheNewestWholeFile) {
    install_saving_to(file);
    std::vector<std::jthread> savers;
    for (int i = 0; i < 6; ++i)
        savers.emplace_back([i] {
            for (int k = 0; k < 15; ++k) {
                Prefs p = default_prefs();
                // Volumes 1 to 51 are within 100, so normalisation leaves them unchanged and the
                // file can be compared exactly. The 300-character names make each file long, so
                // interleaved writes would show up as an unreadable file.
                p.volume = static_cast<std::uint8_t>(i * 10 + 1);
                p.microphone = std::string(300, static_cast<char>('a' + i));
                (void)save_prefs(p);
            }
        });
    // Clearing the vector joins every jthread before the file is read.
    savers.clear();
    auto on_disk = read_prefs_text(*read_whole(file));
    ASSERT_TRUE(on_disk) << on_disk.error();
    // The file must match memory, so the last save to reach the disk is also the last one to set
    // the slot.
    EXPECT_EQ(*on_disk, prefs_snapshot());
}
