/*
 * Converts text between UTF-8 and the system's UTF-16, and turns Win32 error codes into readable
 * messages.
 */
#include "platform/windows/system_win32.hpp"

#include "base/utf16.hpp"

namespace vexo::platform::windows_desktop {

// Converts through char16_t and reinterprets the units as wchar_t, which holds only because
// wchar_t is 16 bits on Windows.
std::wstring wide(std::string_view utf8) {
    const std::u16string units = utf8_to_utf16(utf8);
    return std::wstring(as_wide(units));
}

std::string narrow(std::wstring_view utf16) { return utf16_to_utf8(as_u16(utf16)); }

std::string error_text(std::string_view what, DWORD code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer in
    // buffer, hence the address cast and the LocalFree below; language 0 lets the system choose.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        text = narrow(std::wstring_view(buffer, length));
        // The system's texts end with a full stop and a line break.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buffer) LocalFree(buffer);
    // A code the system has no text for still yields "what: error (os error N)".
    if (text.empty()) text = "error";
    return std::string(what) + ": " + text + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text(std::string_view what) { return error_text(what, GetLastError()); }

}  // namespace vexo::platform::windows_desktop
