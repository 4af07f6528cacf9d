/*
 * Tests how known folders are read from the environment, and how the program's folders are chosen
 * between XDG homes and folders an earlier version used. known_of feeds xdg_known_folders from a
 * map. local_program_folders and roaming_program_folder then choose between the earlier folders
 * held in KnownFolders and the XDG ones, by which files already exist. profile_in_use and
 * note_earlier_folders write a record in the config home, so a later start without LOCALAPPDATA or
 * APPDATA still finds those folders. The tests make real files under a temporary folder and check
 * that choosing folders moves none of them.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/files.hpp"
#include "platform/sim/sim_system.hpp"
#include "support/temp_dir.hpp"

namespace vexo::platform {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;
namespace fs = std::filesystem;

KnownFolders known_of(const Env& env) {
    // The lookup captures env by reference, so it is used only while known_of runs. A missing name
    // reads as unset rather than empty.
    return xdg_known_folders([&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

TEST(KnownFolders, XdgBaseDirectoriesWithTheirDefaultsUnderHome) {
    struct Case {
        const char* what;
        Env env;
        KnownFolders want;
    };
    // Each expected KnownFolders is braced in field order: local data, local state, cache, config,
    // runtime, earlier local folders, earlier roaming folders. When a data home is known, it comes
    // last among the earlier roaming folders.
    const Case cases[] = {
        {"a plain session: HOME only",
         {{"HOME", "/home/a"}},
         {"/home/a/.local/share", "/home/a/.local/state", "/home/a/.cache", "/home/a/.config", {}, {}, {"/home/a/.local/share"}}},
        {"every XDG folder set",
         {{"HOME", "/home/a"},
          {"XDG_DATA_HOME", "/d"},
          {"XDG_STATE_HOME", "/s"},
          {"XDG_CACHE_HOME", "/c"},
          {"XDG_CONFIG_HOME", "/g"},
          {"XDG_RUNTIME_DIR", "/run/user/1"}},
         {"/d", "/s", "/c", "/g", "/run/user/1", {}, {"/d"}}},
        {"relative and empty XDG values are ignored",
         {{"HOME", "/home/a"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", ""}, {"XDG_RUNTIME_DIR", "run"}},
         {"/home/a/.local/share", "/home/a/.local/state", "/home/a/.cache", "/home/a/.config", {}, {}, {"/home/a/.local/share"}}},
        {"the Windows variables are only earlier folders",
         {{"HOME", "/home/a"}, {"LOCALAPPDATA", "/lad"}, {"APPDATA", "/ad"}},
         {"/home/a/.local/share",
          "/home/a/.local/state",
          "/home/a/.cache",
          "/home/a/.config",
          {},
          {"/lad"},
          {"/ad", "/home/a/.local/share"}}},
        {"no HOME: only what is set", {{"XDG_CONFIG_HOME", "/g"}}, {{}, {}, {}, "/g", {}, {}, {}}},
    };
    // Each case is reported under its description, so a failing case can be told from the others.
    for (const auto& c : cases) EXPECT_EQ(known_of(c.env), c.want) << c.what;
}

TEST(KnownFolders, TheStandInAnswersTheXdgFoldersOfItsEnvironment) {
    sim::SimSystem system;
    system.set_env("HOME", "/home/b");
    system.set_env("XDG_STATE_HOME", "/s");
    // The simulated system answers from its own environment the same way: local data falls back to
    // HOME, and local state comes from XDG_STATE_HOME.
    auto known = system.known_folders();
    EXPECT_EQ(known.local_data, fs::path("/home/b/.local/share"));
    EXPECT_EQ(known.local_state, fs::path("/s"));
}

// A person who ran an earlier version with LOCALAPPDATA or APPDATA set (or with the settings in
// the data home) keeps their history, saved clips, log and settings where they are, even when a
// start that did not know of them has made XDG folders since.
TEST(KnownFolders, AProfileAnEarlierVersionWroteStaysInUse) {
    struct Case {
        const char* what;
        std::vector<const char*> files;  // made under the temporary folder before the choice
        const char* data;                // the local folder chosen for data (state and cache follow)
        const char* state;
        // The folder chosen for settings.
        const char* roaming;
    };
    // An earlier local folder is chosen only if it holds a file, and then it wins even over an XDG
    // folder in use; an empty one loses to the XDG data home. For settings, an earlier APPDATA
    // folder with files beats the config home, and the data home's folder is used when only it
    // holds settings. For example, with lad/Vexo Dictation/dictation-history.bin present, both
    // data and state become root/lad/Vexo Dictation.
    const Case cases[] = {
        {"a fresh profile: the XDG folders", {}, "xdg-data/Vexo Dictation", "xdg-state/Vexo Dictation", "xdg-config/ai.vexo.dictation"},
        {"an earlier local folder with a history",
         {"lad/Vexo Dictation/dictation-history.bin"},
         "lad/Vexo Dictation",
         "lad/Vexo Dictation",
         "xdg-config/ai.vexo.dictation"},
        {"an earlier local folder that is empty", {"lad/Vexo Dictation/"}, "xdg-data/Vexo Dictation", "xdg-state/Vexo Dictation",
         "xdg-config/ai.vexo.dictation"},
        {"an earlier local folder wins over an XDG one in use",
         {"lad/Vexo Dictation/logs/vexo-dictation.log", "xdg-data/Vexo Dictation/dictation-history.bin"},
         "lad/Vexo Dictation",
         "lad/Vexo Dictation",
         "xdg-config/ai.vexo.dictation"},
        {"settings under an earlier APPDATA",
         {"ad/ai.vexo.dictation/settings.json", "xdg-data/ai.vexo.dictation/settings.json"},
         "xdg-data/Vexo Dictation",
         "xdg-state/Vexo Dictation",
         "ad/ai.vexo.dictation"},
        {"settings in the data home, where they were kept before",
         {"xdg-data/ai.vexo.dictation/hotkeys.json"},
         "xdg-data/Vexo Dictation",
         "xdg-state/Vexo Dictation",
         "xdg-data/ai.vexo.dictation"},
        {"earlier settings win over the config home's",
         {"xdg-config/ai.vexo.dictation/settings.json", "xdg-config/ai.vexo.dictation/autostart-set",
          "ad/ai.vexo.dictation/settings.json"},
         "xdg-data/Vexo Dictation",
         "xdg-state/Vexo Dictation",
         "ad/ai.vexo.dictation"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so the files made for one case cannot sway the next.
        testsupport::TempDir dir;
        const auto& root = dir.path();
        for (const char* file : c.files) {
            const auto path = root / file;
            fs::create_directories(path.parent_path());
            // A path ending in '/' creates only the folder, which is how the empty earlier folder
            // case is built.
            if (!std::string_view(file).ends_with('/')) {
                ASSERT_TRUE(write_atomic(path, "kept")) << c.what;
            }
        }
        // Every variable is set and points under root, so earlier and XDG candidates exist side by
        // side.
        const auto known = known_of({{"HOME", (root / "home").string()},
                                     {"XDG_DATA_HOME", (root / "xdg-data").string()},
                                     {"XDG_STATE_HOME", (root / "xdg-state").string()},
                                     {"XDG_CACHE_HOME", (root / "xdg-cache").string()},
                                     {"XDG_CONFIG_HOME", (root / "xdg-config").string()},
                                     {"LOCALAPPDATA", (root / "lad").string()},
                                     {"APPDATA", (root / "ad").string()}});
        const auto local = local_program_folders(known, "Vexo Dictation");
        EXPECT_EQ(local.data, root / c.data) << c.what;
        EXPECT_EQ(local.state, root / c.state) << c.what;
        EXPECT_EQ(roaming_program_folder(known, "ai.vexo.dictation"), root / c.roaming) << c.what;
        // Choosing a folder must leave every file, and its contents, where it was.
        for (const char* file : c.files) {
            if (std::string_view(file).ends_with('/')) continue;
            EXPECT_EQ(read_whole(root / file), "kept") << c.what << ": nothing moved";
        }
    }
}

// The earlier folders a start found through LOCALAPPDATA and APPDATA are noted in the config home,
// and a start without those variables keeps them in use.
TEST(KnownFolders, AProfileFoundThroughTheVariablesIsFoundWithoutThem) {
    testsupport::TempDir dir;
    const auto& root = dir.path();
    for (const char* file : {"lad/Vexo Dictation/dictation-history.bin", "ad/ai.vexo.dictation/settings.json",
                             "xdg-data/Vexo Dictation/dictation-history.bin", "xdg-config/ai.vexo.dictation/settings.json"}) {
        fs::create_directories((root / file).parent_path());
        ASSERT_TRUE(write_atomic(root / file, "kept"));
    }
    const Env xdg = {{"HOME", (root / "home").string()},
                     {"XDG_DATA_HOME", (root / "xdg-data").string()},
                     {"XDG_CONFIG_HOME", (root / "xdg-config").string()}};
    Env with = xdg;
    with["LOCALAPPDATA"] = (root / "lad").string();
    with["APPDATA"] = (root / "ad").string();
    const auto record = root / "xdg-config" / std::string(earlier_folders_record);

    const auto known = known_of(with);
    const auto profile = profile_in_use(known, "Vexo Dictation", "ai.vexo.dictation");
    EXPECT_EQ(profile.earlier_local, root / "lad/Vexo Dictation");
    EXPECT_EQ(profile.earlier_roaming, root / "ad/ai.vexo.dictation");
    // The XDG data folder also holds a history, but it is listed as unused because the earlier
    // local folder wins.
    EXPECT_EQ(profile.unused_local, std::vector<fs::path>{root / "xdg-data/Vexo Dictation"});
    EXPECT_EQ(profile.unused_roaming, std::vector<fs::path>{root / "xdg-config/ai.vexo.dictation"});
    // The record holds one VARIABLE=folder line for each earlier folder, LOCALAPPDATA first, each
    // line ending in a newline.
    ASSERT_TRUE(note_earlier_folders(known, profile));
    EXPECT_EQ(read_whole(record), "LOCALAPPDATA=" + (root / "lad").string() + "\nAPPDATA=" + (root / "ad").string() + "\n");

    const auto without = known_of(xdg);
    // Without the variables, the record in the config home brings back the earlier folders, so
    // state follows the earlier local folder too.
    EXPECT_EQ(local_program_folders(without, "Vexo Dictation").state, root / "lad/Vexo Dictation");
    EXPECT_EQ(roaming_program_folder(without, "ai.vexo.dictation"), root / "ad/ai.vexo.dictation");
    // Noted already: the record is not written again (a write puts a new file in its place).
    auto inode = [&] {
        struct stat st {};
        // A failed stat yields 0, which differs from any inode the record really has.
        return ::stat(record.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto noted = inode();
    // The call reports success even though it writes nothing.
    EXPECT_TRUE(note_earlier_folders(without, profile_in_use(without, "Vexo Dictation", "ai.vexo.dictation")));
    EXPECT_EQ(inode(), noted);

    // Lines that are not a variable's absolute folder are passed over; the data home, found
    // without a note, is never noted.
    const std::string odd = "APPDATA=relative\nHOME=/h\n\nLOCALAPPDATA\nLOCALAPPDATA=" + (root / "lad").string();
    ASSERT_TRUE(write_atomic(record, odd));
    const auto read = known_of(xdg);
    EXPECT_EQ(read.earlier_local, std::vector<fs::path>{root / "lad"});
    // The relative APPDATA line was dropped, so only the data home remains among the earlier
    // roaming folders.
    EXPECT_EQ(read.earlier_roaming, std::vector<fs::path>{root / "xdg-data"});
    fs::remove_all(root / "lad");
    // With lad gone and settings now present in the data home, no noted folder is in use and the
    // data home is never noted, so the record stays as written.
    ASSERT_TRUE(write_atomic(root / "xdg-data/ai.vexo.dictation/hotkeys.json", "kept"));
    const auto legacy = known_of(xdg);
    EXPECT_TRUE(note_earlier_folders(legacy, profile_in_use(legacy, "Vexo Dictation", "ai.vexo.dictation")));
    EXPECT_EQ(read_whole(record), odd) << "nothing to note: left as it was";
}

}  // namespace
}  // namespace vexo::platform
