// The process-level facilities: threads, the environment and arguments, hidden runs, the standard
// streams on a file, named mutexes, links through the shell, registry reads, the cursor and the
// executable's icon.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "base/files.hpp"
#include "platform/windows/system.hpp"
#include "platform/windows/system_win32.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using platform::NamedMutexOutcome;
using platform::RegistryHive;
using platform::RegistryValue;
using platform::windows_desktop::narrow;
using platform::windows_desktop::wide;
using platform::windows_desktop::WindowsSystem;

// Returns this test program's own path as UTF-8, so the hidden-run and link tests can start it
// again with one of its helper flags.
std::string own_program() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return narrow(std::wstring_view(path, n));
}

// A registry key made for one test and removed with everything below it afterwards.
struct ScopedKey {
    HKEY root;
    std::wstring path;
    // Deleting the tree in the constructor as well means values left by an earlier run that
    // stopped before its destructor cannot leak into this one.
    ScopedKey(HKEY r, std::wstring p) : root(r), path(std::move(p)) { RegDeleteTreeW(root, path.c_str()); }
    ~ScopedKey() { RegDeleteTreeW(root, path.c_str()); }
    // A null subkey writes to the key itself, otherwise to path\subkey; RegSetKeyValueW creates
    // any missing keys on the way, and a failed write ends the calling test through the assertion.
    void set(const wchar_t* subkey, const wchar_t* name, DWORD type, const void* data, DWORD size) const {
        const std::wstring key = subkey ? path + L"\\" + subkey : path;
        ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), name, type, data, size), ERROR_SUCCESS);
    }
    // The size counts the terminating null, in bytes: "Allow" is (5 + 1) * 2 = 12, and an empty
    // text still writes 2 bytes, giving a value that is present but empty.
    void set_text(const wchar_t* subkey, const wchar_t* name, std::wstring_view text) const {
        set(subkey, name, REG_SZ, text.data(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
};

TEST(WindowsSystem, ThreadsGetTheirStackAndReportAThrowingBody) {
    WindowsSystem system;
    ULONG_PTR low = 0, high = 0;
    // 8u << 20 asks for an 8 MiB stack; the body records the bounds the thread really got, and
    // they are read after join.
    auto thread = system.spawn_thread("vexo-test", 8u << 20, [&] { GetCurrentThreadStackLimits(&low, &high); });
    ASSERT_TRUE(thread) << thread.error();
    ASSERT_TRUE((*thread)->join());
    // The reserved range must be at least the requested size.
    EXPECT_GE(high - low, ULONG_PTR{8} << 20);

    // A body that throws does not take the process down; join reports it as false instead of true.
    auto throwing = system.spawn_thread("vexo-test-throws", 1u << 20, [] { throw std::runtime_error("body"); });
    ASSERT_TRUE(throwing);
    EXPECT_FALSE((*throwing)->join());
}

TEST(WindowsSystem, EnvironmentAndArguments) {
    WindowsSystem system;
    // Each variable covers one case of env_raw: non-ASCII text, an empty value, an unpaired UTF-16
    // unit, an unset name and a 5000-character value.
    SetEnvironmentVariableW(L"VEXO_TEST_VALUE", L"caf\u00e9 \u2713");
    SetEnvironmentVariableW(L"VEXO_TEST_EMPTY", L"");
    const wchar_t lone_surrogate[] = {L'a', wchar_t(0xD800), L'b', 0};
    SetEnvironmentVariableW(L"VEXO_TEST_LONE", lone_surrogate);
    // Passing null removes the variable, so a value left in the environment cannot make it look
    // set.
    SetEnvironmentVariableW(L"VEXO_TEST_UNSET", nullptr);
    SetEnvironmentVariableW(L"VEXO_TEST_LONG", std::wstring(5000, L'x').c_str());

    EXPECT_EQ(system.env_raw("VEXO_TEST_VALUE"), "caf\xc3\xa9 \xe2\x9c\x93");
    // Empty must read as present with no text, which is distinct from the unset case below, which
    // reads as none.
    EXPECT_EQ(system.env_raw("VEXO_TEST_EMPTY"), "");
    // The unpaired unit comes back as three bytes instead of an error, so the raw read never loses
    // a value; env_text applies the stricter text check to the same value and refuses it.
    EXPECT_EQ(system.env_raw("VEXO_TEST_LONE"), "a\xed\xa0\x80" "b") << "kept raw";
    EXPECT_FALSE(platform::env_text(system, "VEXO_TEST_LONE")) << "and refused as text";
    EXPECT_FALSE(system.env_raw("VEXO_TEST_UNSET"));
    EXPECT_EQ(system.env_raw("VEXO_TEST_LONG"), std::string(5000, 'x'));

    const auto args = system.args();
    ASSERT_FALSE(args.empty());
    // The first argument is the program path, so its end names the test executable.
    EXPECT_TRUE(args[0].ends_with("test_windows_facilities.exe")) << args[0];
}

TEST(WindowsSystem, HiddenRunsHandEachArgumentOverUnchanged) {
    WindowsSystem system;
    // Each argument meets a case of the Windows command-line parsing rules: spaces and tabs need
    // quoting, an empty argument needs a pair of quotes, embedded quotes need escaping, and
    // backslashes matter only where they run into a quote, as at the end of "trailing\" or of the
    // UNC path.
    const std::vector<std::string> args = {
        "plain",         "two words",        "quote\"inside", "trailing\\",  "back\\\\slash\\\"quote",
        "",              "tab\there",        "caf\xc3\xa9 \xe2\x9c\x93",     "ends with space ",
        "\\\\server\\share\\", "\"quoted\"",
    };
    std::vector<std::string> call = {"--print-args"};
    call.insert(call.end(), args.begin(), args.end());
    std::string expected;
    // The helper prints each argument it received in brackets, so "two words" must come back as
    // [two words] and the empty one as [], with none merged or dropped.
    for (const auto& a : args) expected += "[" + a + "]";
    auto output = system.run_hidden(own_program(), call);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(*output, expected);

    // A bare name that no search finds fails without starting anything, with exactly this message.
    auto missing = system.run_hidden("vexo-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "program not found: vexo-no-such-program");
}

TEST(WindowsSystem, StandardStreamsGoToASharedFile) {
    testsupport::TempDir dir;
    const fs::path log = dir.path() / "vexo-dictation.log";
    WindowsSystem system;
    // Each step reruns the program with --redirect and a mode; expected is the whole log after
    // that step, with both streams in the order they were written.
    struct Step {
        const char* mode;
        const char* text;
        std::string expected;
    } steps[] = {
        {"truncate", "one", "out:one\nerr:one\n"},
        {"append", "two", "out:one\nerr:one\nout:two\nerr:two\n"},
        {"truncate", "three", "out:three\nerr:three\n"},
    };
    // The second step appends to what the first left, and the third truncates, so after three
    // steps the log holds only the third step's two lines.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.mode);
        auto run = system.run_hidden(own_program(), {"--redirect", log.string(), step.mode, step.text});
        ASSERT_TRUE(run) << run.error();
        // The child's output reached only the file, so the standard output captured by run_hidden
        // is empty.
        EXPECT_EQ(run->size(), 0u) << "nothing reached the old standard output";
        EXPECT_EQ(read_whole(log), step.expected);
    }
}

TEST(WindowsSystem, NamedMutexesLastAsLongAsTheirHolder) {
    const std::string name = "Local\\VexoTestKeys-" + std::to_string(GetCurrentProcessId());
    {
        WindowsSystem first;
        EXPECT_EQ(first.create_named_mutex(name).outcome, NamedMutexOutcome::Created);
        WindowsSystem second;
        // A second instance in the same process finds the existing object instead of creating one,
        // while a different name is still new.
        EXPECT_EQ(second.create_named_mutex(name).outcome, NamedMutexOutcome::AlreadyExisted);
        EXPECT_EQ(second.create_named_mutex(name + "-other").outcome, NamedMutexOutcome::Created);
    }
    // The holder is gone, and the one that found it taken kept nothing.
    WindowsSystem third;
    // Created again shows that no handle outlived the block: the first holder released it, and the
    // second kept none from its AlreadyExisted answer.
    EXPECT_EQ(third.create_named_mutex(name).outcome, NamedMutexOutcome::Created);
    // Backslashes after the prefix make a name that is refused, so the outcome is Failed and the
    // error names the call.
    auto refused = third.create_named_mutex("Local\\no\\such\\namespace");
    EXPECT_EQ(refused.outcome, NamedMutexOutcome::Failed);
    EXPECT_TRUE(refused.error.starts_with("CreateMutexW: ")) << refused.error;
}

// Run on a Wine desktop of its own (a ctest entry of its own): under Wine, a program started
// through the shell empties the front a while later, and the windows of later tests lose their keys.
TEST(WindowsSystem, LinksGoToTheSchemesHandler) {
    testsupport::TempDir dir;
    const fs::path opened = dir.path() / "opened";
    // Registered for the whole machine: Wine 8's HKEY_CLASSES_ROOT does not show the current user's
    // Software\Classes, where the program registers its own scheme on Windows.
    ScopedKey scheme(HKEY_CLASSES_ROOT, L"vexo-test");
    // An empty "URL Protocol" value marks the key as a URL scheme; the default value is only its
    // display name.
    scheme.set_text(nullptr, L"URL Protocol", L"");
    scheme.set_text(nullptr, nullptr, L"URL:vexo-test");
    // "%1" receives the whole link, and the helper writes what it got into the file named before
    // it.
    const std::wstring command =
        L"\"" + wide(own_program()) + L"\" --record-link \"" + opened.wstring() + L"\" \"%1\"";
    scheme.set_text(L"shell\\open\\command", nullptr, command);

    WindowsSystem system;
    // The link carries an escaped space, an ampersand and a query, all of which must reach the
    // handler without decoding or splitting.
    const std::string link = "vexo-test://auth/callback?code=a%20b&state=xyz";
    // A result above 32 is taken as the link having gone to a handler, and 32 or less as refusal,
    // as in the unhandled scheme below.
    EXPECT_GT(system.shell_open(link), 32);
    // Read once the handler has let go of it; a link that came wrong shows as the file's text.
    std::string got;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // Polls for up to 60 seconds; an unreadable file means the handler has not yet written
            // and let go of it.
            auto text = read_whole(opened);
            if (text) got = *text;
            return text.has_value();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(got, link) << "the handler got the link unchanged";

    EXPECT_LE(system.shell_open("vexo-nobody-handles-this:abc"), 32);
}

TEST(WindowsSystem, RegistryReadsAnswerNumbersAndTexts) {
    ScopedKey key(HKEY_CURRENT_USER, L"Software\\VexoTest\\Reads");
    // The values cover each type the reader must answer (a DWORD and texts, including empty and
    // non-ASCII ones) and one it must refuse, a binary value.
    const DWORD allowed = 1;
    key.set(nullptr, L"Number", REG_DWORD, &allowed, sizeof allowed);
    key.set_text(nullptr, L"Value", L"Allow");
    key.set_text(nullptr, L"Empty", L"");
    key.set_text(nullptr, L"Unicode", L"caf\u00e9");
    const BYTE bytes[] = {1, 2, 3};
    key.set(nullptr, L"Bytes", REG_BINARY, bytes, sizeof bytes);

    WindowsSystem system;
    struct Case {
        const char* key;
        const char* value;
        std::optional<RegistryValue> expected;  // none: an error
    } cases[] = {
        {"Software\\VexoTest\\Reads", "Number", RegistryValue(std::uint32_t{1})},
        {"Software\\VexoTest\\Reads", "Value", RegistryValue(std::string("Allow"))},
        {"Software\\VexoTest\\Reads", "Empty", RegistryValue(std::string())},
        {"Software\\VexoTest\\Reads", "Unicode", RegistryValue(std::string("caf\xc3\xa9"))},
        {"Software\\VexoTest\\Reads", "Bytes", std::nullopt},
        {"Software\\VexoTest\\Reads", "Missing", std::nullopt},
        {"Software\\VexoTest\\NoSuchKey", "Value", std::nullopt},
    };
    // SCOPED_TRACE names the value, so a failing case shows which one it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto read = system.read_registry(RegistryHive::CurrentUser, c.key, c.value);
        if (c.expected) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            ASSERT_FALSE(read);
            // Every failure (wrong type, missing value or missing key) names the hive, key and
            // value before the reason, e.g. "reading HKCU\Software\VexoTest\Reads\Bytes: ".
            EXPECT_TRUE(read.error().starts_with(std::string("reading HKCU\\") + c.key + "\\" + c.value + ": "))
                << read.error();
        }
    }
    // The same path under the machine hive was never written, so the read fails.
    EXPECT_FALSE(system.read_registry(RegistryHive::LocalMachine, "Software\\VexoTest\\Reads", "Number"));
}

TEST(WindowsSystem, CursorIdleTimeAndTheOwnIcon) {
    WindowsSystem system;
    // Wine's desktop centres the pointer once while it starts, which may come after a first move.
    // Each different answer is kept, with the desktop's rectangle and the pointer's clip that
    // Wine holds it to, so a pointer that never stays says where it was and why.
    std::string answers;
    // Formats a RECT as "left,top-right,bottom", e.g. "0,0-1024,768".
    auto rectangle = [](const RECT& r) {
        return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) + "," +
               std::to_string(r.bottom);
    };
    // Each try moves the pointer again before reading it, so a later centring is undone by the
    // next try instead of failing the test.
    EXPECT_TRUE(testsupport::eventually([&] {
        const bool moved = SetCursorPos(100, 120);
        const auto at = system.cursor_position();
        RECT desktop{}, clip{};
        GetWindowRect(GetDesktopWindow(), &desktop);
        GetClipCursor(&clip);
        const std::string answer = (!moved ? "not moved" : at ? std::to_string(at->x) + "," + std::to_string(at->y) : at.error()) +
                                   " desktop " + rectangle(desktop) + " clip " + rectangle(clip);
        // An answer is appended only when it differs from the last one, so a long run of tries
        // records each change of state once.
        if (!answers.ends_with("[" + answer + "]")) answers += "[" + answer + "]";
        // Both conditions are needed: a refused SetCursorPos must not pass just because the
        // pointer already happened to be at 100,120.
        return moved && at == Result<platform::Point>(platform::Point{100, 120});
    })) << "the pointer was at " << answers;
    // Only that the idle time can be read is checked; its value depends on recent input.
    auto idle = system.idle_seconds();
    EXPECT_TRUE(idle) << idle.error();

    const auto [width, height] = system.large_icon_metrics();
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);

    // Icon resource 1 is loaded at 16 by 16, and both the colour image and the mask come back at 4
    // bytes per pixel, 16 * 16 * 4 = 1024 bytes.
    auto icon = system.load_own_icon(1, {16, 16});
    ASSERT_TRUE(icon) << icon.error();
    ASSERT_EQ(icon->size, (platform::Size{16, 16}));
    ASSERT_TRUE(icon->color);
    ASSERT_EQ(icon->color->size(), 16u * 16 * 4);
    ASSERT_EQ(icon->mask.size(), 16u * 16 * 4);
    auto color = [&](int x, int y) {
        // Pixels are stored in rows from the top, 16 per row and 4 bytes each, so (13, 2) starts
        // at byte (2 * 16 + 13) * 4 = 180.
        const auto* p = icon->color->data() + (y * 16 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // Only the first byte of each mask pixel is read, and a nonzero byte marks a pixel the mask
    // makes clear.
    auto masked = [&](int x, int y) { return icon->mask[(y * 16 + x) * 4] != 0; };
    // Bytes are in blue, green, red, alpha order, so pure opaque red reads 0, 0, 255, 255.
    EXPECT_EQ(color(2, 2), (std::array<int, 4>{0, 0, 255, 255})) << "red, top left (blue green red alpha)";
    EXPECT_EQ(color(13, 2), (std::array<int, 4>{0, 255, 0, 255})) << "green, top right";
    EXPECT_EQ(color(2, 13), (std::array<int, 4>{255, 0, 0, 255})) << "blue, bottom left";
    EXPECT_EQ(color(13, 13)[3], 0) << "clear, bottom right";
    EXPECT_FALSE(masked(2, 2));
    EXPECT_TRUE(masked(13, 13));

    // An id that loads no icon must give an error, not an empty image.
    EXPECT_FALSE(system.load_own_icon(77, {16, 16}));
}

}  // namespace
}  // namespace vexo
