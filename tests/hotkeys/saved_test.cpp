/*
 * Writes and reads the saved hotkey record as JSON in a fresh temporary folder. Keys are written
 * in a fixed order and the round trip keeps every field. A malformed file loads as the empty
 * record and is never rewritten. Nulls and unknown keys are dropped on load.
 */
#include "hotkeys/saved.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/files.hpp"

namespace vexo::hotkeys {
namespace {

class SavedFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // A random suffix keeps concurrent runs apart, and TearDown removes the whole folder.
        dir = std::filesystem::temp_directory_path() / ("vexo-saved-" + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        path = dir / "hotkeys.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir, path;
};

TEST_F(SavedFile, RoundTripInKeyOrder) {
    Saved s;
    s.said = {"second-copy", "mic-settings-where"};
    s.toggle = "Alt+Shift+Space";
    s.noticed = "The usual keys are taken";
    s.dictate = "Ctrl+Super+Z";
    s.welcomed = true;
    ASSERT_TRUE(write_saved(path, s));
    // The keys come out as dictate, toggle, welcomed, noticed, said whatever order they were set
    // in, with a two-space indent.
    EXPECT_EQ(*read_whole(path),
              "{\n  \"dictate\": \"Ctrl+Super+Z\",\n  \"toggle\": \"Alt+Shift+Space\",\n  \"welcomed\": true,\n"
              "  \"noticed\": \"The usual keys are taken\",\n  \"said\": [\n    \"second-copy\",\n"
              "    \"mic-settings-where\"\n  ]\n}");
    // The file is written through a ".new" sibling, and none is left behind.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".new"));
    Saved back = load_saved(path);
    EXPECT_EQ(back.dictate, s.dictate);
    EXPECT_EQ(back.toggle, s.toggle);
    EXPECT_EQ(back.noticed, s.noticed);
    EXPECT_EQ(back.said, s.said);
    EXPECT_TRUE(back.welcomed);
    // An empty record writes only welcomed, and unset optionals are left out.
    EXPECT_EQ(json_compact(saved_to_json(Saved{})), R"({"welcomed":false})");
}

TEST_F(SavedFile, UnreadableFilesGiveTheEmptyRecordAndStayAsTheyAre) {
    // Wrong value types, a repeated key, a non-object, trailing text and an empty file are each
    // refused as a whole.
    const std::string_view bad[] = {
        R"({"dictate": 5})",
        R"({"welcomed": "yes"})",
        R"({"said": ["a", 1]})",
        R"({"dictate": "Ctrl+K", "dictate": "Ctrl+J"})",
        R"(["dictate"])",
        R"({"dictate": "Ctrl+K"} trailing)",
        "",
    };
    for (std::string_view text : bad) {
        ASSERT_TRUE(write_whole(path, text));
        Saved s = load_saved(path);
        EXPECT_FALSE(s.dictate) << text;
        EXPECT_FALSE(s.welcomed) << text;
        EXPECT_TRUE(s.said.empty()) << text;
        // Loading a bad file leaves its bytes exactly as they were.
        EXPECT_EQ(*read_whole(path), text);
    }
    EXPECT_FALSE(load_saved(dir / "missing.json").welcomed);
    EXPECT_FALSE(load_saved(std::nullopt).dictate);
}

TEST_F(SavedFile, NullsUnknownKeysAndOldDefaults) {
    // A null dictate, a draw of Ctrl+Alt+D and an unknown "extra" object are all dropped, while
    // toggle is kept.
    ASSERT_TRUE(write_whole(path, R"({"dictate": null, "draw": "Ctrl+Alt+D", "toggle": "Ctrl+Space", "extra": {"x": 1}})"));
    Saved s = load_saved(path);
    EXPECT_FALSE(s.dictate);
    EXPECT_FALSE(s.draw);
    EXPECT_EQ(s.toggle, "Ctrl+Space");
}

}  // namespace
}  // namespace vexo::hotkeys
