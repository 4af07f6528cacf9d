#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

#include "base/files.hpp"
#include "support/temp_dir.hpp"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::string this_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
    unsigned char buffer[256];
    DWORD size = 0;
    bool read = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    ::CloseHandle(token);
    char* text = nullptr;
    if (!read || !::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return "?";
    std::string out = text;
    ::LocalFree(text);
    return out;
}

// Who the access list lets in at all: the SID of each allowing entry, in SDDL text.
std::vector<std::string> allowed(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return {"unreadable"};
    char* text = nullptr;
    std::vector<std::string> sids;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
        // "D:P(A;OICI;FA;;;S-1-5-21-...)(A;;FA;;;SY)": type first, trustee last.
        std::string sddl = text;
        ::LocalFree(text);
        for (std::size_t open = sddl.find('('); open != std::string::npos; open = sddl.find('(', open + 1)) {
            auto entry = sddl.substr(open + 1, sddl.find(')', open) - open - 1);
            if (entry.starts_with("A;")) sids.push_back(entry.substr(entry.rfind(';') + 1));
        }
    }
    ::LocalFree(descriptor);
    return sids;
}
#endif

// Whether only this user may use the folder or file: its permission bits, or on Windows an access
// list that lets in this user alone (and the system itself, which Wine always names).
void expect_private(const fs::path& path) {
#ifdef _WIN32
    auto sids = allowed(path);
    EXPECT_NE(std::find(sids.begin(), sids.end(), this_user_sid()), sids.end());
    for (const auto& sid : sids) EXPECT_TRUE(sid == this_user_sid() || sid == "SY") << sid << " may use " << path;
#else
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::is_directory(path) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// Lets everyone in.
void open_to_all(const fs::path& path) {
#ifdef _WIN32
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                        &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring name = path.native();
    EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                      nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(descriptor);
#else
    fs::permissions(path, fs::perms::all);
#endif
}

}  // namespace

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
    // No temporary file is left behind to hold the space.
    EXPECT_FALSE(fs::exists(target.string() + ".new"));
}

#ifndef _WIN32
// A full disk in the middle of a write (the ".new" file is the system's full device): the error
// says the disk is full, the target keeps its old content and the partial file does not stay.
TEST(WriteAtomic, AFullDiskLeavesNoPartialFile) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    testsupport::TempDir dir;
    const auto target = dir.path() / "pending" / "clip.bin";
    ASSERT_TRUE(write_atomic(target, "old"));
    fs::create_symlink("/dev/full", target.string() + ".new");

    auto written = write_atomic(target, std::string(36864, 'x'));
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(is_disk_full(written.error())) << written.error();
    EXPECT_EQ(written.error(), "write: the disk is full (os error 28)");
    EXPECT_EQ(read_whole(target).value(), "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".new")));
    EXPECT_FALSE(is_disk_full("write: Permission denied (os error 13)"));
}

// At start the ".new" files a crash left in the program's folders go; nothing else does, and a
// link is neither followed nor removed.
TEST(StaleNewFiles, OnlyTheProgramsOwnLeftoversGo) {
    testsupport::TempDir dir, elsewhere;
    const auto folder = dir.path() / "Vexo Dictation";
    struct Case {
        fs::path file;
        bool stays;
    } cases[] = {
        {folder / "dictation-history.bin.new", false},
        {folder / "pending-dictations" / "1765700000000-0000abcd.bin.new", false},
        {folder / "pending-dictations" / "1765700000000-0000abcd.bin", true},
        {folder / "settings.json", true},
        {folder / "notes.newer", true},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.file.parent_path());
        ASSERT_TRUE(write_whole(c.file, "bytes"));
    }
    const auto outside = elsewhere.path() / "someone-elses.new";
    ASSERT_TRUE(write_whole(outside, "not ours"));
    fs::create_symlink(outside, folder / "link.new");
    fs::create_directory_symlink(elsewhere.path(), folder / "linked-folder");

    EXPECT_EQ(remove_stale_new_files(folder), 2u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), c.stays) << c.file;
    EXPECT_TRUE(fs::is_symlink(folder / "link.new"));
    EXPECT_EQ(read_whole(outside).value(), "not ours");
    EXPECT_EQ(remove_stale_new_files(dir.path() / "missing"), 0u);
}
#endif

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
    expect_private(folder);

    // One of ours that others could write is narrowed.
    open_to_all(folder);
    ASSERT_TRUE(vexo::ensure_private_folder(folder));
    expect_private(folder);

    // A file is no folder.
    ASSERT_TRUE(vexo::write_whole(dir.path() / "file", "x"));
    EXPECT_FALSE(vexo::ensure_private_folder(dir.path() / "file"));
}

TEST(PrivateFiles, ANewFileIsNeverAnEarlierOne) {
    testsupport::TempDir dir;
    auto file = dir.path() / "setup.exe";
    ASSERT_TRUE(vexo::write_new_private_file(file, "bytes"));
    EXPECT_EQ(vexo::read_whole(file).value_or(""), "bytes");
    expect_private(file);

    EXPECT_FALSE(vexo::write_new_private_file(file, "other")) << "an existing file is not written over";
    EXPECT_EQ(vexo::read_whole(file).value_or(""), "bytes");
}

// A link in the place of the folder or the new file could lead anywhere.
TEST(PrivateFiles, ALinkInThePlaceIsRefused) {
    testsupport::TempDir dir;
    auto folder = dir.path() / "updates";
    ASSERT_TRUE(vexo::ensure_private_folder(folder));
    std::error_code ec;
    fs::create_directory_symlink(folder, dir.path() / "link", ec);
    // Wine makes no symbolic links.
    if (ec) GTEST_SKIP() << "no symbolic links on this system: " << ec.message();
    EXPECT_FALSE(vexo::ensure_private_folder(dir.path() / "link"));

    auto target = dir.path() / "elsewhere";
    fs::create_symlink(target, dir.path() / "link.exe");
    EXPECT_FALSE(vexo::write_new_private_file(dir.path() / "link.exe", "bytes"));
    EXPECT_FALSE(fs::exists(target)) << "nothing was written through the link";
}
