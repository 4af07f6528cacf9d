/*
 * Runs a Win32 window with one edit control on a thread of its own and drives it from test threads
 * by sending it messages, with two diagnostic helpers beside it. The constructor starts the thread
 * and waits on a promise until the window has been created or has failed, so window_, edit_ and
 * thread_id_ are set before it returns. Each later call uses SendMessageW, which runs the work in
 * the window procedure on the window's thread and waits for the answer. The destructor's WM_CLOSE
 * destroys the window, whose quit message ends the loop, and then joins the thread.
 * save_screenshot copies the whole screen into a top-down 32-bit bitmap and writes it as a PNG
 * through libpng.
 */
#include "windows_facilities/test_window.hpp"

#include <png.h>

#include <cstdio>
#include <future>
#include <vector>

namespace vexo::testsupport {
namespace {

// These are private messages above WM_APP, a range the system leaves to applications; the window
// procedure answers them on the window's thread.
constexpr UINT kFocusEdit = WM_APP + 7;
constexpr UINT kNotifyWinEvent = WM_APP + 8;

LRESULT CALLBACK test_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    // SetFocus works only for windows of the calling thread, which is why this runs here; the
    // answer is 1 only if the window is in front and the edit has the focus.
    case kFocusEdit: {
        SetForegroundWindow(window);
        HWND edit = GetWindow(window, GW_CHILD);
        SetFocus(edit);
        return GetForegroundWindow() == window && GetFocus() == edit;
    }
    case kNotifyWinEvent:
        NotifyWinEvent(static_cast<DWORD>(wparam), window, OBJID_WINDOW, CHILDID_SELF);
        return 1;
    case WM_SIZE:
        // LOWORD of lparam is the new client width, and the edit keeps a 10-pixel margin on each
        // side, so a client 460 pixels wide gives an edit 440 pixels wide.
        if (HWND edit = GetWindow(window, GW_CHILD)) MoveWindow(edit, 10, 10, LOWORD(lparam) - 20, 30, TRUE);
        return 0;
    case WM_CLOSE:
        // DestroyWindow leads to WM_DESTROY, whose quit message makes GetMessageW return 0 and
        // ends the thread's loop.
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

// BGRA rows from the top; libpng reports its failures by a long jump back here.
bool write_png(FILE* file, int width, int height, const std::vector<std::uint8_t>& pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // setjmp returns 0 when first set and nonzero when libpng jumps back on an error; that path,
    // like a failed allocation, frees whatever exists and reports false.
    if (!info || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Makes libpng take the input bytes in blue, green, red, alpha order.
    png_set_bgr(png);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<std::uint8_t*>(pixels.data() + static_cast<std::size_t>(y) * width * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

TestWindow::TestWindow(const std::wstring& title) {
    std::promise<void> ready;
    // The thread captures ready and title by reference; this holds because the constructor does
    // not return until set_value, and the thread uses neither of them after that.
    thread_ = std::thread([&] {
        // The class is registered once per process and shared by every window; if registration
        // fails, window_ stays null.
        static const bool registered = [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = test_window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
            wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
            wc.lpszClassName = L"VexoTestWindow";
            return RegisterClassExW(&wc) != 0;
        }();
        if (registered) {
            window_ = CreateWindowExW(0, L"VexoTestWindow", title.c_str(), WS_OVERLAPPEDWINDOW, 100, 100, 480, 120,
                                      nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        }
        if (window_) {
            edit_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 440,
                                    30, window_, nullptr, GetModuleHandleW(nullptr), nullptr);
            ShowWindow(window_, SW_SHOWNORMAL);
            UpdateWindow(window_);
        }
        // Set before the promise, so the caller sees the id as soon as its wait returns.
        thread_id_ = GetCurrentThreadId();
        ready.set_value();
        // Without a window there is no loop: the thread ends, and the destructor just joins it.
        if (!window_) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    });
    ready.get_future().wait();
}

TestWindow::~TestWindow() {
    if (window_) SendMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
}

std::wstring TestWindow::text() const {
    const auto length = SendMessageW(edit_, WM_GETTEXTLENGTH, 0, 0);
    // One extra slot holds the terminating null; WM_GETTEXT returns the number of characters
    // copied without it, e.g. for "abc" the length is 3, the buffer 4 and got 3, so the text is
    // resized to 3.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const auto got = SendMessageW(edit_, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got));
    return text;
}

void TestWindow::set_text(const std::wstring& text) const {
    SendMessageW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

bool TestWindow::focus() const { return SendMessageW(window_, kFocusEdit, 0, 0) == 1; }

void TestWindow::notify_win_event(DWORD event) const { SendMessageW(window_, kNotifyWinEvent, event, 0); }

std::string describe_front() {
    HWND front = GetForegroundWindow();
    wchar_t name[256] = {};
    GetClassNameW(front, name, 256);
    DWORD process = 0;
    GetWindowThreadProcessId(front, &process);
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process)) {
        QueryFullProcessImageNameW(handle, 0, image, &size);
        CloseHandle(handle);
    }
    char text[1024];
    // %ls prints the wide class and image names; both buffers start zeroed, so a failed lookup
    // prints empty text.
    std::snprintf(text, sizeof text, "in front: %p of class %ls in %ls", static_cast<void*>(front), name, image);
    return text;
}

bool save_screenshot(const std::string& name) {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    // The bitmap is deselected before GetDIBits, which reads from a bitmap that is not selected
    // into a device context.
    SelectObject(memory, old);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height asks for rows from the top, the order write_png writes them in.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    const int rows = GetDIBits(memory, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (rows != height) return false;

    // The build folder is a path of this machine's file system, which Wine shows as drive Z:.
    std::string folder = std::string("Z:") + VEXO_BINARY_DIR + "/screenshots";
    // When the folder already exists this call fails, and the failure is ignored; fopen below
    // decides whether the file can be written.
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string path = folder + "/desktop-" + name + ".png";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    // The fourth byte of each pixel in the screen copy carries no meaningful alpha, so each one is
    // set to 255.
    for (auto* p = pixels.data() + 3; p < pixels.data() + pixels.size(); p += 4) *p = 0xFF;  // opaque
    const bool written = write_png(file, width, height, pixels);
    // The result is true only if both the write and the close succeeded.
    return std::fclose(file) == 0 && written;
}

}  // namespace vexo::testsupport
