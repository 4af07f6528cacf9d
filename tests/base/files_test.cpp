#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

using namespace vexo;
namespace fs = std::filesystem;

TEST(WriteAtomic, MakesFoldersAndReplacesAStaleTemporaryFile) {
    testsupport::TempDir dir;
    auto target = dir.path() / "a" / "b" / "settings.json";

    ASSERT_TRUE(write_atomic(target, "first"));
    EXPECT_EQ(read_whole(target).value(), "first");

    // A ".new" left by an earlier crash, longer than what comes now: it is emptied, not overlaid.
    ASSERT_TRUE(write_whole(target.string() + ".new", "stale stale stale stale"));
    ASSERT_TRUE(write_atomic(target, "second"));
    EXPECT_EQ(read_whole(target).value(), "second");
    EXPECT_FALSE(fs::exists(target.string() + ".new"));

    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(read_whole(target).value(), "");
}

TEST(WriteAtomic, AFailedRenameKeepsTheOldTarget) {
    testsupport::TempDir dir;
    // A non-empty folder where the file should go: the rename cannot replace it.
    auto target = dir.path() / "taken";
    fs::create_directories(target);
    ASSERT_TRUE(write_whole(target / "inside", "kept"));

    auto written = write_atomic(target, "new content");
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with("rename: ")) << written.error();
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_whole(target / "inside").value(), "kept");
    // The temporary file stays with the new content; the next write empties it.
    EXPECT_EQ(read_whole(target.string() + ".new").value(), "new content");
}

TEST(ReadJsonFile, OnlyExactlyOneValue) {
    testsupport::TempDir dir;
    struct Case {
        const char* content;
        bool ok;
    } cases[] = {
        {"{\"a\":1}\n", true},
        {" [1, 2] ", true},
        {"{\"a\":1} trailing", false},
        {"{\"a\":1}{\"b\":2}", false},
        {"{\"a\":", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto path = dir.path() / "value.json";
        ASSERT_TRUE(write_whole(path, c.content));
        EXPECT_EQ(read_json_file(path).has_value(), c.ok) << c.content;
    }
    EXPECT_FALSE(read_json_file(dir.path() / "missing.json").has_value());
}

TEST(PrivateFiles, AFolderOnlyThisUserCanWrite) {
    testsupport::TempDir dir;
    auto folder = dir.path() / "a" / "updates";
    ASSERT_TRUE(vexo::ensure_private_folder(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    // One of ours that others could write is narrowed.
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    ASSERT_TRUE(vexo::ensure_private_folder(folder));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

    // A link in its place could lead anywhere; a file is no folder.
    std::filesystem::create_directory_symlink(folder, dir.path() / "link");
    EXPECT_FALSE(vexo::ensure_private_folder(dir.path() / "link"));
    ASSERT_TRUE(vexo::write_whole(dir.path() / "file", "x"));
    EXPECT_FALSE(vexo::ensure_private_folder(dir.path() / "file"));
}

TEST(PrivateFiles, ANewFileIsNeverAnEarlierOneOrALink) {
    testsupport::TempDir dir;
    auto file = dir.path() / "setup.exe";
    ASSERT_TRUE(vexo::write_new_private_file(file, "bytes"));
    EXPECT_EQ(vexo::read_whole(file).value_or(""), "bytes");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_FALSE(vexo::write_new_private_file(file, "other")) << "an existing file is not written over";
    EXPECT_EQ(vexo::read_whole(file).value_or(""), "bytes");

    auto target = dir.path() / "elsewhere";
    std::filesystem::create_symlink(target, dir.path() / "link.exe");
    EXPECT_FALSE(vexo::write_new_private_file(dir.path() / "link.exe", "bytes"));
    EXPECT_FALSE(std::filesystem::exists(target)) << "nothing was written through the link";
}
