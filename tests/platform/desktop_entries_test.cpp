#include "platform/desktop_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace vexo::platform {
namespace {

// Each argument reaches the program exactly as given: the desktop's launcher undoes the quoting,
// then the string escaping, and expands only the field code left outside the quotes.
TEST(DesktopEntries, ExecQuotesEveryArgument) {
    struct Case {
        std::vector<std::string> argv;
        std::string field;
        std::string exec;
    } cases[] = {
        {{"/opt/vexo/vexo-dictation", "--autostart"}, "", R"("/opt/vexo/vexo-dictation" "--autostart")"},
        {{"/home/a b/My Apps/vexo"}, "%u", R"("/home/a b/My Apps/vexo" %u)"},
        // Quotes, backquotes and dollars are escaped inside the quotes; a backslash twice over.
        {{R"(/x/"q"/`b`/$HOME/a\b)"}, "", R"("/x/\\"q\\"/\\`b\\`/\\$HOME/a\\\\b")"},
        // A percent sign is not a field code.
        {{"/x/100%u"}, "%u", R"("/x/100%%u" %u)"},
        {{"/x/grüße"}, "", R"("/x/grüße")"},
    };
    for (const auto& c : cases) {
        auto exec = desktop_exec(c.argv, c.field);
        ASSERT_TRUE(exec) << c.argv[0];
        EXPECT_EQ(*exec, c.exec) << c.argv[0];
    }
    // A line break would start a line of its own in the entry.
    for (const std::string& bad : std::vector<std::string>{"/x\nExec=/bin/sh", std::string("/x\0y", 4), "/x\ty", "/x\x7fy"}) {
        auto refused = desktop_exec({"/opt/vexo", bad});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "an argument with a control character cannot be written to a desktop entry");
    }
    EXPECT_FALSE(desktop_exec({}));
}

TEST(DesktopEntries, TheNameKeepsToOneLine) {
    auto entry = autostart_entry("Vorlo\nExec=/bin/sh", {"/opt/vexo"});
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, "[Desktop Entry]\nType=Application\nName=VorloExec=/bin/sh\nExec=\"/opt/vexo\"\n"
                      "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(DesktopEntries, SchemesAsUrlsWriteThem) {
    for (std::string_view good : {"vexo-dictation", "a", "x+y.z-1"}) EXPECT_TRUE(valid_scheme(good)) << good;
    for (std::string_view bad : {"", "1vexo", "-x", "vexo dictation", "vexo:", "vexo\n", "grüße"})
        EXPECT_FALSE(valid_scheme(bad)) << bad;
    EXPECT_FALSE(scheme_handler_entry("Vorlo", "vexo;x", {"/opt/vexo"}));
}

TEST(DesktopEntries, TheDefaultHandlerLineIsPlacedOnce) {
    const std::string mime = "x-scheme-handler/vexo-dictation", file = "ai.vexo-vexo-dictation.desktop";
    const std::string line = mime + "=" + file + "\n";
    struct Case {
        std::string before, after;
    } cases[] = {
        {"", "[Default Applications]\n" + line},
        {"[Added Associations]\ntext/plain=ed.desktop;\n",
         "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + line},
        // An older handler is replaced where it stood, a duplicate of it dropped.
        {"[Default Applications]\ntext/html=b.desktop\n" + mime + "=old.desktop\n" + mime + "=older.desktop\n",
         "[Default Applications]\ntext/html=b.desktop\n" + line},
        // The desktop reads a key without the spaces and tabs around "=": such a line is the same
        // setting, and left beside ours it would be read last and win.
        {"[Default Applications]\n" + mime + " = old.desktop\ntext/html=b.desktop\n\t" + mime + "\t=older.desktop\n",
         "[Default Applications]\n" + line + "text/html=b.desktop\n"},
        // GLib's key files take every ASCII blank but the vertical tab around a key: a carriage
        // return or a form feed beside it leaves the same key.
        {"[Default Applications]\n" + mime + "\r=old.desktop\n\f" + mime + " \f=older.desktop\n\v" + mime + "=other.desktop\n",
         "[Default Applications]\n" + line + "\v" + mime + "=other.desktop\n"},
        {"[Default Applications]\n" + mime + "-x=other.desktop\n" + mime + "x =other.desktop\n",
         "[Default Applications]\n" + line + mime + "-x=other.desktop\n" + mime + "x =other.desktop\n"},
        // A group line is read after the blanks before it and without spaces and tabs after its "]"
        // (and a CR LF line end): the section is there, so no second one is added.
        {"  [Default Applications]\n" + mime + "=old.desktop\n", "  [Default Applications]\n" + line},
        {"[Added Associations]\n\t[Default Applications] \t\ntext/html=b.desktop\n",
         "[Added Associations]\n\t[Default Applications] \t\n" + line + "text/html=b.desktop\n"},
        {"[Default Applications]\r\n" + mime + "=old.desktop\r\n", "[Default Applications]\r\n" + line},
        // A vertical tab is no blank to GLib: the line it leads opens no group, and the section is
        // added.
        {"[Added Associations]\n\v[Default Applications]\n" + mime + "=other.desktop;\n",
         "[Added Associations]\n\v[Default Applications]\n" + mime + "=other.desktop;\n\n[Default Applications]\n" +
             line},
        // A blank-led group that is another one ends the section.
        {"[Default Applications]\ntext/html=b.desktop\n  [Added Associations]\n" + mime + "=other.desktop;\n",
         "[Default Applications]\n" + line + "text/html=b.desktop\n  [Added Associations]\n" + mime + "=other.desktop;\n"},
        // The same key in another section is another setting.
        {"[Added Associations]\n" + mime + "=other.desktop;\n[Default Applications]\ntext/html=b.desktop\n",
         "[Added Associations]\n" + mime + "=other.desktop;\n[Default Applications]\n" + line + "text/html=b.desktop\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_default_handler(c.before, mime, file), c.after) << c.before;
}

// Registered at every start: a second registration leaves both files as they were (the same file,
// not a copy written over it), and a moved program is written again.
TEST(DesktopEntries, ARegistrationAlreadyInPlaceWritesNothing) {
    testsupport::TempDir dir;
    const DesktopFolders folders{dir.path() / "config", dir.path() / "data"};
    const auto entry = folders.data_home / "applications" / "ai.vexo-vexo-dictation.desktop";
    const auto list = folders.config_home / "mimeapps.list";
    ASSERT_TRUE(register_scheme_handler(folders, "ai.vexo", "Vorlo", "vexo-dictation", {"/opt/vexo"}));
    auto inode = [](const std::filesystem::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto entry_inode = inode(entry), list_inode = inode(list);
    const auto text = read_whole(entry);
    ASSERT_TRUE(text && entry_inode && list_inode);
    ASSERT_TRUE(register_scheme_handler(folders, "ai.vexo", "Vorlo", "vexo-dictation", {"/opt/vexo"}));
    EXPECT_EQ(inode(entry), entry_inode);
    EXPECT_EQ(inode(list), list_inode);
    EXPECT_EQ(read_whole(entry), text);
    ASSERT_TRUE(register_scheme_handler(folders, "ai.vexo", "Vorlo", "vexo-dictation", {"/usr/bin/vexo"}));
    EXPECT_NE(read_whole(entry), text);
    EXPECT_NE(read_whole(entry).value_or("").find("/usr/bin/vexo"), std::string::npos);
}

TEST(DesktopEntries, FoldersFollowTheXdgRules) {
    using Env = std::map<std::string, std::string, std::less<>>;
    auto folders = [](Env env) {
        return desktop_folders(xdg_known_folders([env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        }));
    };
    auto home = folders({{"HOME", "/home/a"}});
    ASSERT_TRUE(home);
    EXPECT_EQ(home->config_home, "/home/a/.config");
    EXPECT_EQ(home->data_home, "/home/a/.local/share");
    auto xdg = folders({{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "relative/d"}});
    ASSERT_TRUE(xdg);
    EXPECT_EQ(xdg->config_home, "/c");
    EXPECT_EQ(xdg->data_home, "/home/a/.local/share") << "a relative XDG folder is ignored";
    EXPECT_TRUE(folders({{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}));
    EXPECT_FALSE(folders({{"XDG_CONFIG_HOME", "/c"}}));
    EXPECT_FALSE(folders({{"HOME", ""}}));
}

}  // namespace
}  // namespace vexo::platform
