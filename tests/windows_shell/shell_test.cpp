// The Win32 window shell under Wine: its event loop and posting to it, the HKCU entries of the URL
// scheme and start at login, global shortcuts through RegisterHotKey, a second launch's hand-over
// (this test program started again as the second copy) and the web-view windows it does not have.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16.hpp"
#include "platform/windows/shell.hpp"

using namespace vexo;
using namespace vexo::platform;

namespace {

// Each test builds its own program under its own identifier: the hidden window's title, the
// single-instance mutex and the registry entries are then the test's alone.
std::shared_ptr<AppHandle> build_app(const std::string& identifier, std::unique_ptr<AppBuilder> builder,
                                     std::vector<std::string> autostart_args = {"--autostart"}) {
    // The start-at-login arguments are set before build, and the Run entry test expects them in
    // the stored command line.
    builder->autostart(std::move(autostart_args));
    ShellConfig config;
    config.identifier = identifier;
    config.product_name = "Vexo Shell Test " + identifier;
    auto app = builder->build(std::move(config));
    // A failed build records a failure and returns null, so each caller's ASSERT_TRUE(app) stops
    // its test.
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    return app ? *app : nullptr;
}

std::wstring wide(const std::string& text) {
    // The UTF-16 units copy directly into wchar_t, which is 16 bits on Windows.
    auto units = utf8_to_utf16(text);
    return std::wstring(units.begin(), units.end());
}

// A text value under HKCU, or none when it is not there.
std::optional<std::wstring> registry_text(const std::wstring& key, const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD size = sizeof(buffer);
    // RRF_RT_REG_SZ limits the read to string values, so a missing value and a value of another
    // type both give none; size is counted in bytes.
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buffer);
}

std::wstring own_path() {
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

}  // namespace

TEST(WindowsShell, PostedClosuresRunInOrderOnTheMainThreadUntilTheExitCode) {
    auto app = build_app("shell.loop", windows_shell::make_win32_shell({"test"})->builder());
    ASSERT_TRUE(app);
    // The thread that built the app is its main thread.
    EXPECT_TRUE(app->on_main_thread());
    std::vector<int> order;
    std::promise<bool> from_thread;
    // The other thread may start before posts 1 and 2, but its run_on_main blocks until the loop
    // runs the closure, and the loop starts only inside run(), after both posts; so 3 is always
    // queued last.
    std::thread other([&] {
        // From another thread: waits for the loop to run it, on the main thread.
        from_thread.set_value(app->run_on_main([&] { return app->on_main_thread(); }));
        app->post([&] { order.push_back(3); });
        // An exit requested from another thread becomes run()'s return value, 7.
        app->request_exit(7);
    });
    app->post([&] { order.push_back(1); });
    app->post([&] { order.push_back(2); });
    EXPECT_EQ(app->run(), 7);
    other.join();
    EXPECT_TRUE(from_thread.get_future().get());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(WindowsShell, UrlSchemeAndStartAtLoginAreEntriesOfTheCurrentUser) {
    auto app = build_app("shell.entries", windows_shell::make_win32_shell({"test"})->builder());
    ASSERT_TRUE(app);
    const std::wstring exe = own_path();

    ASSERT_TRUE(app->register_scheme("vexo-shell-test").has_value());
    EXPECT_EQ(registry_text(L"Software\\Classes\\vexo-shell-test", L"URL Protocol"), L"");
    // The command is the quoted program with no arguments, followed by "%1" for the link.
    EXPECT_EQ(registry_text(L"Software\\Classes\\vexo-shell-test\\shell\\open\\command", nullptr),
              windows_shell::command_line(exe, {}) + L" \"%1\"");
    // Empty names and names containing a slash, colon or backslash are refused.
    for (const std::string bad : {"", "a/b", "a:b", "x\\y"}) EXPECT_FALSE(app->register_scheme(bad).has_value()) << bad;

    const std::wstring run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const std::wstring value = wide(app->config().product_name);
    struct Step {
        const char* what;
        std::function<Result<void>()> act;
        bool enabled;
    };
    // Enabling or disabling twice must succeed and leave the same state, so after each step the
    // app's own answer and the Run value named after the product are both checked.
    const Step steps[] = {
        {"enable", [&] { return app->autostart_enable(); }, true},
        {"enable again", [&] { return app->autostart_enable(); }, true},
        {"disable", [&] { return app->autostart_disable(); }, false},
        {"disable again", [&] { return app->autostart_disable(); }, false},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(step.act().has_value()) << step.what;
        auto enabled = app->autostart_enabled();
        ASSERT_TRUE(enabled.has_value()) << step.what;
        EXPECT_EQ(*enabled, step.enabled) << step.what;
        auto entry = registry_text(run_key, value.c_str());
        EXPECT_EQ(entry.has_value(), step.enabled) << step.what;
        if (entry) {
            // The stored command line carries the autostart arguments that build_app passed.
            EXPECT_EQ(*entry, windows_shell::command_line(exe, {"--autostart"})) << step.what;
        }
    }
}

TEST(WindowsShell, LinksOfARegisteredSchemeReachTheListener) {
    auto app = build_app("shell.links", windows_shell::make_win32_shell({"test"})->builder());
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->register_scheme("vexo-shell-link").has_value());
    std::vector<std::string> payloads;
    app->on_open_url([&](AppHandle&, const std::string& payload) { payloads.push_back(payload); });
    // Only a launch with exactly one argument after the program, holding a URL of the registered
    // scheme, is delivered, and the scheme matches without regard to case.
    const std::vector<std::vector<std::string>> launches = {
        {"prog", "vexo-shell-link://auth/callback?code=1"},  // ours
        {"prog", "VEXO-Shell-Link://settings"},               // ours, the scheme in capitals
        {"prog", "https://example.test/"},                    // another scheme
        {"prog", "vexo-shell-link"},                           // no URL at all
        {"prog", "vexo-shell-link://a", "more"},               // not exactly one argument
        {"prog"},
    };
    for (const auto& args : launches) app->deliver_link_args(args);
    // Each delivered link arrives as a JSON array holding the one URL, in the order the launches
    // were given.
    EXPECT_EQ(payloads, (std::vector<std::string>{R"(["vexo-shell-link://auth/callback?code=1"])",
                                                  R"(["VEXO-Shell-Link://settings"])"}));
}

TEST(WindowsShell, GlobalShortcutsHoldTheirChordUntilUnregistered) {
    auto app = build_app("shell.keys", windows_shell::make_win32_shell({"test"})->builder());
    ASSERT_TRUE(app);
    struct Parse {
        const char* text;
        bool ok;
    };
    for (const Parse& p : {Parse{"Ctrl+Alt+F9", true}, Parse{"Ctrl+Shift+Space", true}, Parse{"Alt+Digit7", true},
                           Parse{"Ctrl+Nothing", false}, Parse{"", false}})
        EXPECT_EQ(app->parse_shortcut(p.text).has_value(), p.ok) << p.text;

    auto shortcut = app->parse_shortcut("Ctrl+Alt+F9");
    ASSERT_TRUE(shortcut.has_value());
    // Whether another thread (as another program would) can take the chord now.
    auto free_elsewhere = [] {
        bool taken = false;
        std::thread([&] {
            // A hotkey with a null window belongs to the thread that registered it, so a new
            // thread stands in for another program; RegisterHotKey fails while any holder has the
            // same chord, and a success is released at once.
            taken = ::RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, VK_F9);
            if (taken) ::UnregisterHotKey(nullptr, 1);
        }).join();
        return taken;
    };
    ASSERT_TRUE(free_elsewhere());
    // Registering takes the chord system-wide until it is unregistered.
    ASSERT_TRUE(app->register_shortcut(*shortcut, [](AppHandle&, const Shortcut&, ShortcutState) {}).has_value());
    EXPECT_FALSE(free_elsewhere());
    // A second registration of a chord already held fails, and so does a second unregister below.
    EXPECT_FALSE(app->register_shortcut(*shortcut, [](AppHandle&, const Shortcut&, ShortcutState) {}).has_value());
    ASSERT_TRUE(app->unregister_shortcut(*shortcut).has_value());
    EXPECT_TRUE(free_elsewhere());
    EXPECT_FALSE(app->unregister_shortcut(*shortcut).has_value());
}

TEST(WindowsShell, WebViewWindowsAreRefusedWithTheirReason) {
    auto app = build_app("shell.windows", windows_shell::make_win32_shell({"test"})->builder());
    ASSERT_TRUE(app);
    WindowSpec spec;
    spec.label = "settings";
    auto made = app->create_window(spec);
    ASSERT_FALSE(made.has_value());
    // The refusal names WebView2, and nothing is recorded under the label.
    EXPECT_NE(made.error().find("WebView2"), std::string::npos) << made.error();
    EXPECT_EQ(app->window("settings"), nullptr);
    EXPECT_TRUE(app->window_labels().empty());
}

// The second copy of the hand-over below: this program started again with the variable set.
TEST(WindowsShellSecondCopy, HandsOverAndEnds) {
    // Skips unless started by the hand-over test, which sets this variable for the child only.
    if (!std::getenv("VEXO_SHELL_SECOND_COPY")) GTEST_SKIP() << "run by the hand-over test only";
    auto builder = windows_shell::make_win32_shell({"second", "vexo-shell-test://from-the-second"})->builder();
    builder->single_instance([](AppHandle&, std::vector<std::string>, std::string) {});
    ShellConfig config;
    // The same identifier as the first copy, so build finds that copy running and is expected to
    // hand over its arguments and end this process; reaching the next line means it went on
    // instead.
    config.identifier = "shell.single";
    (void)builder->build(std::move(config));
    ADD_FAILURE() << "the second copy went on instead of handing over and ending";
}

TEST(WindowsShell, ASecondLaunchHandsOverItsArgumentsAndFolderThenEnds) {
    auto builder = windows_shell::make_win32_shell({"first"})->builder();
    std::promise<std::pair<std::vector<std::string>, std::string>> handed;
    // The first copy's handler records what came over and ends its own loop with 0.
    builder->single_instance([&](AppHandle& app, std::vector<std::string> args, std::string cwd) {
        handed.set_value({std::move(args), std::move(cwd)});
        app.request_exit(0);
    });
    auto app = build_app("shell.single", std::move(builder));
    ASSERT_TRUE(app);

    // The filter makes the child run only the second-copy test; the variable is set only around
    // CreateProcessW, because the child inherits this environment and removing it afterwards keeps
    // it from later tests here.
    std::wstring line = windows_shell::command_line(own_path(), {"--gtest_filter=WindowsShellSecondCopy.*"});
    ::SetEnvironmentVariableW(L"VEXO_SHELL_SECOND_COPY", L"1");
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION second{};
    // CreateProcessW may write into the command line, hence the mutable buffer.
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &second));
    ::SetEnvironmentVariableW(L"VEXO_SHELL_SECOND_COPY", nullptr);

    EXPECT_EQ(app->run(), 0);
    ASSERT_EQ(::WaitForSingleObject(second.hProcess, INFINITE), WAIT_OBJECT_0);
    // Starts at 1, so a failed GetExitCodeProcess cannot read as success.
    DWORD code = 1;
    ::GetExitCodeProcess(second.hProcess, &code);
    ::CloseHandle(second.hThread);
    ::CloseHandle(second.hProcess);
    EXPECT_EQ(code, 0u);

    // The child inherited this process's working directory, so the folder handed over must equal
    // it.
    auto [args, cwd] = handed.get_future().get();
    EXPECT_EQ(args, (std::vector<std::string>{"second", "vexo-shell-test://from-the-second"}));
    wchar_t here[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, here);
    std::u16string units(reinterpret_cast<const char16_t*>(here), n);
    EXPECT_EQ(cwd, utf16_to_utf8(units));
}
