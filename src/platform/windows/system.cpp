/*
 * Carries out the platform's system services with Win32 and the C runtime: threads, environment
 * and command line, known folders, sending the standard streams to a log, opening links,
 * single-instance mutexes, running a console program hidden while capturing its output,
 * network-change waits, idle time, registry reads, the cursor and the program's own icons. A
 * spawned thread and its WindowsThread handle share one ThreadState, through which the body runs
 * and any exception it threw is reported at join. Mutexes this object creates are kept in
 * held_mutexes_ under mutexes_lock_ and closed only when the WindowsSystem is destroyed.
 * quote_argument builds the command lines that run_hidden starts.
 */
#include "platform/windows/system.hpp"

#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "platform/windows/system_win32.hpp"

namespace vexo::platform::windows_desktop {
namespace {

// Shared by the new thread and its handle, so it lives until whichever of the two lets go last;
// threw is written on the thread and read by join.
struct ThreadState {
    std::function<void()> body;
    std::wstring name;
    std::atomic<bool> threw{false};
};

// Takes over the boxed shared_ptr that spawn_thread passed as the parameter, moving the reference
// out before deleting the box. The state's count therefore stays right, and the box is freed
// exactly once.
DWORD WINAPI thread_entry(void* parameter) {
    std::shared_ptr<ThreadState> state(std::move(*static_cast<std::shared_ptr<ThreadState>*>(parameter)));
    delete static_cast<std::shared_ptr<ThreadState>*>(parameter);
    // Named for debuggers and crash reports; Windows before 10 (1607) has no names.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up at run time rather than linked, so the program still loads where kernel32 lacks
    // the export; the name is set through the thread's own pseudo-handle.
    if (auto set = reinterpret_cast<SetDescription>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription"))))
        set(GetCurrentThread(), state->name.c_str());
    // An exception from the body is caught and recorded here rather than left to escape the Win32
    // thread routine.
    try {
        state->body();
    } catch (...) {
        state->threw = true;
    }
    // The exit code is 0 either way; a failure reaches the caller only through threw.
    return 0;
}

class WindowsThread final : public ThreadHandle {
public:
    WindowsThread(OwnedHandle thread, std::shared_ptr<ThreadState> state)
        : thread_(std::move(thread)), state_(std::move(state)) {}

    // Joins once: a second call finds the handle reset and fails. The handle is dropped before
    // threw is checked, so a thread that threw still counts as joined.
    Result<void> join() override {
        if (!thread_) return fail("the thread was joined already");
        if (WaitForSingleObject(thread_.get(), INFINITE) != WAIT_OBJECT_0) return fail(last_error_text("WaitForSingleObject"));
        thread_.reset();
        if (state_->threw) return fail("the thread ended with an exception");
        return {};
    }

private:
    OwnedHandle thread_;  // closing it without waiting detaches the thread
    std::shared_ptr<ThreadState> state_;
};

// COM on the calling thread for as long as the shell needs it (ShellExecuteW may hand the link to
// a handler that speaks COM); a thread already in the multithreaded apartment keeps it.
struct ComScope {
    // A thread already in the multithreaded apartment gets RPC_E_CHANGED_MODE, a failure code, so
    // nothing is undone for it; S_FALSE, from a thread already apartment-threaded, is a success
    // and is balanced by CoUninitialize.
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ~ComScope() {
        if (SUCCEEDED(result)) CoUninitialize();
    }
};

// Any hive other than CurrentUser maps to the local machine.
HKEY hive_key(RegistryHive hive) { return hive == RegistryHive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Only for error messages: CurrentUser, key Software\Example and value Path give
// HKCU\Software\Example\Path.
std::string value_name(RegistryHive hive, std::string_view key, std::string_view value) {
    return std::string(hive == RegistryHive::CurrentUser ? "HKCU\\" : "HKLM\\") + std::string(key) + "\\" +
           std::string(value);
}

// A bitmap's pixels as 32-bit BGRA rows from the top.
Result<std::vector<std::uint8_t>> bitmap_pixels(HBITMAP bitmap, LONG width, LONG height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height asks for a top-down DIB, so the first row written is the bitmap's top row.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // 32 bits per pixel leaves no row padding, so a 32 by 32 bitmap needs exactly 32 * 32 * 4 =
    // 4096 bytes.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    HDC screen = GetDC(nullptr);
    const int rows = GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
    // Released before the row count is checked, so the DC is given back on failure too.
    ReleaseDC(nullptr, screen);
    if (rows != height) return fail("GetDIBits read " + std::to_string(rows) + " of " + std::to_string(height) + " rows");
    return pixels;
}

}  // namespace

// Quotes by the rules the C runtime uses to split a command line. A nonempty argument with no
// space, tab, newline, vertical tab or quote passes through unchanged. An empty one becomes a pair
// of quotes so it still counts as an argument.
std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stand.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');  // before the closing quote
    quoted += L'"';
    return quoted;
}

std::string raw_utf8(std::wstring_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        // Only a high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600. Any other unit, a lone surrogate included, goes to append_utf8
        // as it stands.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        append_utf8(out, cp);
    }
    return out;
}

WindowsSystem::~WindowsSystem() {
    // Closes every mutex this object created; until then their names stay taken by this process.
    for (void* mutex : held_mutexes_) CloseHandle(mutex);
}

std::optional<std::string> WindowsSystem::env_raw(std::string_view name) {
    const std::wstring key = wide(name);
    std::wstring value(64, L'\0');
    for (;;) {
        // A variable set to an empty value also returns 0, and clearing the error first tells that
        // case, which yields an empty string, from a missing variable.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success n excludes the terminator, so it is below the buffer size. A 100-unit value
        // first returns 101 into 64 units; the retry into 101 units returns 100.
        if (n < value.size()) {
            value.resize(n);
            return raw_utf8(value);
        }
        value.resize(n);  // n counts the terminating 0 when the buffer was too small
    }
}

std::vector<std::string> WindowsSystem::args() {
    int count = 0;
    // Split by the same quoting rules quote_argument writes for; if splitting fails the list is
    // empty.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    if (!argv) return out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(argv[i]));
    LocalFree(argv);
    return out;
}

KnownFolders WindowsSystem::known_folders() {
    // The returned path must go to CoTaskMemFree whether or not the call succeeded; an empty path
    // counts as unknown.
    auto known = [](REFKNOWNFOLDERID id) -> std::optional<std::filesystem::path> {
        PWSTR path = nullptr;
        std::optional<std::filesystem::path> out;
        if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path && *path)
            out = std::filesystem::path(path);
        CoTaskMemFree(path);
        return out;
    };
    KnownFolders out;
    out.local_data = known(FOLDERID_LocalAppData);
    // The state and cache folders are the same local application data folder.
    out.local_state = out.local_data;
    out.local_cache = out.local_data;
    out.roaming = known(FOLDERID_RoamingAppData);
    return out;
}

Result<std::unique_ptr<ThreadHandle>> WindowsSystem::spawn_thread(std::string name, std::size_t stack_bytes,
                                                                  std::function<void()> body) {
    auto state = std::make_shared<ThreadState>();
    state->body = std::move(body);
    state->name = wide(name);
    // A second reference, boxed on the heap, keeps the state alive even if the handle is dropped
    // before the thread starts; thread_entry frees the box.
    auto* parameter = new std::shared_ptr<ThreadState>(state);
    DWORD id = 0;
    // The size reserves the stack's address range; pages are committed as the thread reaches them.
    OwnedHandle thread(
        CreateThread(nullptr, stack_bytes, thread_entry, parameter, STACK_SIZE_PARAM_IS_A_RESERVATION, &id));
    if (!thread) {
        // The thread never ran, so nothing else will free the box.
        delete parameter;
        return fail(last_error_text("CreateThread (" + name + ")"));
    }
    return std::unique_ptr<ThreadHandle>(std::make_unique<WindowsThread>(std::move(thread), std::move(state)));
}

Result<void> WindowsSystem::redirect_std_streams(const std::filesystem::path& file, bool truncate) {
    if (truncate) {
        // Cut only while no other copy of the program writes into it: an open that shares no
        // writing fails while another copy holds its own. A log that cannot be cut is appended to.
        OwnedHandle alone(CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        // A fresh handle stands at offset 0, so SetEndOfFile there empties the file.
        if (alone) SetEndOfFile(alone.get());
    }
    // FILE_APPEND_DATA alone makes every write land at the end, whoever else appends.
    OwnedHandle handle(CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return fail(last_error_text("CreateFileW " + file.string()));
    // Buffered output goes to the old target before the descriptors are swapped.
    std::fflush(stdout);
    std::fflush(stderr);
    // _O_BINARY keeps the runtime from turning newlines into CRLF on the way into the log.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_BINARY);
    if (fd < 0) return fail("the log file could not be given a descriptor");
    handle.release();  // the descriptor owns it now
    // A program without a console starts with no stream behind stdout and stderr.
    if (_fileno(stdout) < 0) std::freopen("NUL", "wb", stdout);
    if (_fileno(stderr) < 0) std::freopen("NUL", "wb", stderr);
    const bool moved = _dup2(fd, _fileno(stdout)) == 0 && _dup2(fd, _fileno(stderr)) == 0;
    // stdout and stderr now hold their own copies of the descriptor, which keep the file open
    // after this one is closed.
    _close(fd);
    if (!moved) return fail("the standard streams could not be pointed at " + file.string());
    // Code that writes through GetStdHandle rather than the C streams reaches the log too.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
    return {};
}

std::intptr_t WindowsSystem::shell_open(std::string_view uri) {
    ComScope com;
    const auto result = reinterpret_cast<std::intptr_t>(
        ShellExecuteW(nullptr, L"open", wide(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW answers a value above 32 on success and an error code otherwise; the value
    // goes back to the caller unchanged.
    if (result <= 32) {
        // Only the scheme is logged: a link may carry a sign-in's state in its query.
        const auto colon = uri.find(':');
        log_line("system", "the shell did not open a " +
                               (colon == std::string_view::npos ? std::string("link") : std::string(uri.substr(0, colon)) + " link") +
                               " (" + std::to_string(result) + ")");
    }
    return result;
}

NamedMutex WindowsSystem::create_named_mutex(std::string_view name) {
    // Created unowned: only whether the name already existed matters. An existing name still
    // yields a handle, which is why the error is checked after success.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(name).c_str());
    if (!mutex) return {NamedMutexOutcome::Failed, last_error_text("CreateMutexW")};
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Not held: the mutex must end with the process that made it.
        CloseHandle(mutex);
        return {NamedMutexOutcome::AlreadyExisted, {}};
    }
    // The list may be added to from several threads and is read by the destructor.
    std::lock_guard guard(mutexes_lock_);
    held_mutexes_.push_back(mutex);
    return {NamedMutexOutcome::Created, {}};
}

Result<std::string> WindowsSystem::run_hidden(std::string_view program, const std::vector<std::string>& args) {
    const std::wstring name = wide(program);
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // With no search path the system's usual order is searched, and .exe is appended when the
        // name has no extension. When the buffer is too short the answer is the size needed,
        // terminator included, and the loop retries with it.
        const DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(path.size()), path.data(), nullptr);
        if (n == 0) return fail("program not found: " + std::string(program));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(n);
    }
    // The name as given, not the found path, leads the command line, so the child's first argument
    // is that name.
    std::wstring command = quote_argument(name);
    for (const auto& a : args) command += L" " + quote_argument(wide(a));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr, write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) return fail(last_error_text("CreatePipe"));
    OwnedHandle read_end(read_raw), write_end(write_raw);
    // The read end stays with this process; only the write end is passed on.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    // Input and error go to NUL; only standard output is captured.
    OwnedHandle nul_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    OwnedHandle nul_err(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!nul_in || !nul_err) return fail(last_error_text("CreateFileW NUL"));

    // Only these three handles go to the child, not whatever else another thread made inheritable.
    HANDLE handed[] = {nul_in.get(), write_end.get(), nul_err.get()};
    SIZE_T list_size = 0;
    // This first call only reports the size the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<std::uint8_t> list_bytes(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size))
        return fail(last_error_text("InitializeProcThreadAttributeList"));
    // Deletes the attribute list on every return once it was initialized.
    struct ListScope {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListScope() { DeleteProcThreadAttributeList(list); }
    } list_scope{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr, nullptr))
        return fail(last_error_text("UpdateProcThreadAttribute"));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul_in.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = nul_err.get();
    startup.lpAttributeList = list;
    PROCESS_INFORMATION process{};
    // Inheritance must be on for the handle list to apply, and the list then limits it to the
    // three handles above.
    if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &startup.StartupInfo, &process))
        return fail(last_error_text("CreateProcessW " + std::string(program)));
    OwnedHandle child(process.hProcess), child_thread(process.hThread);
    // The child's copy is the only writer left, so the pipe ends when the child does.
    write_end.reset();
    // The child has its own copies of the NUL handles.
    nul_in.reset();
    nul_err.reset();

    std::string output;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) output.append(buffer, n);
    // The output is returned whatever the child's exit status; it is not read.
    WaitForSingleObject(child.get(), INFINITE);
    return output;
}

Result<void> WindowsSystem::wait_network_change() {
    // Without a handle or an overlapped structure the call waits for the next change itself.
    const DWORD code = NotifyAddrChange(nullptr, nullptr);
    if (code != NO_ERROR) return fail(error_text("NotifyAddrChange", code));
    return {};
}

// Whole seconds, rounded down: 2999 ms gives 2.
Result<std::uint64_t> WindowsSystem::idle_seconds() {
    auto idle = idle_time();
    if (!idle) return fail(idle.error());
    return static_cast<std::uint64_t>(idle->count() / 1000);
}

Result<std::chrono::milliseconds> WindowsSystem::idle_time() {
    LASTINPUTINFO last{};
    last.cbSize = sizeof last;
    if (!GetLastInputInfo(&last)) return fail(last_error_text("GetLastInputInfo"));
    // Both are 32-bit tick counts: the difference is right across their wrap every 49.7 days.
    const DWORD idle_ms = GetTickCount() - last.dwTime;
    return std::chrono::milliseconds(idle_ms);
}

Result<RegistryValue> WindowsSystem::read_registry(RegistryHive hive, std::string_view key, std::string_view value) {
    const std::wstring key_name = wide(key), name = wide(value);
    const DWORD accepted = RRF_RT_REG_DWORD | RRF_RT_REG_SZ;
    DWORD type = 0, size = 0;
    // The first call only asks the size. The loop resizes and retries while the value reports more
    // data, as it can when the value grows between calls. A missing value or one of another type
    // ends it in failure.
    LSTATUS status = RegGetValueW(hive_key(hive), key_name.c_str(), name.c_str(), accepted, &type, nullptr, &size);
    std::vector<std::uint8_t> data;
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        data.resize(size);
        status = RegGetValueW(hive_key(hive), key_name.c_str(), name.c_str(), accepted, &type, data.data(), &size);
        if (status == ERROR_SUCCESS) break;
    }
    if (status != ERROR_SUCCESS)
        return fail(error_text("reading " + value_name(hive, key, value), static_cast<DWORD>(status)));
    if (type == REG_DWORD) {
        std::uint32_t number = 0;
        // Copied rather than cast, since the byte buffer need not be aligned for a 32-bit read.
        std::memcpy(&number, data.data(), sizeof number);
        return RegistryValue(number);
    }
    // The size is in bytes and is halved to wide characters; the terminators at the end are then
    // trimmed off.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return RegistryValue(narrow(text));
}

Result<Point> WindowsSystem::cursor_position() {
    POINT p{};
    if (!GetCursorPos(&p)) return fail(last_error_text("GetCursorPos"));
    return Point{p.x, p.y};
}

std::pair<int, int> WindowsSystem::large_icon_metrics() {
    return {GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)};
}

Result<IconBitmaps> WindowsSystem::load_own_icon(int id, Size size) {
    // The icon is taken from the running executable's resources at the asked size.
    HANDLE loaded = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, static_cast<int>(size.width),
                               static_cast<int>(size.height), LR_DEFAULTCOLOR);
    if (!loaded) return fail(last_error_text("LoadImageW (icon " + std::to_string(id) + ")"));
    HICON icon = static_cast<HICON>(loaded);
    ICONINFO info{};
    // GetIconInfo hands back bitmaps of its own, so the icon can go at once while Bitmaps deletes
    // the bitmaps on every return below.
    const bool have_info = GetIconInfo(icon, &info);
    DestroyIcon(icon);
    if (!have_info) return fail(last_error_text("GetIconInfo"));
    struct Bitmaps {
        ICONINFO& info;
        ~Bitmaps() {
            if (info.hbmColor) DeleteObject(info.hbmColor);
            if (info.hbmMask) DeleteObject(info.hbmMask);
        }
    } owned{info};
    BITMAP mask{};
    if (!info.hbmMask || !GetObjectW(info.hbmMask, sizeof mask, &mask)) return fail("the icon has no mask");
    IconBitmaps out;
    if (info.hbmColor) {
        BITMAP color{};
        if (!GetObjectW(info.hbmColor, sizeof color, &color)) return fail("the icon's colour bitmap cannot be read");
        auto pixels = bitmap_pixels(info.hbmColor, color.bmWidth, color.bmHeight);
        if (!pixels) return fail(pixels.error());
        out.size = {static_cast<std::uint32_t>(color.bmWidth), static_cast<std::uint32_t>(color.bmHeight)};
        out.color = std::move(*pixels);
    } else {
        // A monochrome icon's mask holds the AND rows above the XOR rows.
        out.size = {static_cast<std::uint32_t>(mask.bmWidth), static_cast<std::uint32_t>(mask.bmHeight / 2)};
    }
    // Read at its full height, so a monochrome icon's mask keeps both its AND and XOR halves.
    auto mask_pixels = bitmap_pixels(info.hbmMask, mask.bmWidth, mask.bmHeight);
    if (!mask_pixels) return fail(mask_pixels.error());
    out.mask = std::move(*mask_pixels);
    return out;
}

}  // namespace vexo::platform::windows_desktop
