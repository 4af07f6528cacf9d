#pragma once
// The clipboard of an X11 desktop (the CLIPBOARD selection, through GTK's clipboard on the thread
// that runs GTK's main loop) in the Windows terms of MessageClipboard.
//
// X keeps no clipboard of its own: whoever owns the selection answers every request for it. So
// what the program puts on the clipboard (the words, and the person's clipboard given back) is
// served by this process until another program takes the selection; a promised format is rendered
// by its owner window when a program asks for it, exactly as a delayed rendering is. Reading
// another program's clipboard asks that program for each target; one that does not answer within
// the patience below is given up and said so in the log, and what it did answer is kept.
//
// Formats and targets: every target of another program's clipboard is a format of its own named
// as the target, and comes back under that name byte for byte, whatever the name (a target called
// "HTML Format" or after a privacy mark included). The program's own text (CF_UNICODETEXT, UTF-16)
// is served as UTF-8 text, its "HTML Format" as text/html (its fragment), and its three privacy
// marks, on its own words only, as the one hint clipboard managers honour on X11,
// x-kde-passwordManagerHint = "secret". Another program's list of targets is read as outside
// input (platform/selection_targets.hpp): an owner that lists atoms that do not exist is not saved.
//
// The message-only windows that own the clipboard are the program's own in-process windows
// (platform/message_windows.hpp: threads and queues, nothing of a desktop).
#include <chrono>
#include <memory>

#include "platform/message_clipboard.hpp"
#include "platform/message_windows.hpp"

namespace vexo::platform::linux_desktop {

// How long another program's clipboard is waited for, per request.
inline constexpr std::chrono::milliseconds kOwnerPatience{1000};

class SelectionClipboard : public MessageClipboard {
public:
    SelectionClipboard();
    ~SelectionClipboard() override;

    ThreadId current_thread_id() override { return host_.current_thread_id(); }
    bool register_window_class(std::u16string_view class_name, WindowProc proc) override {
        return host_.register_window_class(class_name, std::move(proc));
    }
    WindowHandle create_message_window(std::u16string_view class_name, std::u16string_view title) override {
        return host_.create_message_window(class_name, title);
    }
    bool destroy_window(WindowHandle window) override;
    int get_message(WindowMessage& out) override { return host_.get_message(out); }
    std::intptr_t dispatch_message(const WindowMessage& message) override { return host_.dispatch_message(message); }
    std::intptr_t send_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                               std::intptr_t lparam) override {
        return host_.send_message(window, message, wparam, lparam);
    }
    bool post_thread_message(ThreadId thread, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam) override {
        return host_.post_thread_message(thread, message, wparam, lparam);
    }

    bool open(WindowHandle owner) override;
    bool close() override;
    bool empty() override;
    ClipFormat enum_formats(ClipFormat after) override;
    std::optional<std::vector<std::uint8_t>> get_data(ClipFormat format) override;
    std::uint32_t set_data(ClipFormat format, std::optional<std::vector<std::uint8_t>> data) override;
    WindowHandle owner() override;
    ClipFormat register_format(std::u16string_view name) override;
    // The name a format stands for: the program's own registered name or another program's target.
    std::string format_name(ClipFormat format);

    struct State;

private:
    // Reads another program's targets into the open clipboard's view (once per opening).
    void load_foreign();
    std::optional<std::vector<std::uint8_t>> foreign_bytes(ClipFormat format);
    std::optional<std::vector<std::uint8_t>> render(WindowHandle owner, ClipFormat format);

    MessageWindows host_;
    std::shared_ptr<State> state_;
};

}  // namespace vexo::platform::linux_desktop
