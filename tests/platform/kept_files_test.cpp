/*
 * Tests where each kept file lands on disk. PlainSession builds known folders from an environment
 * that holds only HOME, and derives the program's local folders from them. It answers a path by
 * asking the known folders first (kept_path with KnownFolders) and then the program's folders
 * through a KeptFolderLookup. The expected table pins every file to the path earlier versions
 * used, and a size check against kept_file_rows makes sure no kept file goes untested.
 */
#include "platform/kept_files.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <map>

#include "platform/known_folders.hpp"
#include "support/temp_dir.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

// What a start on a plain session (HOME only) finds: the known folders, and the program's own
// folders under them.
struct PlainSession {
    explicit PlainSession(const fs::path& home, std::string_view local_name = "Vexo Dictation")
        : known(xdg_known_folders([home](std::string_view name) -> std::optional<std::string> {
              if (name == "HOME") return home.string();
              return std::nullopt;
          })),
          local(local_program_folders(known, local_name)) {}

    // The program's folders; the desktop's homes are the known folders' own (`kept_path(known, ...)`).
    KeptFolderLookup program() const {
        // The lookup captures this, so it must not outlive the session. Settings come from the
        // roaming folder under the config home, and any other folder kind is unknown.
        return [this](KeptFolder folder) -> std::optional<fs::path> {
            if (folder == KeptFolder::Data) return local.data;
            if (folder == KeptFolder::State) return local.state;
            if (folder == KeptFolder::Cache) return local.cache;
            if (folder == KeptFolder::Settings) return roaming_program_folder(known, "ai.vexo.dictation");
            return std::nullopt;
        };
    }
    std::optional<fs::path> path_of(KeptFile file, std::optional<std::string_view> profile = std::nullopt) const {
        // Desktop files such as autostart entries and mimeapps.list resolve through the known
        // folders alone; the program's lookup is tried only when that gives nothing.
        if (auto on_desktop = kept_path(known, file)) return on_desktop;
        return kept_path(file, program(), profile);
    }

    KnownFolders known;
    ProgramFolders local;
};

// Stored files, the desktop and earlier versions find each file by these very paths.
TEST(KeptFiles, EachKeptFileWhereEarlierVersionsKeptIt) {
    const testsupport::TempDir home;
    const std::map<KeptFile, const char*> want = {
        {KeptFile::Settings, ".config/ai.vexo.dictation/settings.json"},
        {KeptFile::Hotkeys, ".config/ai.vexo.dictation/hotkeys.json"},
        {KeptFile::Statistics, ".config/ai.vexo.dictation/stats.json"},
        {KeptFile::AutostartMarker, ".config/ai.vexo.dictation/autostart-set"},
        {KeptFile::PageDark, ".config/ai.vexo.dictation/page-dark"},
        {KeptFile::UpdateTestMarker, ".config/ai.vexo.dictation/VORLO_SELFTEST"},
        {KeptFile::History, ".local/share/Vexo Dictation/dictation-history.bin"},
        {KeptFile::PendingDictations, ".local/share/Vexo Dictation/pending-dictations"},
        {KeptFile::Vault, ".local/share/Vexo Dictation/vault"},
        {KeptFile::WordSettingsToSend, ".local/share/Vexo Dictation/settings-to-send.json"},
        {KeptFile::Log, ".local/state/Vexo Dictation/logs/vexo-dictation.log"},
        {KeptFile::AccountCache, ".cache/Vexo Dictation/account-cache.json"},
        {KeptFile::WordSettingsCache, ".cache/Vexo Dictation/settings-cache.json"},
        {KeptFile::UpdateDownloads, ".cache/Vexo Dictation/updates"},
        {KeptFile::EarlierFolders, ".config/ai.vexo.dictation/earlier-folders"},
        {KeptFile::AutostartEntries, ".config/autostart"},
        {KeptFile::ApplicationEntries, ".local/share/applications"},
        {KeptFile::MimeApps, ".config/mimeapps.list"},
    };
    // If a row is added to kept_file_rows without an expected path here, the sizes differ and the
    // test stops.
    ASSERT_EQ(want.size(), std::size(kept_file_rows)) << "every kept file has its place here";
    const PlainSession session(home.path());
    for (const auto& row : kept_file_rows) {
        // No profile is passed, so no suffix is applied.
        const auto path = session.path_of(row.file);
        ASSERT_TRUE(path) << row.name;
        EXPECT_EQ(path->string(), (home.path() / want.at(row.file)).string()) << row.name;
    }
}

TEST(KeptFiles, TheUpdateTestProfileSuffixesOnlyItsSavedClips) {
    const testsupport::TempDir home;
    // Another local folder name moves the data and cache paths. The profile suffix touches only
    // pending dictations: pending-dictations becomes pending-dictations.updatetest, while the
    // history, the settings to send and the account cache keep their names.
    const PlainSession session(home.path(), "Vorlo Update Test Data");
    const fs::path data = home.path() / ".local/share/Vorlo Update Test Data";
    EXPECT_EQ(session.path_of(KeptFile::PendingDictations, "updatetest"), data / "pending-dictations.updatetest");
    EXPECT_EQ(session.path_of(KeptFile::History, "updatetest"), data / "dictation-history.bin");
    EXPECT_EQ(session.path_of(KeptFile::WordSettingsToSend, "updatetest"), data / "settings-to-send.json");
    EXPECT_EQ(session.path_of(KeptFile::AccountCache, "updatetest"),
              home.path() / ".cache/Vorlo Update Test Data/account-cache.json");
}

TEST(KeptFiles, NoneWhereTheFolderIsUnknown) {
    // A lookup that knows no folder yields no path for any file.
    const KeptFolderLookup nowhere = [](KeptFolder) { return std::nullopt; };
    EXPECT_FALSE(kept_path(KeptFile::History, nowhere));
    // Empty known folders give no desktop file, and no Settings path through the known-folder
    // overload.
    EXPECT_FALSE(kept_path(KnownFolders{}, KeptFile::EarlierFolders));
    EXPECT_FALSE(kept_path(KnownFolders{}, KeptFile::Settings)) << "the window shell names the settings folder";
}

}  // namespace
}  // namespace vexo::platform
