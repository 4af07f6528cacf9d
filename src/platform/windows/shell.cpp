/*
 * Provides the Windows shell for the program: a builder that can keep to one copy per user
 * session, and an app whose hidden top-level window runs the main thread's message loop. Other
 * threads reach that loop by queuing closures in tasks_ and posting kTaskMessage; window_proc
 * routes tray mouse events, hot keys, the key-release timer, a second launch's WM_COPYDATA and
 * task bar restarts to the app's handlers. Tray and hot-key changes go through run_on_main, and
 * Win32Tray holds only a weak pointer back to the app. Registry helpers write URL-scheme and
 * start-at-login entries under HKEY_CURRENT_USER.
 */
#include "platform/windows/shell.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "platform/hand_over.hpp"
#include "platform/platform.hpp"
#include "platform/shortcut_text.hpp"
#include "platform/system.hpp"
#include "platform/windows/system.hpp"
#include "platform/windows/system_win32.hpp"

namespace vexo::platform::windows_shell {
namespace {

using windows_desktop::error_text;
using windows_desktop::last_error_text;
using windows_desktop::narrow;
using windows_desktop::wide;

// The hidden window's own messages.
constexpr UINT kTaskMessage = WM_APP + 1;   // posted closures are waiting
// Posted by request_exit so the loop ends on the main thread, whichever thread asked.
constexpr UINT kExitMessage = WM_APP + 2;   // wParam: the exit code
// Set as the tray icon's uCallbackMessage; with NOTIFYICON_VERSION_4 the mouse event arrives in
// LOWORD(lParam).
constexpr UINT kTrayMessage = WM_APP + 3;   // the tray icon's mouse messages
// One timer for all held shortcuts; SetTimer with the same id just restarts it.
constexpr UINT_PTR kReleaseTimer = 1;       // polls the keys of pressed shortcuts for their release
constexpr UINT kTrayIconId = 1;
constexpr ULONG_PTR kHandOverTag = 0x56584F31;  // "VXO1": a second launch's arguments
// Menu item i gets command 1000 + i, so TrackPopupMenu's 0 for "nothing chosen" never names an
// item.
constexpr UINT kFirstMenuCommand = 1000;

// Lowers only A-Z and leaves every other byte, so UTF-8 text passes through unchanged.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // GetModuleFileNameW returns the buffer size when it has to cut the path, so n < size
        // means the whole path fit; a 300-character path first gets 260 back, the buffer grows to
        // 520, and the next call returns 300.
        DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

Result<void> write_registry_text(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    // Creates the key when it is missing; a null value name writes the key's default value.
    LSTATUS status = ::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS) return fail(error_text("the registry key cannot be made", static_cast<DWORD>(status)));
    // The size is in bytes and includes the terminating 0 that REG_SZ data carries.
    status = ::RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(handle);
    if (status != ERROR_SUCCESS) return fail(error_text("the registry value cannot be written", static_cast<DWORD>(status)));
    return {};
}

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A colour icon from RGBA rows (premultiplied nowhere: the system blends by the alpha channel).
HICON make_icon(const RgbaImage& image) {
    // Rejects empty images and buffers that are not exactly width × height × 4 bytes; a 16 × 16
    // icon needs 1024.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 4)
        return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = static_cast<LONG>(image.width);
    header.bV5Height = -static_cast<LONG>(image.height);  // rows from the top
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    // With these masks each 32-bit pixel lies in memory as blue, green, red, alpha.
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (!colour) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // Turns each RGBA pixel into the BGRA order of the section: bytes 0 and 2 trade places.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        out[i + 0] = image.pixels[i + 2];
        out[i + 1] = image.pixels[i + 1];
        out[i + 2] = image.pixels[i + 0];
        out[i + 3] = image.pixels[i + 3];
    }
    // ICONINFO needs a mask bitmap even when the colour bitmap carries alpha.
    HBITMAP mask = ::CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = colour;
    HICON icon = ::CreateIconIndirect(&info);
    ::DeleteObject(colour);
    ::DeleteObject(mask);
    return icon;
}

// The virtual-key code of a key code name ("KeyV", "Digit7", "F5", "Space"); 0 when it has none.
UINT virtual_key(std::string_view code) {
    // The virtual key of a letter is its uppercase character, so "KeyV" gives 'V'.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return UINT(code[3]);
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return UINT(code[5]);
    // "F" with one or two digits; comparing with to_string rejects leading zeros and other text,
    // so "F05" is refused and "F12" gives VK_F1 + 11.
    if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
        int n = std::atoi(std::string(code.substr(1)).c_str());
        if (n >= 1 && n <= 24 && std::to_string(n) == code.substr(1)) return VK_F1 + UINT(n - 1);
    }
    // Every other name is looked up in this table by exact, case-sensitive match.
    static constexpr std::pair<std::string_view, UINT> named[] = {
        {"Space", VK_SPACE},         {"Enter", VK_RETURN},        {"Tab", VK_TAB},
        {"Backspace", VK_BACK},      {"Escape", VK_ESCAPE},       {"Delete", VK_DELETE},
        {"Insert", VK_INSERT},       {"Home", VK_HOME},           {"End", VK_END},
        {"PageUp", VK_PRIOR},        {"PageDown", VK_NEXT},       {"ArrowUp", VK_UP},
        {"ArrowDown", VK_DOWN},      {"ArrowLeft", VK_LEFT},      {"ArrowRight", VK_RIGHT},
        {"Minus", VK_OEM_MINUS},     {"Equal", VK_OEM_PLUS},      {"BracketLeft", VK_OEM_4},
        {"BracketRight", VK_OEM_6},  {"Backslash", VK_OEM_5},     {"Semicolon", VK_OEM_1},
        {"Quote", VK_OEM_7},         {"Backquote", VK_OEM_3},     {"Comma", VK_OEM_COMMA},
        {"Period", VK_OEM_PERIOD},   {"Slash", VK_OEM_2},         {"CapsLock", VK_CAPITAL},
        {"PrintScreen", VK_SNAPSHOT}, {"ScrollLock", VK_SCROLL},  {"Pause", VK_PAUSE},
        {"NumLock", VK_NUMLOCK},     {"ContextMenu", VK_APPS},
    };
    for (const auto& [name, key] : named)
        if (name == code) return key;
    return 0;
}

UINT hotkey_modifiers(std::uint32_t modifiers) {
    // MOD_NOREPEAT keeps a held key from sending repeated WM_HOTKEY, so a press is reported once.
    UINT out = MOD_NOREPEAT;
    if (modifiers & ShortcutCtrl) out |= MOD_CONTROL;
    if (modifiers & ShortcutAlt) out |= MOD_ALT;
    if (modifiers & ShortcutShift) out |= MOD_SHIFT;
    if (modifiers & ShortcutSuper) out |= MOD_WIN;
    return out;
}

// Copies into a fixed field of a system structure, cut to fit.
template <std::size_t N>
void copy_text(wchar_t (&field)[N], const wchar_t* text) {
    // Copies at most N - 1 characters and always ends the field with 0, so a longer text is cut
    // rather than overflowing.
    std::size_t i = 0;
    for (; i + 1 < N && text[i]; ++i) field[i] = text[i];
    field[i] = L'\0';
}

// The high bit of GetAsyncKeyState is set while the key is down at the moment of the call.
bool key_down(int vk) { return (::GetAsyncKeyState(vk) & 0x8000) != 0; }

// What the builder gathers before build moves it into the app.
struct Parts {
    std::vector<std::string> args;
    bool single_instance = false;
    std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second_launch;
    CommandHandler commands;
    std::vector<std::string> autostart_args;
    std::optional<std::function<void(AppHandle&)>> setup;
};

class Win32App;

// Each setter locks the app and goes through update_tray; once the app is gone it answers an error
// instead.
class Win32Tray final : public Tray {
public:
    Win32Tray(std::weak_ptr<Win32App> app, HWND window) : app_(std::move(app)), window_(window) {}
    Result<void> set_icon(RgbaImage icon) override;
    Result<void> set_tooltip(std::string text) override;
    Result<void> set_menu(std::optional<std::vector<TrayMenuItem>> menu) override;

private:
    std::weak_ptr<Win32App> app_;
    HWND window_;
};

class Win32App final : public AppHandle, public std::enable_shared_from_this<Win32App> {
public:
    Win32App(Parts parts, ShellConfig config) : parts_(std::move(parts)), config_(std::move(config)) {
        // The constructing thread counts as the main thread for on_main_thread.
        main_thread_ = ::GetCurrentThreadId();
    }
    ~Win32App() override {
        // The icon is removed before the window it reports to is destroyed.
        if (tray_added_) {
            NOTIFYICONDATAW data = tray_data();
            ::Shell_NotifyIconW(NIM_DELETE, &data);
        }
        if (window_) ::DestroyWindow(window_);
    }

    Result<void> open_window() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &Win32App::window_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = kShellWindowClass;
        // A class already registered in this process is reused rather than treated as an error.
        if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return fail(last_error_text("RegisterClassExW"));
        // A hidden top-level window, not a message-only one: the tray icon's messages and the
        // shell's broadcasts (a restarted task bar) reach only top-level windows.
        window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kShellWindowClass, wide(config_.identifier).c_str(), WS_POPUP,
                                    0, 0, 0, 0, nullptr, nullptr, wc.hInstance, this);
        if (!window_) return fail(last_error_text("CreateWindowExW"));
        // The message number the shell broadcasts when the task bar starts again; window_proc
        // compares against it.
        taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        return {};
    }

    // --- AppHandle ---
    int run() override {
        MSG message;
        // GetMessageW answers 0 for WM_QUIT and -1 on error, and both end the loop.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        // Runs closures whose kTaskMessage was still queued when the loop ended, so no posted task
        // is dropped.
        run_tasks();
        return exit_code_;
    }

    void request_exit(int code) override { ::PostMessageW(window_, kExitMessage, WPARAM(code), 0); }

    bool on_main_thread() const override { return ::GetCurrentThreadId() == main_thread_; }

    // The closure is queued before the message is posted, so the kTaskMessage that arrives always
    // finds it; one drain may run several tasks, leaving later messages an empty queue.
    void post(std::function<void()> task) override {
        {
            std::lock_guard guard(tasks_lock_);
            tasks_.push_back(std::move(task));
        }
        ::PostMessageW(window_, kTaskMessage, 0, 0);
    }

    const ShellConfig& config() const override { return config_; }

    Result<std::filesystem::path> app_data_dir() const override {
        auto* system = platform().system;
        if (!system) return fail("no platform is installed");
        auto roaming = system->known_folders().roaming;
        if (!roaming) return fail("the roaming app data folder is unknown");
        return *roaming / std::filesystem::path(wide(config_.identifier));
    }

    Result<std::shared_ptr<Window>> create_window(WindowSpec spec) override {
        return fail("the window \"" + spec.label + "\" needs the WebView2 runtime, which this build does not have");
    }
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    std::vector<std::string> window_labels() override { return {}; }
    Result<void> emit_all(std::string, Json) override { return {}; }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> out;
        ::EnumDisplayMonitors(nullptr, nullptr, &Win32App::add_monitor, reinterpret_cast<LPARAM>(&out));
        return out;
    }
    std::optional<Monitor> monitor_at(Point physical) override {
        // The first monitor whose bounds hold the point; none when it lies off every screen.
        for (auto& m : monitors())
            if (m.bounds.contains(physical)) return m;
        return std::nullopt;
    }
    std::optional<Monitor> primary_monitor() override {
        for (auto& m : monitors())
            if (m.primary) return m;
        return std::nullopt;
    }

    Result<std::shared_ptr<Tray>> create_tray(TraySpec spec) override {
        return run_on_main([&]() -> Result<std::shared_ptr<Tray>> {
            if (tray_added_) return fail("the program has its tray icon already");
            // The spec is kept because tray_data reads its tooltip, and a task bar restart re-adds
            // the icon from it.
            tray_spec_ = std::move(spec);
            tray_icon_ = make_icon(tray_spec_.icon);
            NOTIFYICONDATAW data = tray_data();
            // NIF_SHOWTIP is needed under version 4 for the standard tooltip to show.
            data.uFlags |= NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
            if (!::Shell_NotifyIconW(NIM_ADD, &data)) return fail("the tray icon cannot be added");
            // The version is set after the add; it decides how the callback reports events, which
            // on_tray_message relies on.
            data.uVersion = NOTIFYICON_VERSION_4;
            ::Shell_NotifyIconW(NIM_SETVERSION, &data);
            tray_added_ = true;
            // The tray gets only a weak pointer, so holding a Tray does not keep the app alive.
            return std::shared_ptr<Tray>(std::make_shared<Win32Tray>(weak_from_this(), window_));
        });
    }

    Result<void> register_scheme(std::string scheme) override {
        // Refuses an empty scheme and characters that would break the registry path or the
        // command.
        if (scheme.empty() || scheme.find_first_of("\\/:\"") != std::string::npos)
            return fail("not a URL scheme: " + scheme);
        // Under HKCU\Software\Classes\<scheme> go the default text "URL:<product>", an empty "URL
        // Protocol" value, and shell\open\command that runs this executable with the link as "%1".
        const std::wstring key = L"Software\\Classes\\" + wide(scheme);
        if (auto r = write_registry_text(HKEY_CURRENT_USER, key, nullptr, L"URL:" + wide(config_.product_name)); !r)
            return r;
        if (auto r = write_registry_text(HKEY_CURRENT_USER, key, L"URL Protocol", L""); !r) return r;
        if (auto r = write_registry_text(HKEY_CURRENT_USER, key + L"\\shell\\open\\command", nullptr,
                                         windows_desktop::quote_argument(own_path()) + L" \"%1\"");
            !r)
            return r;
        // Remembered so deliver_link_args recognises links of schemes registered while running.
        std::lock_guard guard(links_lock_);
        schemes_.push_back(scheme);
        return {};
    }

    void on_open_url(std::function<void(AppHandle&, const std::string&)> listener) override {
        std::lock_guard guard(links_lock_);
        link_listener_ = std::move(listener);
    }

    bool deliver_link_args(const std::vector<std::string>& args) override {
        // Only the program's path plus exactly one argument, as the open command above produces,
        // can be a link.
        if (args.size() != 2) return false;
        // Only a whole URL of one of our schemes is a link (schemes compare without case).
        auto url = parse_url(args[1]);
        if (!url) return false;
        std::function<void(AppHandle&, const std::string&)> listener;
        {
            std::lock_guard guard(links_lock_);
            bool ours = false;
            // Each known scheme is lowered before it is compared with the parsed URL's scheme.
            for (const auto& s : schemes_) ours = ours || lower_ascii(s) == url->scheme;
            for (const auto& s : config_.deep_link_schemes) ours = ours || lower_ascii(s) == url->scheme;
            if (!ours) return false;
            // The listener is copied under the lock and called after it is released, so a listener
            // may call on_open_url or register_scheme without blocking on links_lock_.
            listener = link_listener_;
        }
        // The link reaches the listener as a compact JSON array holding the one URL.
        if (listener) listener(*this, json_compact(Json::array({args[1]})));
        return true;
    }

    bool notify(std::string title, std::string body) override {
        return run_on_main([&] {
            // A balloon needs the tray icon; without it notify answers false.
            if (!tray_added_) return false;
            NOTIFYICONDATAW data = tray_data();
            data.uFlags |= NIF_INFO;
            data.dwInfoFlags = NIIF_NONE;
            copy_text(data.szInfoTitle, wide(title).c_str());
            copy_text(data.szInfo, wide(body).c_str());
            return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
        });
    }
    Result<void> show_toast(Toast) override {
        return fail("toasts with buttons are not available to this build");
    }

    Result<void> autostart_enable() override {
        // A Run value named by the product, holding the quoted executable path and the autostart
        // arguments.
        return write_registry_text(HKEY_CURRENT_USER, kRunKey, wide(config_.product_name).c_str(),
                                   command_line(own_path(), parts_.autostart_args));
    }
    Result<void> autostart_disable() override {
        LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, wide(config_.product_name).c_str());
        // A value that is already absent counts as turned off.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return fail(error_text("start at login cannot be turned off", static_cast<DWORD>(status)));
        return {};
    }
    Result<bool> autostart_enabled() override {
        // Only existence is tested: with no buffer, RegGetValueW reports the size without reading
        // the text.
        DWORD size = 0;
        LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, wide(config_.product_name).c_str(), RRF_RT_REG_SZ,
                                        nullptr, nullptr, &size);
        if (status == ERROR_FILE_NOT_FOUND) return false;
        if (status != ERROR_SUCCESS) return fail(error_text("start at login cannot be read", static_cast<DWORD>(status)));
        return true;
    }

    Result<Shortcut> parse_shortcut(std::string_view text) override {
        auto shortcut = parse_shortcut_text(text);
        if (!shortcut) return shortcut;
        // A shortcut whose key has no virtual key is refused while parsing, so registering it
        // later cannot fail for that reason.
        if (!virtual_key(shortcut->key)) return fail("no key of this keyboard is called " + shortcut->key);
        return shortcut;
    }

    Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
        const UINT key = virtual_key(shortcut.key);
        if (!key) return fail("no key of this keyboard is called " + shortcut.key);
        return run_on_main([&]() -> Result<void> {
            // The same shortcut may be held once; a second registration is refused before the
            // system is asked.
            for (const auto& [id, held] : hotkeys_)
                if (held.shortcut == shortcut) return fail("the shortcut is registered already");
            // Ids start at 1 and count up, also past failed attempts, so no two registrations
            // share an id.
            const int id = next_hotkey_++;
            if (!::RegisterHotKey(window_, id, hotkey_modifiers(shortcut.modifiers), key)) {
                if (::GetLastError() == ERROR_HOTKEY_ALREADY_REGISTERED) return fail("another program holds the shortcut");
                return fail(last_error_text("RegisterHotKey"));
            }
            // The entry starts released; on_hotkey marks it pressed.
            hotkeys_[id] = HeldHotKey{shortcut, key, std::move(handler), false};
            return {};
        });
    }

    Result<void> unregister_shortcut(const Shortcut& shortcut) override {
        return run_on_main([&]() -> Result<void> {
            for (auto it = hotkeys_.begin(); it != hotkeys_.end(); ++it) {
                if (!(it->second.shortcut == shortcut)) continue;
                ::UnregisterHotKey(window_, it->first);
                hotkeys_.erase(it);
                return {};
            }
            return fail("the shortcut is not registered");
        });
    }

    Result<void> unregister_all_shortcuts() override {
        return run_on_main([&]() -> Result<void> {
            for (const auto& entry : hotkeys_) ::UnregisterHotKey(window_, entry.first);
            hotkeys_.clear();
            return {};
        });
    }

    Result<void> install_update(const std::filesystem::path& installer, std::vector<std::string> args) override {
        std::wstring parameters;
        // Each argument is quoted on its own and joined by single spaces.
        for (const auto& a : args) parameters += (parameters.empty() ? L"" : L" ") + windows_desktop::quote_argument(wide(a));
        auto result = reinterpret_cast<std::intptr_t>(
            ::ShellExecuteW(nullptr, L"open", installer.wstring().c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
        // ShellExecuteW answers a value above 32 on success; anything else is an error code.
        if (result <= 32) return fail("the installer cannot be started (" + std::to_string(result) + ")");
        request_exit(0);
        return {};
    }

    void restart() override {
        // The first argument is the program's own path, replaced by own_path; only the rest is
        // passed on, and an empty list gives none.
        std::vector<std::string> rest(parts_.args.size() > 1 ? parts_.args.begin() + 1 : parts_.args.end(),
                                      parts_.args.end());
        std::wstring line = command_line(own_path(), rest);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        // Handles are not inherited, and the new process's handles are closed at once because
        // nothing waits on it.
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
        } else {
            log_line("shell", last_error_text("restarting the program"));
        }
        // The program exits even when the new copy could not be started; the failure is only
        // logged.
        request_exit(0);
    }

    // --- parts the tray reaches ---
    Result<void> update_tray(const std::function<void(NOTIFYICONDATAW&)>& change) {
        // The change edits a fresh copy from tray_data, which NIM_MODIFY then applies.
        return run_on_main([&]() -> Result<void> {
            if (!tray_added_) return fail("the tray icon is gone");
            NOTIFYICONDATAW data = tray_data();
            change(data);
            if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) return fail("the tray icon cannot be changed");
            return {};
        });
    }
    TraySpec& tray_spec() { return tray_spec_; }
    // The app owns tray_icon_: the old icon is destroyed when a new one takes its place.
    void replace_tray_icon(HICON icon) {
        if (tray_icon_) ::DestroyIcon(tray_icon_);
        tray_icon_ = icon;
    }

    // --- a second launch ---
    const Parts& parts() const { return parts_; }

    void run_setup() {
        if (parts_.setup) (*parts_.setup)(*this);
    }

private:
    // down is true from the reported press until the release timer sees the key up.
    struct HeldHotKey {
        Shortcut shortcut;
        UINT key = 0;
        ShortcutHandler handler;
        bool down = false;
    };

    // Fills the icon's identity (window and id), callback, icon and tooltip; each caller adds the
    // uFlags naming the fields it means.
    NOTIFYICONDATAW tray_data() {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window_;
        data.uID = kTrayIconId;
        data.uCallbackMessage = kTrayMessage;
        data.hIcon = tray_icon_;
        copy_text(data.szTip, wide(tray_spec_.tooltip).c_str());
        return data;
    }

    static BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM out) {
        MONITORINFOEXW info{};
        info.cbSize = sizeof(info);
        // Returning TRUE carries on with the next monitor even when this one's information cannot
        // be read.
        if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
        UINT dpi_x = 96, dpi_y = 96;
        // A failed query keeps 96, a scale of 1.0; 144 dpi gives a scale of 1.5.
        if (FAILED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 96;
        auto rect = [](const RECT& r) { return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}; };
        reinterpret_cast<std::vector<Monitor>*>(out)->push_back(Monitor{
            .name = narrow(info.szDevice),
            .bounds = rect(info.rcMonitor),
            .work_area = rect(info.rcWork),
            .scale = dpi_x / 96.0,
            .primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0,
        });
        return TRUE;
    }

    // Takes one closure at a time and runs it outside the lock, so a task may post another, which
    // this same drain then runs.
    void run_tasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard guard(tasks_lock_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    // The icon's place on screen; an empty Rect when the shell cannot tell.
    Rect tray_rect() {
        NOTIFYICONIDENTIFIER id{};
        id.cbSize = sizeof(id);
        id.hWnd = window_;
        id.uID = kTrayIconId;
        RECT r{};
        if (FAILED(::Shell_NotifyIconGetRect(&id, &r))) return {};
        return Rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
    }

    void show_tray_menu() {
        if (!tray_spec_.menu || tray_spec_.menu->empty()) return;
        HMENU menu = ::CreatePopupMenu();
        const auto& items = *tray_spec_.menu;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].separator) {
                ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                continue;
            }
            ::AppendMenuW(menu, MF_STRING | (items[i].enabled ? 0 : MF_GRAYED), kFirstMenuCommand + i,
                          wide(items[i].label).c_str());
        }
        POINT at{};
        ::GetCursorPos(&at);
        // The menu closes when the person clicks elsewhere only while our window is in front.
        ::SetForegroundWindow(window_);
        // TPM_RETURNCMD makes the call answer the chosen command, 0 for none, instead of sending
        // WM_COMMAND; TPM_NONOTIFY stops notifications during the menu.
        UINT chosen = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
        ::PostMessageW(window_, WM_NULL, 0, 0);
        ::DestroyMenu(menu);
        // Separators have no command, and 0 fails the first test, so only real items pass.
        if (chosen >= kFirstMenuCommand && chosen - kFirstMenuCommand < items.size()) {
            // The id is copied before on_menu runs, because on_menu may replace the menu through
            // set_menu and invalidate items.
            const std::string id = items[chosen - kFirstMenuCommand].id;
            if (tray_spec_.on_menu) tray_spec_.on_menu(*this, id);
        }
    }

    // With version 4, event is the mouse message taken from LOWORD(lParam).
    void on_tray_message(UINT event) {
        auto click = [&](MouseButton button, ButtonState state) {
            if (tray_spec_.on_click) tray_spec_.on_click(*this, TrayClick{button, state, tray_rect()});
        };
        switch (event) {
        case WM_LBUTTONDOWN: click(MouseButton::Left, ButtonState::Down); break;
        case WM_LBUTTONUP:
            click(MouseButton::Left, ButtonState::Up);
            // A left click opens the menu only when the spec asks; the right button opens it
            // through WM_CONTEXTMENU.
            if (tray_spec_.menu_on_left_click) show_tray_menu();
            break;
        case WM_RBUTTONDOWN: click(MouseButton::Right, ButtonState::Down); break;
        case WM_RBUTTONUP: click(MouseButton::Right, ButtonState::Up); break;
        case WM_CONTEXTMENU: show_tray_menu(); break;
        default: break;
        }
    }

    void on_hotkey(int id) {
        auto it = hotkeys_.find(id);
        // A press already reported is ignored until its release, so each Pressed is matched by one
        // Released.
        if (it == hotkeys_.end() || it->second.down) return;
        it->second.down = true;
        // The handler and shortcut are copied first, so a handler that unregisters the shortcut
        // does not pull them away mid-call.
        auto handler = it->second.handler;
        const Shortcut shortcut = it->second.shortcut;
        // RegisterHotKey reports the press only: the release is seen by watching the key.
        ::SetTimer(window_, kReleaseTimer, 20, nullptr);
        if (handler) handler(*this, shortcut, ShortcutState::Pressed);
    }

    void on_release_timer() {
        bool any = false;
        std::vector<std::pair<ShortcutHandler, Shortcut>> released;
        for (auto& [id, held] : hotkeys_) {
            if (!held.down) continue;
            // Only the main key is watched, not the modifiers: letting go of it ends the press.
            if (key_down(int(held.key))) {
                any = true;
                continue;
            }
            held.down = false;
            released.emplace_back(held.handler, held.shortcut);
        }
        // The timer stops once no shortcut is held.
        if (!any) ::KillTimer(window_, kReleaseTimer);
        // Handlers run after the loop over hotkeys_, so a handler that changes the map cannot
        // break the iteration.
        for (auto& [handler, shortcut] : released)
            if (handler) handler(*this, shortcut, ShortcutState::Released);
    }

    // A second launch's arguments and working folder, as JSON in UTF-8.
    void on_hand_over(const COPYDATASTRUCT& data) {
        // WM_COPYDATA without the tag, or with no second-launch handler set, is ignored.
        if (data.dwData != kHandOverTag || !parts_.on_second_launch) return;
        // The sender's bytes exist only for this message, so they are parsed into owned values at
        // once.
        auto launch = read_hand_over(std::string_view(static_cast<const char*>(data.lpData), data.cbData));
        if (!launch) {
            log_line("shell", "a second launch handed over something unreadable");
            return;
        }
        // Answered after the sender is let go: the hand-over must not wait on the program's work.
        post([self = shared_from_this(), launch = std::move(*launch)] {
            self->parts_.on_second_launch(*self, launch.args, launch.cwd);
        });
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
        // WM_NCCREATE comes among the first messages; the app pointer passed to CreateWindowExW is
        // stored in GWLP_USERDATA, and anything earlier falls to DefWindowProcW.
        if (message == WM_NCCREATE) {
            auto* app = static_cast<Win32App*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
        }
        auto* app = reinterpret_cast<Win32App*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!app) return ::DefWindowProcW(window, message, w, l);
        switch (message) {
        case kTaskMessage: app->run_tasks(); return 0;
        case kExitMessage:
            // Stored so run can return the code after the loop ends.
            app->exit_code_ = static_cast<int>(w);
            ::PostQuitMessage(static_cast<int>(w));
            return 0;
        case kTrayMessage: app->on_tray_message(LOWORD(l)); return 0;
        case WM_HOTKEY: app->on_hotkey(static_cast<int>(w)); return 0;
        case WM_TIMER:
            if (w == kReleaseTimer) app->on_release_timer();
            return 0;
        // Answering TRUE tells the sender the data was taken.
        case WM_COPYDATA: app->on_hand_over(*reinterpret_cast<const COPYDATASTRUCT*>(l)); return TRUE;
        default: break;
        }
        // taskbar_created_ is known only when running, so it cannot be a case label and is checked
        // after the switch.
        if (message == app->taskbar_created_ && app->tray_added_) {
            // The task bar started again (explorer restarted): the icon is added anew.
            NOTIFYICONDATAW data = app->tray_data();
            data.uFlags |= NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
            ::Shell_NotifyIconW(NIM_ADD, &data);
            data.uVersion = NOTIFYICON_VERSION_4;
            ::Shell_NotifyIconW(NIM_SETVERSION, &data);
            return 0;
        }
        return ::DefWindowProcW(window, message, w, l);
    }

    Parts parts_;
    ShellConfig config_;
    DWORD main_thread_ = 0;
    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;
    int exit_code_ = 0;

    // Guards tasks_, which any thread may post to.
    std::mutex tasks_lock_;
    std::deque<std::function<void()>> tasks_;

    // Main thread only.
    TraySpec tray_spec_;
    HICON tray_icon_ = nullptr;
    bool tray_added_ = false;
    std::map<int, HeldHotKey> hotkeys_;
    int next_hotkey_ = 1;

    // Guards schemes_ and link_listener_, which any thread may reach.
    std::mutex links_lock_;
    std::vector<std::string> schemes_;
    std::function<void(AppHandle&, const std::string&)> link_listener_;
};

Result<void> Win32Tray::set_icon(RgbaImage icon) {
    auto app = app_.lock();
    if (!app) return fail("the program has ended");
    return app->update_tray([&](NOTIFYICONDATAW& data) {
        // The spec keeps the new image so a task bar restart re-adds it, and replace_tray_icon
        // destroys the icon it replaces.
        HICON made = make_icon(icon);
        app->tray_spec().icon = std::move(icon);
        app->replace_tray_icon(made);
        data.hIcon = made;
        data.uFlags |= NIF_ICON;
    });
}

Result<void> Win32Tray::set_tooltip(std::string text) {
    auto app = app_.lock();
    if (!app) return fail("the program has ended");
    return app->update_tray([&](NOTIFYICONDATAW& data) {
        // The spec keeps the text so later tray_data copies and a re-add use it.
        app->tray_spec().tooltip = text;
        copy_text(data.szTip, wide(text).c_str());
        data.uFlags |= NIF_TIP | NIF_SHOWTIP;
    });
}

Result<void> Win32Tray::set_menu(std::optional<std::vector<TrayMenuItem>> menu) {
    auto app = app_.lock();
    if (!app) return fail("the program has ended");
    // The menu lives only in the spec, read at each click; no uFlags are set, so the NIM_MODIFY
    // changes nothing shown.
    return app->update_tray([&](NOTIFYICONDATAW&) { app->tray_spec().menu = std::move(menu); });
}

// The first copy's shell window, found by its class and the identifier as its title.
HWND first_copy(const std::string& identifier) {
    // Matches the class and title that open_window gives the first copy's window.
    return ::FindWindowExW(nullptr, nullptr, kShellWindowClass, wide(identifier).c_str());
}

// Hands this launch's arguments and working folder to the first copy; whether it took them.
bool hand_over(HWND first, const std::vector<std::string>& args) {
    std::error_code ec;
    // When the working folder cannot be read an empty one is sent.
    auto cwd = std::filesystem::current_path(ec);
    const std::string text = hand_over_text({args, ec ? std::string() : narrow(cwd.wstring())});
    COPYDATASTRUCT data{};
    data.dwData = kHandOverTag;
    data.cbData = static_cast<DWORD>(text.size());
    data.lpData = const_cast<char*>(text.data());
    // The first copy may bring itself to the front in answer.
    DWORD_PTR answer = 0;
    // Lets the first copy's process bring itself to the front, which Windows would otherwise
    // refuse it.
    DWORD pid = 0;
    ::GetWindowThreadProcessId(first, &pid);
    ::AllowSetForegroundWindow(pid);
    // Waits up to 10 seconds, giving up at once on a hung window; nonzero means the message was
    // delivered and answered.
    return ::SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 10000,
                                 &answer) != 0;
}

class Win32Builder final : public AppBuilder {
public:
    explicit Win32Builder(std::vector<std::string> args) { parts_.args = std::move(args); }

    void single_instance(std::function<void(AppHandle&, std::vector<std::string>, std::string)> on_second) override {
        parts_.single_instance = true;
        parts_.on_second_launch = std::move(on_second);
    }
    void command_handler(CommandHandler handler) override { parts_.commands = std::move(handler); }
    void deep_links() override {}
    void updater(UpdaterSettings) override {}
    void notifications() override {}
    void global_shortcuts() override {}
    void autostart(std::vector<std::string> launch_args) override { parts_.autostart_args = std::move(launch_args); }
    void setup(std::function<void(AppHandle&)> step) override { parts_.setup = std::move(step); }

    Result<std::shared_ptr<AppHandle>> build(ShellConfig config) override {
        if (parts_.single_instance) {
            // One copy per user session: the mutex decides who is first; a later copy hands over.
            const std::wstring name = L"Local\\" + wide(config.identifier) + L".shell";
            single_ = ::CreateMutexW(nullptr, FALSE, name.c_str());
            if (!single_) return fail(last_error_text("CreateMutexW"));
            // The handle is valid even here; ERROR_ALREADY_EXISTS after success means another
            // process made the mutex first.
            if (::GetLastError() == ERROR_ALREADY_EXISTS) {
                // The first copy may still be making its window: it is looked for a while.
                for (int i = 0; i < 100; ++i) {
                    // A copy that handed over its arguments ends here without building anything.
                    if (HWND first = first_copy(config.identifier); first && hand_over(first, parts_.args))
                        std::exit(0);
                    ::Sleep(50);
                }
                return fail("another copy of the program is running but does not answer");
            }
        }
        // parts_ is moved into the app, so one builder builds one app.
        auto app = std::make_shared<Win32App>(std::move(parts_), std::move(config));
        if (auto opened = app->open_window(); !opened) return fail(opened.error());
        // Setup runs after the window exists, so it can post tasks and add the tray icon.
        app->run_setup();
        return std::shared_ptr<AppHandle>(app);
    }

private:
    Parts parts_;
    HANDLE single_ = nullptr;  // held for the process's life
};

class Win32Shell final : public Shell {
public:
    explicit Win32Shell(std::vector<std::string> args) : args_(std::move(args)) {}
    // Each builder gets its own copy of the launch arguments.
    std::unique_ptr<AppBuilder> builder() override { return std::make_unique<Win32Builder>(args_); }

private:
    std::vector<std::string> args_;
};

}  // namespace

// The quoted program path followed by each argument in UTF-16, quoted and joined by single spaces;
// used for the Run value and for restart.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line = windows_desktop::quote_argument(program);
    for (const auto& a : args) line += L" " + windows_desktop::quote_argument(wide(a));
    return line;
}

std::unique_ptr<Shell> make_win32_shell(std::vector<std::string> args) {
    return std::make_unique<Win32Shell>(std::move(args));
}

}  // namespace vexo::platform::windows_shell
