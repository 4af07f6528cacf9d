/*
 * Implements WindowsClipboard by forwarding each call to its Win32 counterpart, translating
 * handles with from_hwnd/to_hwnd and strings with as_wide. Window classes are registered with the
 * system once per process under a file-level mutex, while each object keeps its own handler per
 * class name. create_message_window passes that handler's address as the creation parameter, and
 * message_window_proc keeps it in the window's user data and calls it for the messages
 * handler_sees accepts. A class must therefore be registered on the same object before a window of
 * it can be made. Clipboard data moves as byte copies of global memory, and GDI formats are
 * refused.
 */
#include "platform/windows/clipboard.hpp"

#include <windows.h>

#include <cstring>

#include "platform/windows/system_win32.hpp"

namespace vexo::platform::windows_desktop {
namespace {

bool handler_sees(UINT message) {
    switch (message) {
    case WM_DESTROY:
    case WM_RENDERFORMAT:
    case WM_RENDERALLFORMATS:
    case WM_DESTROYCLIPBOARD:
        return true;
    default:
        return message >= WM_USER;
    }
}

// The handler travels in the creation parameters and stays in the window's user data.
LRESULT CALLBACK message_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Any message arriving before WM_NCCREATE finds the user data still zero, so handler is null
    // and the message goes to DefWindowProcW.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* handler = reinterpret_cast<WindowProc*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (handler && handler_sees(message)) return (*handler)(from_hwnd(window), message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

// The classes registered with the system by any WindowsClipboard of this process.
std::mutex registered_lock;
// A function-local static is built on first use. The bool is only ever set to true; membership is
// what counts. Callers hold registered_lock.
std::map<std::u16string, bool>& registered_classes() {
    static std::map<std::u16string, bool> classes;
    return classes;
}

}  // namespace

bool clipboard_format_is_gdi(ClipFormat format) {
    switch (format) {
    case CF_BITMAP:
    case CF_METAFILEPICT:
    case CF_PALETTE:
    case CF_ENHMETAFILE:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE:
        return true;
    default:
        // Covers the private GDI object range from CF_GDIOBJFIRST to CF_GDIOBJLAST, beside the
        // named system formats above.
        return format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST;
    }
}

ThreadId WindowsClipboard::current_thread_id() { return GetCurrentThreadId(); }

bool WindowsClipboard::register_window_class(std::u16string_view class_name, WindowProc proc) {
    const std::u16string name(class_name);
    {
        std::lock_guard lock(registered_lock);
        // A failed RegisterClassExW records nothing, so a later call tries again. The cast relies
        // on wchar_t being 16 bits on Windows.
        if (!registered_classes().contains(name)) {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = message_window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = reinterpret_cast<const wchar_t*>(name.c_str());
            if (!RegisterClassExW(&wc)) return false;
            registered_classes()[name] = true;
        }
    }
    std::lock_guard lock(classes_lock_);
    // A second registration of the same name on this object returns false and keeps the first
    // handler. The unique_ptr keeps the handler's address fixed while the map grows, because
    // windows hold that address in their user data.
    return classes_.try_emplace(name, std::make_unique<WindowProc>(std::move(proc))).second;
}

WindowHandle WindowsClipboard::create_message_window(std::u16string_view class_name, std::u16string_view title) {
    WindowProc* handler = nullptr;
    {
        std::lock_guard lock(classes_lock_);
        auto found = classes_.find(std::u16string(class_name));
        // A class never registered on this object yields the null handle 0, even if another object
        // registered it with the system.
        if (found == classes_.end()) return 0;
        handler = found->second.get();  // lives as long as this object
    }
    const std::wstring name(as_wide(class_name)), text(as_wide(title));
    HWND window = CreateWindowExW(0, name.c_str(), text.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), handler);
    return from_hwnd(window);
}

bool WindowsClipboard::destroy_window(WindowHandle window) { return DestroyWindow(to_hwnd(window)); }

int WindowsClipboard::get_message(WindowMessage& out) {
    MSG msg{};
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW returns -1 on error, 0 for WM_QUIT and nonzero otherwise. For WM_QUIT, out is
    // still filled before 0 is returned.
    if (got == -1) return -1;
    out = {from_hwnd(msg.hwnd), msg.message, msg.wParam, msg.lParam};
    return got ? 1 : 0;
}

std::intptr_t WindowsClipboard::dispatch_message(const WindowMessage& message) {
    MSG msg{};
    msg.hwnd = to_hwnd(message.window);
    msg.message = message.message;
    msg.wParam = message.wparam;
    msg.lParam = message.lparam;
    // Only the four stored fields survive the round trip. The time is the thread's last retrieved
    // message time, and the point stays zero.
    msg.time = GetMessageTime();
    return DispatchMessageW(&msg);
}

std::intptr_t WindowsClipboard::send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                             std::intptr_t lparam) {
    return SendMessageW(to_hwnd(window), message, wparam, lparam);
}

bool WindowsClipboard::post_thread_message(ThreadId thread, std::uint32_t message, std::uintptr_t wparam,
                                           std::intptr_t lparam) {
    return PostThreadMessageW(thread, message, wparam, lparam);
}

bool WindowsClipboard::open(WindowHandle owner) { return OpenClipboard(to_hwnd(owner)); }

bool WindowsClipboard::close() { return CloseClipboard(); }

bool WindowsClipboard::empty() { return EmptyClipboard(); }

ClipFormat WindowsClipboard::enum_formats(ClipFormat after) { return EnumClipboardFormats(after); }

std::optional<std::vector<std::uint8_t>> WindowsClipboard::get_data(ClipFormat format) {
    // A GDI handle is not global memory, so GlobalSize and GlobalLock cannot read it.
    if (clipboard_format_is_gdi(format)) return std::nullopt;
    HANDLE data = GetClipboardData(format);
    if (!data) return std::nullopt;
    // GlobalSize can exceed what the owner asked for, and the copy takes the whole block.
    const SIZE_T size = GlobalSize(data);
    const void* bytes = GlobalLock(data);
    if (!bytes) return std::nullopt;
    std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
    GlobalUnlock(data);
    return copy;
}

std::uint32_t WindowsClipboard::set_data(ClipFormat format, std::optional<std::vector<std::uint8_t>> data) {
    HGLOBAL memory = nullptr;
    if (data) {
        // An empty vector still allocates. If the lock yields nothing, no bytes are copied and the
        // handle is still offered.
        memory = GlobalAlloc(GMEM_MOVEABLE, data->size());
        if (!memory) return GetLastError();
        if (void* bytes = GlobalLock(memory)) {
            if (!data->empty()) std::memcpy(bytes, data->data(), data->size());
            GlobalUnlock(memory);
        }
    }
    // For a promise, success returns no handle. Clearing the last error first lets a code of 0
    // mean success rather than a stale value.
    SetLastError(ERROR_SUCCESS);
    if (!SetClipboardData(format, memory)) {
        const DWORD code = GetLastError();
        // With data, no handle back is a failure whatever the last error says; a promise answers none.
        if (memory) {
            GlobalFree(memory);
            // For example, with no handle back and last error 0, this reports
            // ERROR_INVALID_PARAMETER, so a nonzero result always means failure.
            return code ? code : ERROR_INVALID_PARAMETER;
        }
        return code;
    }
    return 0;  // the clipboard owns the memory now
}

WindowHandle WindowsClipboard::owner() { return from_hwnd(GetClipboardOwner()); }

ClipFormat WindowsClipboard::register_format(std::u16string_view name) {
    return RegisterClipboardFormatW(std::wstring(as_wide(name)).c_str());
}

}  // namespace vexo::platform::windows_desktop
