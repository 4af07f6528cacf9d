#pragma once
// The clipboard in the Windows model, and the program's clipboard (platform/clipboard.hpp) over it.
//
// Windows semantics throughout: the clipboard is opened by one thread at a time (optionally for a
// window), emptying it makes the opener's window the owner and sends the previous owner
// WM_DESTROYCLIPBOARD; a format set without data is a promise, rendered when someone reads it by
// sending WM_RENDERFORMAT to the owner's thread and waiting. A window belongs to the thread that
// made it; a message sent to it from another thread waits until that thread's loop answers (and
// the waiting thread answers messages sent to its own windows meanwhile).
//
// The program's clipboard runs on it: the words are only promised by a message-only owner window
// (thread "vexo-clipboard"), which renders them when an application reads them and so tells the
// watcher of the offer; whatever the program puts on the clipboard carries the three marks that
// keep it out of clipboard history, the cloud clipboard and clipboard monitors.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/desktop.hpp"

namespace vexo::platform::windows_desktop {

using ClipFormat = std::uint32_t;

inline constexpr ClipFormat kClipBitmap = 2;
inline constexpr ClipFormat kClipUnicodeText = 13;
inline constexpr ClipFormat kClipFirstRegistered = 0xC000;

inline constexpr std::uint32_t kMsgDestroy = 0x0002;
inline constexpr std::uint32_t kMsgQuit = 0x0012;
inline constexpr std::uint32_t kMsgRenderFormat = 0x0305;
inline constexpr std::uint32_t kMsgRenderAllFormats = 0x0306;
inline constexpr std::uint32_t kMsgDestroyClipboard = 0x0307;
inline constexpr std::uint32_t kMsgApp = 0x8000;

// GetLastError after a clipboard call made without the clipboard open.
inline constexpr std::uint32_t kErrorClipboardNotOpen = 1418;

struct WindowMessage {
    WindowHandle window = 0;
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
};

using WindowProc = std::function<std::intptr_t(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t)>;

// The "HTML Format" data around a fragment, ending with one 0 byte.
std::vector<std::uint8_t> build_html_format(std::string_view fragment);

// A subclass implements the calls of the Windows model (WindowsClipboard on the system; the tests'
// model of them elsewhere); the program's calls are made of them here, and carry no system call of
// their own, so they build and are tested on any machine. A subclass's destructor ends the owner
// window first (end_owner_window), while its own calls still work.
class MessageClipboard : public Clipboard {
public:
    MessageClipboard() = default;
    MessageClipboard(const MessageClipboard&) = delete;
    MessageClipboard& operator=(const MessageClipboard&) = delete;

    // --- the program's clipboard ---
    ClipContent save() override;
    bool offer(const ClipWords& words, OfferWatcher& watcher) override;
    Result<Placed> place(const ClipWords& words, OfferWatcher* watcher) override;
    GiveBack give_back(const std::function<std::optional<ClipContent>()>& content) override;
    void end_offers(OfferWatcher& watcher) override;

    // The owner window, started the first time (again after it was ended); 0 when it cannot be made.
    WindowHandle start_owner_window();
    // The owner window if it runs, else 0.
    WindowHandle owner_window();
    // Ends the owner window and its thread; a later offer starts them again.
    void end_owner_window();

    // Message-only windows and their threads.
    virtual ThreadId current_thread_id() = 0;
    virtual bool register_window_class(std::u16string_view class_name, WindowProc proc) = 0;
    // A message-only window of the calling thread; 0 when it cannot be made.
    virtual WindowHandle create_message_window(std::u16string_view class_name, std::u16string_view title) = 0;
    virtual bool destroy_window(WindowHandle window) = 0;
    // Waits for the calling thread's next posted message, answering sent ones meanwhile: 1 with a
    // message, 0 for WM_QUIT, -1 on error.
    virtual int get_message(WindowMessage& out) = 0;
    virtual std::intptr_t dispatch_message(const WindowMessage& message) = 0;
    virtual std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam) = 0;
    virtual bool post_thread_message(ThreadId thread, std::uint32_t message, std::uintptr_t wparam,
                                     std::intptr_t lparam) = 0;

    // The clipboard. Every call but register_format and owner needs the clipboard open on the
    // calling thread (set_data also works inside the owner's WM_RENDERFORMAT/WM_RENDERALLFORMATS).
    virtual bool open(WindowHandle owner) = 0;
    // False when the clipboard was not open on this thread, or when what was written reached no
    // one: another program copied while it was open or as it was taken (a clipboard that keeps no
    // one out while it is open).
    virtual bool close() = 0;
    virtual bool empty() = 0;
    // The format after `after` (0 starts), in the order they were set; 0 at the end.
    virtual ClipFormat enum_formats(ClipFormat after) = 0;
    // A copy of the data of the format; none when absent or not rendered.
    virtual std::optional<std::vector<std::uint8_t>> get_data(ClipFormat format) = 0;
    // Sets the data, or promises the format when `data` is none. Answers the error code (0 = done).
    virtual std::uint32_t set_data(ClipFormat format, std::optional<std::vector<std::uint8_t>> data) = 0;
    virtual WindowHandle owner() = 0;
    // The same name gives the same number, from 0xC000; 0 on failure.
    virtual ClipFormat register_format(std::u16string_view name) = 0;

private:
    void run_owner(std::promise<std::pair<WindowHandle, ThreadId>>& started);
    std::intptr_t owner_proc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam);
    void render(ClipFormat format);
    OfferWatcher* current_watcher();
    ClipFormat html_format_id();
    void keep_clipboard_private();
    bool set_clipboard_bytes(ClipFormat format, std::vector<std::uint8_t> bytes);
    bool open_retrying();

    // The offer the owner window promises, and who hears of its reads.
    std::mutex offer_mutex_;
    OfferWatcher* watcher_ = nullptr;
    std::vector<std::uint8_t> text_;                 // UTF-16LE with its 0 unit
    std::optional<std::vector<std::uint8_t>> html_;  // the whole HTML Format data
    // A render hands the words over, or a give-back takes the clipboard, never both at once.
    std::mutex hand_over_mutex_;
    std::atomic<bool> own_empty_{false};

    std::mutex owner_mutex_;
    bool class_registered_ = false;
    WindowHandle owner_window_ = 0;
    ThreadId owner_thread_id_ = 0;
    std::thread owner_thread_;
};

}  // namespace vexo::platform::windows_desktop
