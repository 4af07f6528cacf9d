#pragma once
// The Windows clipboard and the message-only windows that own it, call for call: OpenClipboard,
// EmptyClipboard, EnumClipboardFormats, GetClipboardData (which has the owner render a promised
// format), SetClipboardData with global memory or none (a promise), RegisterClipboardFormatW, and
// windows made under HWND_MESSAGE with their threads' GetMessageW/DispatchMessageW loops.
//
// A window's handler sees the messages this interface names (WM_DESTROY, WM_RENDERFORMAT,
// WM_RENDERALLFORMATS, WM_DESTROYCLIPBOARD) and the program's own (WM_USER and above); every other
// message gets the system's default handling, which creation itself needs.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/windows/message_clipboard.hpp"

namespace vexo::platform::windows_desktop {

class WindowsClipboard final : public MessageClipboard {
public:
    WindowsClipboard() = default;
    // The owner window goes while the handlers it runs are still here.
    ~WindowsClipboard() override { end_owner_window(); }

    ThreadId current_thread_id() override;
    // The class is registered with the system once per process; each WindowsClipboard keeps its own
    // handler per class name, for the windows it makes.
    bool register_window_class(std::u16string_view class_name, WindowProc proc) override;
    WindowHandle create_message_window(std::u16string_view class_name, std::u16string_view title) override;
    bool destroy_window(WindowHandle window) override;
    int get_message(WindowMessage& out) override;
    std::intptr_t dispatch_message(const WindowMessage& message) override;
    std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) override;
    bool post_thread_message(ThreadId thread, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override;

    bool open(WindowHandle owner) override;
    bool close() override;
    bool empty() override;
    ClipFormat enum_formats(ClipFormat after) override;
    // Formats whose handle is a GDI object (bitmaps, palettes, metafiles) have no bytes: none.
    std::optional<std::vector<std::uint8_t>> get_data(ClipFormat format) override;
    std::uint32_t set_data(ClipFormat format, std::optional<std::vector<std::uint8_t>> data) override;
    WindowHandle owner() override;
    ClipFormat register_format(std::u16string_view name) override;

private:
    std::mutex classes_lock_;
    std::map<std::u16string, std::unique_ptr<WindowProc>> classes_;
};

// Whether the format's clipboard handle is a GDI object rather than global memory.
bool clipboard_format_is_gdi(ClipFormat format);

}  // namespace vexo::platform::windows_desktop
