#pragma once
// What every Win32 facility of the program shares: texts between UTF-8 and the system's UTF-16,
// the system's own words for an error code, and handles closed on every path.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.hpp"

namespace vexo::platform::windows_desktop {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
inline std::wstring_view as_wide(std::u16string_view text) {
    return {reinterpret_cast<const wchar_t*>(text.data()), text.size()};
}
inline std::u16string_view as_u16(std::wstring_view text) {
    return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

// "what: the system's text (os error N)".
std::string error_text(std::string_view what, DWORD code);
// error_text with GetLastError().
std::string last_error_text(std::string_view what);

inline HWND to_hwnd(WindowHandle window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
inline WindowHandle from_hwnd(HWND window) {
    return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window));
}

// A kernel handle closed when it goes out of scope (null and INVALID_HANDLE_VALUE are "none").
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset(HANDLE handle = nullptr) {
        if (*this) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace vexo::platform::windows_desktop
