#pragma once
// The Windows clipboard as a model in process, over message-only windows (message_windows.hpp), for
// the tests of the Windows clipboard's own logic (platform/windows/message_clipboard.hpp) and of the
// private paste over it. Behaves as the Windows clipboard does in the ways the program relies on:
// one opener thread at a time, owners and WM_DESTROYCLIPBOARD, formats in the order they were set,
// registered formats from 0xC000, promises rendered by a blocking send to the owner's thread. The
// simulated desktop's applications read it as Windows applications do (open, read, close).
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_desktop.hpp"
#include "platform/windows/message_clipboard.hpp"
#include "support/message_windows.hpp"

namespace vexo::testsupport {

using platform::windows_desktop::ClipFormat;
using platform::windows_desktop::kClipFirstRegistered;
using platform::windows_desktop::WindowMessage;

// The text of CF_UNICODETEXT data (UTF-16LE), up to its first 0 unit.
std::string text_of_unicode_data(const std::vector<std::uint8_t>& data);

class WindowsClipboardModel final : public platform::windows_desktop::MessageClipboard, public platform::sim::AppClipboard {
public:
    WindowsClipboardModel();
    ~WindowsClipboardModel() override;

    ThreadId current_thread_id() override;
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
    std::optional<std::vector<std::uint8_t>> get_data(ClipFormat format) override;
    std::uint32_t set_data(ClipFormat format, std::optional<std::vector<std::uint8_t>> data) override;
    WindowHandle owner() override;
    ClipFormat register_format(std::u16string_view name) override;

    // --- what an application reads when it pastes: Unicode text and "HTML Format" ---
    bool hold(std::uintptr_t reader) override;
    std::optional<std::string> read_text(std::uintptr_t reader) override;
    std::optional<std::string> read_html(std::uintptr_t reader) override;
    void let_go(std::uintptr_t reader) override;

    // --- Scripting for tests ---

    struct Entry {
        ClipFormat format = 0;
        std::optional<std::vector<std::uint8_t>> data;  // none: promised, not rendered
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    // What another program sees each time the clipboard changed (at close, or when an owner died).
    struct Snapshot {
        std::vector<Entry> entries;
        WindowHandle owner = 0;
    };

    // Another program holds the clipboard open: after `after_opens` more successful opens, the next
    // `count` open attempts fail.
    void hold_open_for_attempts(int count, int after_opens = 0);
    // Another program holds the clipboard open until released.
    void set_held_open(bool held);
    // Message-only windows cannot be made.
    void fail_window_creation(bool fail);

    // The current contents, without rendering anything.
    std::vector<Entry> contents();
    std::vector<Snapshot> snapshots();
    int refused_opens();
    // Name of a registered format (empty for an unknown or predefined one).
    std::u16string format_name(ClipFormat format);
    // Sets the contents from the calling thread as an ordinary program does (open, empty, set,
    // close); false when the clipboard could not be opened.
    bool copy_as_program(const std::vector<Entry>& entries);

private:
    void before_destroy(WindowHandle window, const WindowProc& proc);
    void snapshot_locked();

    // Clipboard state, under clip_mutex_. Never held while sending a message.
    std::mutex clip_mutex_;
    std::optional<ThreadId> open_thread_;
    WindowHandle open_window_ = 0;
    WindowHandle owner_ = 0;
    std::vector<Entry> entries_;
    std::multiset<ThreadId> rendering_;
    std::map<std::u16string, ClipFormat> registered_;
    std::map<ClipFormat, std::u16string> names_;
    ClipFormat next_format_ = kClipFirstRegistered;
    int held_attempts_ = 0;
    int held_after_opens_ = 0;
    bool held_open_ = false;
    int refused_opens_ = 0;
    bool changed_ = false;
    bool fail_windows_ = false;
    std::vector<Snapshot> snapshots_;

    // Last: it ends first, before the clipboard state its windows' hook reads.
    MessageWindows host_;
};

}  // namespace vexo::testsupport
