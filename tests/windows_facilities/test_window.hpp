#pragma once
// A small Win32 application for the facilities' tests: a top-level window with one edit control,
// on a thread of its own with its message loop, brought to the front with the edit focused. And a
// screenshot of the whole screen, saved as the build folder's screenshots/desktop-NAME.png.
#include <windows.h>

#include <string>
#include <thread>

namespace vexo::testsupport {

class TestWindow {
public:
    explicit TestWindow(const std::wstring& title);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND window() const { return window_; }
    HWND edit() const { return edit_; }
    DWORD thread_id() const { return thread_id_; }
    // The edit control's text, asked of its thread.
    std::wstring text() const;
    void set_text(const std::wstring& text) const;
    // Brings the window to the front with the edit control focused; false when the system refused.
    bool focus() const;
    // Has the window's own thread (which runs a message loop) report the WinEvent for its window.
    void notify_win_event(DWORD event) const;

private:
    std::thread thread_;
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
    DWORD thread_id_ = 0;
};

// The window in front, its class and its process's image, for failure messages.
std::string describe_front();

// False when the screen could not be read or the file not written.
bool save_screenshot(const std::string& name);

}  // namespace vexo::testsupport
