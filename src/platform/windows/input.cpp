#include "platform/windows/input.hpp"

#include <windows.h>

#include <vector>

#include "platform/windows/system_win32.hpp"

namespace vexo::platform::windows_desktop {
namespace {

constexpr wchar_t kRawKeysClass[] = L"VexoRawKeys";

LRESULT CALLBACK raw_keys_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams));
    } else if (message == WM_INPUT) {
        const auto* on_record = reinterpret_cast<const RawKeyHandler*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        RAWINPUT input{};
        UINT size = sizeof input;
        if (on_record &&
            GetRawInputData(reinterpret_cast<HRAWINPUT>(lparam), RID_INPUT, &input, &size, sizeof(RAWINPUTHEADER)) !=
                static_cast<UINT>(-1) &&
            input.header.dwType == RIM_TYPEKEYBOARD) {
            RawKeyRecord record;
            record.vk = input.data.keyboard.VKey;
            record.make_code = input.data.keyboard.MakeCode;
            record.flags = static_cast<std::uint16_t>(((input.data.keyboard.Flags & RI_KEY_BREAK) ? kRawKeyBreak : 0) |
                                                      ((input.data.keyboard.Flags & RI_KEY_E0) ? kRawKeyE0 : 0));
            // Keys that SendInput (or any other injection) made come without a device.
            record.injected = input.header.hDevice == nullptr;
            (*on_record)(record);
        }
        // The system frees the input's buffer only through the default handling.
        return DefWindowProcW(window, message, wparam, lparam);
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool register_raw_keys_class() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = raw_keys_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kRawKeysClass;
        return RegisterClassExW(&wc) != 0;
    }();
    return registered;
}

}  // namespace

void WindowsInput::run_raw_keyboard(const RawKeyHandler& on_record, const std::function<void(bool)>& registered) {
    {
        std::lock_guard lock(lock_);
        loop_thread_ = GetCurrentThreadId();
    }
    HWND window = nullptr;
    if (register_raw_keys_class())
        window = CreateWindowExW(0, kRawKeysClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                 const_cast<RawKeyHandler*>(&on_record));
    RAWINPUTDEVICE keyboards{};
    keyboards.usUsagePage = 0x01;  // generic desktop
    keyboards.usUsage = 0x06;      // keyboard
    keyboards.dwFlags = RIDEV_INPUTSINK;
    keyboards.hwndTarget = window;
    const bool ok = window && RegisterRawInputDevices(&keyboards, 1, sizeof keyboards);
    registered(ok);
    if (ok) {
        // Made sure the queue exists before a stop can be posted to it, then looked at the stop.
        MSG msg{};
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        bool stop;
        {
            std::lock_guard lock(lock_);
            stop = stop_asked_;
        }
        while (!stop && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        keyboards.dwFlags = RIDEV_REMOVE;
        keyboards.hwndTarget = nullptr;
        RegisterRawInputDevices(&keyboards, 1, sizeof keyboards);
    }
    if (window) DestroyWindow(window);
    std::lock_guard lock(lock_);
    loop_thread_ = 0;
    stop_asked_ = false;
}

void WindowsInput::stop_raw_keyboard() {
    std::lock_guard lock(lock_);
    stop_asked_ = true;
    if (loop_thread_) PostThreadMessageW(loop_thread_, WM_QUIT, 0, 0);
}

bool WindowsInput::key_down(std::uint16_t vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

unsigned WindowsInput::send_input(std::span<const KeyInput> events) {
    if (events.empty()) return 0;
    std::vector<INPUT> inputs(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const KeyInput& e = events[i];
        INPUT& in = inputs[i];
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = e.vk;
        in.ki.wScan = e.scan;
        in.ki.dwFlags = ((e.flags & kKeyEventExtended) ? KEYEVENTF_EXTENDEDKEY : 0) |
                        ((e.flags & kKeyEventKeyUp) ? KEYEVENTF_KEYUP : 0) |
                        ((e.flags & kKeyEventUnicode) ? KEYEVENTF_UNICODE : 0);
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

bool WindowsInput::register_hot_key(int id, std::uint32_t modifiers, std::uint16_t vk) {
    return RegisterHotKey(nullptr, id, modifiers, vk);
}

bool WindowsInput::unregister_hot_key(int id) { return UnregisterHotKey(nullptr, id); }

}  // namespace vexo::platform::windows_desktop
