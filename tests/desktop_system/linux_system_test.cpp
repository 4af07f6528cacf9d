// The Linux desktop's process-level facilities: links through GIO's default handler (in XDG
// folders of the test's own), named mutexes, hidden runs, threads and the environment, the
// program's own icon, the registry that Linux does not have, and the pointer without a display.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "platform/linux/linux_system.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using platform::NamedMutexOutcome;
using platform::linux_desktop::LinuxSystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Every test builds its system with these two arguments, which the environment test later reads
// back through args().
LinuxSystem make_system() {
    return LinuxSystem({"/opt/vexo/vexo-dictation", "--autostart"});
}

// The parent folders are made first because a fresh temporary folder has no XDG or applications
// folders yet; a failed assertion here ends only this helper, so the test carries on.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_whole(path, text));
}

TEST(LinuxSystem, LinksOpenThroughTheDesktopsDefaultHandler) {
    TempDir dir;
    // GIO reads these on first use; nothing of this machine's own handlers is seen.
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    ScopedEnv data_dirs("XDG_DATA_DIRS", (dir.path() / "none").string());
    ScopedEnv config_dirs("XDG_CONFIG_DIRS", (dir.path() / "none").string());
    const fs::path opened = dir.path() / "opened";
    const fs::path handler = dir.path() / "handler.sh";
    // The handler writes to a temporary name and then renames it, so the file is complete whenever
    // it exists and the poll below never reads half a link.
    write_file(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".tmp' && mv '" + opened.string() +
                            ".tmp' '" + opened.string() + "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    // The entry claims the vexo-test scheme and passes the link as one argument through %u;
    // mimeapps.list then makes it that scheme's default.
    write_file(dir.path() / "data" / "applications" / "vexo-test-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/vexo-test;\nNoDisplay=true\n");
    write_file(dir.path() / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/vexo-test=vexo-test-handler.desktop\n");

    auto system = make_system();
    const std::string link = "vexo-test://auth/callback?code=a%20b&state=xyz";
    // A value above 32 means a handler took the link, so the test then waits up to 30 seconds for
    // the handler's file.
    EXPECT_GT(system.shell_open(link), 32);
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(opened); }, std::chrono::seconds(30)));
    // The escaped space and the query string must arrive exactly as they were sent.
    EXPECT_EQ(read_whole(opened), link) << "the handler got the link unchanged";

    // A scheme that no entry claims gives the named no-handler value instead of a success.
    EXPECT_EQ(system.shell_open("vexo-nobody-handles-this:abc"), platform::linux_desktop::shell_open_no_handler);
}

TEST(LinuxSystem, NamedMutexesAreHeldForTheProcessAndQualifiedByTheDisplay) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all);
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    ScopedEnv display("DISPLAY", ":7");
    auto system = make_system();
    // Asking again for the same name in the same process reports AlreadyExisted, while a different
    // name is created on its own.
    EXPECT_EQ(system.create_named_mutex("Local\\VexoTestKeys").outcome, NamedMutexOutcome::Created);
    EXPECT_EQ(system.create_named_mutex("Local\\VexoTestKeys").outcome, NamedMutexOutcome::AlreadyExisted);
    EXPECT_EQ(system.create_named_mutex("Local\\VexoOtherKeys").outcome, NamedMutexOutcome::Created);
    // In the lock file's name the backslash becomes an underscore, and the display follows after
    // an @.
    EXPECT_TRUE(fs::exists(dir.path() / "vexo-mutex-Local_VexoTestKeys@:7.lock"));

    struct Case {
        std::optional<std::string> runtime, display;
        std::string name;
    } cases[] = {
        {"/run/user/5", ":0", "/run/user/5/vexo-mutex-Local_a_b@:0.lock"},
        {"/run/user/5", std::nullopt, "/run/user/5/vexo-mutex-Local_a_b.lock"},
        {"/run/user/5", "host/unix:1", "/run/user/5/vexo-mutex-Local_a_b@host_unix:1.lock"},
    };
    for (const auto& c : cases) {
        // Tracing "Local\\a/b": the backslash and the slash both become underscores, giving
        // Local_a_b. A display of host/unix:1 becomes @host_unix:1, and with no display there is
        // no @ part at all.
        auto path = platform::linux_desktop::named_mutex_path("Local\\a/b", c.runtime, c.display);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->string(), c.name);
    }
    // Without a runtime folder: a folder of this user's own in the temporary folder.
    auto fallback = platform::linux_desktop::named_mutex_path("x", std::nullopt, std::nullopt);
    ASSERT_TRUE(fallback) << fallback.error();
    // The fallback folder must belong to this user, with no group or other permission bits set
    // (mode & 077 is 0).
    struct stat st {};
    ASSERT_EQ(::stat(fallback->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(LinuxSystem, HiddenRunsThreadsAndTheEnvironment) {
    auto system = make_system();
    // The shell receives "one two" as a single $0, so the arguments reach it without being split
    // into words, and its standard output comes back as the result.
    EXPECT_EQ(system.run_hidden("sh", {"-c", "printf 'tasks: %s' \"$0\"", "one two"}), "tasks: one two");
    auto missing = system.run_hidden("vexo-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "program not found: vexo-no-such-program");

    std::size_t stack = 0;
    // An 8 MiB stack is asked for, and the thread reads back its real size; the reference capture
    // holds up because join returns before the check.
    auto thread = system.spawn_thread("vexo-test", 8u << 20, [&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
    });
    ASSERT_TRUE(thread);
    ASSERT_TRUE((*thread)->join());
    EXPECT_GE(stack, std::size_t{8} << 20);

    // The two UTF-8 bytes of é must come back as raw bytes, unchanged.
    ScopedEnv set("VEXO_TEST_VALUE", "caf\xc3\xa9");
    ScopedEnv unset("VEXO_TEST_UNSET", std::nullopt);
    EXPECT_EQ(system.env_raw("VEXO_TEST_VALUE"), "caf\xc3\xa9");
    EXPECT_FALSE(system.env_raw("VEXO_TEST_UNSET"));
    EXPECT_EQ(system.args(), (std::vector<std::string>{"/opt/vexo/vexo-dictation", "--autostart"}));
}

TEST(LinuxSystem, TheProgramsIconAtTheSizesAskedFor) {
    auto system = make_system();
    const auto [width, height] = system.large_icon_metrics();
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    // Each size asked for comes back at exactly that size with four bytes per pixel; for example,
    // 16 gives 16*16*4 = 1024 bytes.
    for (std::uint32_t side : {16u, 32u, 48u, 128u, 256u}) {
        auto icon = system.load_own_icon(32512, platform::Size{side, side});
        ASSERT_TRUE(icon) << side << ": " << icon.error();
        EXPECT_EQ(icon->size, (platform::Size{side, side}));
        ASSERT_TRUE(icon->color);
        ASSERT_EQ(icon->color->size(), std::size_t{side} * side * 4);
        // Drawn somewhere and see-through somewhere: the glyph on a clear ground, in the alpha channel.
        bool opaque = false, clear = false;
        // Starting at index 3 and stepping by 4 visits only the alpha byte of each pixel.
        for (std::size_t i = 3; i < icon->color->size(); i += 4) {
            opaque = opaque || (*icon->color)[i] == 255;
            clear = clear || (*icon->color)[i] == 0;
        }
        EXPECT_TRUE(opaque && clear) << side;
    }
    // Both a zero width and a side of 2^20 are refused.
    EXPECT_FALSE(system.load_own_icon(32512, platform::Size{0, 32}));
    EXPECT_FALSE(system.load_own_icon(32512, platform::Size{1u << 20, 1u << 20}));
}

TEST(LinuxSystem, TheRegistryIsAWindowsStoreAndFindsNothing) {
    auto system = make_system();
    // On Linux every registry read finds nothing, whatever the hive or the key.
    EXPECT_FALSE(system.read_registry(platform::RegistryHive::CurrentUser,
                                      "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                      "SystemUsesLightTheme"));
    EXPECT_FALSE(system.read_registry(platform::RegistryHive::LocalMachine, "SOFTWARE\\Vexo", "Anything"));
}

TEST(LinuxSystem, WithoutADisplayThePointerAndTheIdleTimeSayWhy) {
    // No X server listens on :4095, so the pointer query fails with a reason that is not empty,
    // and the idle time has no value.
    ScopedEnv display("DISPLAY", ":4095");
    auto system = make_system();
    auto pointer = system.cursor_position();
    ASSERT_FALSE(pointer);
    EXPECT_FALSE(pointer.error().empty());
    EXPECT_FALSE(system.idle_seconds());
}

}  // namespace
}  // namespace vexo
