#include "dictation/private_clip.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "base/utf16.hpp"
#include "platform/platform.hpp"

namespace vexo {
namespace {

using platform::ClipFormat;
using platform::WindowHandle;

constexpr std::u16string_view kOwnerClass = u"VexoClipboardOwner";
constexpr int kOwnerClassTries = 64;
constexpr std::u16string_view kHtmlFormatName = u"HTML Format";
constexpr std::u16string_view kExcludeFromMonitors = u"ExcludeClipboardContentFromMonitorProcessing";
constexpr std::u16string_view kHistoryMark = u"CanIncludeInClipboardHistory";
constexpr std::u16string_view kCloudMark = u"CanUploadToCloudClipboard";

const std::vector<std::uint8_t> kDwordZero{0, 0, 0, 0};

std::vector<std::uint8_t> utf16_bytes(std::string_view text) {
    std::u16string units = utf8_to_utf16(text);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(units.size() * 2 + 2);
    for (char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How long a give-back waits for a clipboard another program holds open (the pasting application
// still reading, most often) before the person's clipboard is given up.
constexpr std::chrono::seconds kBusyPatience{2};
std::string stayed_busy_text() {
    return "the clipboard stayed busy for " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kBusyPatience).count()) +
           " ms; the person's clipboard could not be given back";
}

constexpr const char* kCopiedMeanwhile = "the person copied something meanwhile; their clipboard is left as it is";

}  // namespace

bool clipboard_format_skipped(std::uint32_t format) {
    switch (format) {
    case 2:     // CF_BITMAP
    case 3:     // CF_METAFILEPICT
    case 9:     // CF_PALETTE
    case 14:    // CF_ENHMETAFILE
    case 0x80:  // CF_OWNERDISPLAY
    case 0x82:  // CF_DSPBITMAP
    case 0x83:  // CF_DSPMETAFILEPICT
    case 0x8E:  // CF_DSPENHMETAFILE
        return true;
    default:
        return format >= 0x200 && format <= 0x3FF;
    }
}

std::vector<std::uint8_t> build_html_format(std::string_view fragment) {
    constexpr std::size_t kStartHtml = 105, kStartFragment = 143;
    char header[144];
    std::snprintf(header, sizeof header,
                  "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu\r\n"
                  "<html>\r\n<body>\r\n<!--StartFragment-->\r\n",
                  kStartHtml, fragment.size() + 181, kStartFragment, fragment.size() + kStartFragment);
    std::string data = header;
    data += fragment;
    data += "\r\n<!--EndFragment-->\r\n</body>\r\n</html>";
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    bytes.push_back(0);
    return bytes;
}

PrivateClipboard::PrivateClipboard(Made, platform::Clipboard& clipboard) : clipboard_(clipboard) {}

PrivateClipboard::~PrivateClipboard() { end_owner(); }

void PrivateClipboard::end_owner() {
    std::lock_guard lock(owner_mutex_);
    owner_started_ = true;  // never started again
    owner_window_ = 0;
    if (owner_thread_.joinable()) {
        clipboard_.post_thread_message(owner_thread_id_, platform::kMsgQuit, 0, 0);
        owner_thread_.join();
    }
}

// --- the owner window ---------------------------------------------------------------------

WindowHandle PrivateClipboard::start_clipboard_owner() {
    // Held across the start, so a caller that arrives meanwhile waits for the result.
    std::lock_guard lock(owner_mutex_);
    if (owner_started_) return owner_window_;
    owner_started_ = true;
    std::promise<std::pair<WindowHandle, platform::ThreadId>> started;
    auto answer = started.get_future();
    try {
        owner_thread_ = std::thread([this, &started] { run_clipboard_owner(started); });
    } catch (const std::system_error&) {
        return 0;
    }
    auto [window, thread] = answer.get();
    owner_window_ = window;
    owner_thread_id_ = thread;
    return owner_window_;
}

WindowHandle PrivateClipboard::clipboard_owner_window() {
    std::lock_guard lock(owner_mutex_);
    return owner_window_;
}

void PrivateClipboard::run_clipboard_owner(std::promise<std::pair<WindowHandle, platform::ThreadId>>& started) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "vexo-clipboard");
#endif
    const auto proc = [this](WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
        return clipboard_owner_proc(window, message, wparam, lparam);
    };
    // A class name belongs to the clipboard it was registered with, for good: another private
    // clipboard over the same one (made after an earlier one ended) takes a name of its own, or its
    // window would run the earlier object's procedure.
    std::u16string class_name(kOwnerClass);
    for (int n = 2; !clipboard_.register_window_class(class_name, proc) && n <= kOwnerClassTries; ++n)
        class_name = std::u16string(kOwnerClass) + u"-" + utf8_to_utf16(std::to_string(n));
    WindowHandle window = clipboard_.create_message_window(class_name, kOwnerClass);
    started.set_value({window, clipboard_.current_thread_id()});
    // Ends on WM_QUIT only; a destroyed window leaves the thread idle, as on Windows.
    platform::WindowMessage message;
    while (clipboard_.get_message(message) > 0) clipboard_.dispatch_message(message);
    // The object ends after this thread: its window goes first, so nothing reaches its procedure.
    if (window != 0) clipboard_.destroy_window(window);
}

std::intptr_t PrivateClipboard::clipboard_owner_proc(WindowHandle window, std::uint32_t message,
                                                     std::uintptr_t wparam, std::intptr_t lparam) {
    switch (message) {
    case kTakeClipboardMessage: {
        bool opened = false;
        for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
            opened = clipboard_.open(window);
            if (!opened) sleep_ms(10);
        }
        if (!opened) return 0;
        own_empty_ = true;
        clipboard_.empty();
        own_empty_ = false;
        bool has_html;
        {
            std::lock_guard lock(promise_mutex_);
            has_html = promise_ && promise_->html;
        }
        std::uint32_t error = clipboard_.set_data(platform::kClipUnicodeText, std::nullopt);
        if (has_html) clipboard_.set_data(html_format_id(), std::nullopt);
        keep_clipboard_private();
        clipboard_.close();
        return error == 0 ? 1 : 0;
    }
    case platform::kMsgRenderFormat:
        render_clipboard_format(static_cast<ClipFormat>(wparam), static_cast<std::uintptr_t>(lparam));
        return 0;
    case platform::kMsgClipboardAsked:
        note_request(wparam);
        return 0;
    case platform::kMsgRenderAllFormats:
        if (!clipboard_.open(window)) return 0;
        if (clipboard_.owner() == window) {
            render_clipboard_format(platform::kClipUnicodeText, 0);
            render_clipboard_format(html_format_id(), 0);
        }
        clipboard_.close();
        return 0;
    case platform::kMsgDestroyClipboard: {
        if (own_empty_) return 0;
        // Someone else emptied the clipboard to put something new on it.
        std::lock_guard lock(promise_mutex_);
        if (promise_) promise_->taken_over = true;
        read_cv_.notify_all();
        return 0;
    }
    default:
        return 0;
    }
}

void PrivateClipboard::render_clipboard_format(ClipFormat format, std::uintptr_t asker) {
    ClipFormat html_id = html_format_id();
    std::lock_guard lock(promise_mutex_);
    if (!promise_) return;
    if (format == platform::kClipUnicodeText) {
        set_clipboard_bytes(format, promise_->text);
    } else if (format == html_id && promise_->html) {
        set_clipboard_bytes(format, *promise_->html);
    } else {
        return;
    }
    // Only reads after the paste key count: our own save of a promised clipboard is not one.
    if (promise_->paste_key_sent) {
        if (!promise_->read_at) promise_->reader = asker;
        promise_->read_at = Clock::now();
        read_cv_.notify_all();
    }
}

void PrivateClipboard::note_request(std::uintptr_t asker) {
    std::lock_guard lock(promise_mutex_);
    if (promise_ && promise_->read_at && asker != 0 && asker == promise_->reader) promise_->reader_asked_at = Clock::now();
}

ClipFormat PrivateClipboard::html_format_id() { return clipboard_.register_format(kHtmlFormatName); }

void PrivateClipboard::keep_clipboard_private() {
    for (auto name : {kExcludeFromMonitors, kHistoryMark, kCloudMark}) {
        if (ClipFormat id = clipboard_.register_format(name)) set_clipboard_bytes(id, kDwordZero);
    }
}

bool PrivateClipboard::set_clipboard_bytes(ClipFormat format, std::vector<std::uint8_t> bytes) {
    // A global memory block has at least one byte.
    if (bytes.empty()) bytes.push_back(0);
    return clipboard_.set_data(format, std::move(bytes)) == 0;
}

bool PrivateClipboard::open_clipboard_retrying() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (clipboard_.open(0)) return true;
        sleep_ms(10);
    }
    return false;
}

// --- a paste ------------------------------------------------------------------------------

SavedClipboard PrivateClipboard::save_clipboard() {
    SavedClipboard saved;
    if (!open_clipboard_retrying()) return saved;
    for (ClipFormat format = clipboard_.enum_formats(0); format != 0; format = clipboard_.enum_formats(format)) {
        if (clipboard_format_skipped(format)) continue;
        if (auto data = clipboard_.get_data(format)) saved.push_back(SavedFormat{format, std::move(*data)});
    }
    clipboard_.close();
    return saved;
}

std::expected<void, SavedClipboard> PrivateClipboard::promise_words(std::string_view words,
                                                                    std::optional<std::string_view> fragment,
                                                                    SavedClipboard saved) {
    WindowHandle owner = start_clipboard_owner();
    if (owner == 0) return std::unexpected(std::move(saved));
    std::optional<std::vector<std::uint8_t>> html;
    if (fragment) html = build_html_format(*fragment);
    {
        std::lock_guard lock(promise_mutex_);
        // A paste that follows one not yet given back saved our own words; the person's clipboard
        // is the one the earlier promise carries, so it travels on into the new promise.
        if (promise_ && !promise_->taken_over && promise_->saved) saved = std::move(*promise_->saved);
        promise_ = ClipboardPromise{utf16_bytes(words), std::move(html), std::move(saved), Clock::now(),
                                    std::nullopt, false, false, false, false, ++next_serial_, 0, std::nullopt};
        read_cv_.notify_all();
    }
    // The lock is free while the owner takes the clipboard: it locks the slot itself.
    if (clipboard_.send_message(owner, kTakeClipboardMessage, 0, 0) == 1) return {};
    std::lock_guard lock(promise_mutex_);
    SavedClipboard back;
    if (promise_) {
        if (promise_->saved) back = std::move(*promise_->saved);
        promise_.reset();
    }
    return std::unexpected(std::move(back));
}

Result<void> PrivateClipboard::set_words(std::string_view words, std::optional<std::string_view> fragment) {
    if (!open_clipboard_retrying()) return fail("the clipboard could not be opened");
    Result<void> result;
    if (!clipboard_.empty()) {
        result = fail("the clipboard could not be emptied");
    } else if (!set_clipboard_bytes(platform::kClipUnicodeText, utf16_bytes(words))) {
        result = fail("the text could not be put on the clipboard");
    } else if (fragment && !set_clipboard_bytes(html_format_id(), build_html_format(*fragment))) {
        result = fail("the HTML could not be put on the clipboard");
    } else {
        for (auto name : {kExcludeFromMonitors, kCloudMark, kHistoryMark}) {
            ClipFormat id = clipboard_.register_format(name);
            if (id == 0 || !set_clipboard_bytes(id, kDwordZero)) {
                result = fail("the clipboard could not be marked private");
                break;
            }
        }
    }
    // Another program's copy made while it was open stays: the words are not on the clipboard.
    if (!clipboard_.close() && result) result = fail("another program copied something meanwhile");
    return result;
}

Result<void> PrivateClipboard::place_words_outright(std::string_view words, std::optional<std::string_view> fragment) {
    return set_words(words, fragment);
}

Result<void> PrivateClipboard::copy_words(std::string_view text) { return set_words(text, std::nullopt); }

void PrivateClipboard::mark_paste_key(UnreadPaste unread) {
    std::lock_guard lock(promise_mutex_);
    if (promise_) {
        promise_->paste_key_at = Clock::now();
        promise_->paste_key_sent = true;
        promise_->awaited = unread == UnreadPaste::CallerDecides;
        read_cv_.notify_all();
    }
}

PrivateClipboard::PasteRead PrivateClipboard::wait_paste_read(std::chrono::milliseconds limit, WhenUnread unread) {
    std::unique_lock lock(promise_mutex_);
    // The give-back thread may have settled the paste before its caller came to wait: a paste
    // copied over before anything read it is still not a read.
    if (!promise_) return taken_over_serial_ != 0 && taken_over_serial_ == next_serial_ ? PasteRead::TakenOver : PasteRead::Read;
    if (!promise_->paste_key_sent) return PasteRead::Read;
    const std::uint64_t serial = promise_->serial;
    const auto until = promise_->paste_key_at + limit;
    const auto settled = [&] { return !promise_ || promise_->serial != serial || promise_->read_at || promise_->taken_over; };
    read_cv_.wait_until(lock, until, settled);
    if (taken_over_serial_ == serial) return PasteRead::TakenOver;
    if (!promise_ || promise_->serial != serial || promise_->read_at) return PasteRead::Read;
    if (promise_->taken_over) return PasteRead::TakenOver;
    // Unread: the restore thread gives the clipboard back now, or leaves it to the caller.
    if (unread == WhenUnread::GiveBack) {
        promise_->awaited = false;
    } else {
        promise_->unread = true;
    }
    read_cv_.notify_all();
    return PasteRead::NotRead;
}

bool PrivateClipboard::holds_promise() {
    std::lock_guard lock(promise_mutex_);
    return promise_.has_value();
}

// --- giving the clipboard back ------------------------------------------------------------

bool PrivateClipboard::start_restore(std::optional<SavedClipboard> saved) {
    {
        std::lock_guard lock(restores_->mutex);
        ++restores_->running;
    }
    try {
        std::thread([self = shared_from_this(), restores = restores_, saved = std::move(saved)]() mutable {
            self->restore_clipboard(std::move(saved));
            // The share goes first: when it is the last, the object ends here, and a waiter that
            // then ends the platform's clipboard must find it gone.
            self.reset();
            std::lock_guard lock(restores->mutex);
            --restores->running;
            restores->done.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard lock(restores_->mutex);
        --restores_->running;
        return false;
    }
}

void PrivateClipboard::wait_restores() {
    std::unique_lock lock(restores_->mutex);
    restores_->done.wait(lock, [&] { return restores_->running == 0; });
}

void PrivateClipboard::restore_clipboard(std::optional<SavedClipboard> saved) {
    if (saved) {
        sleep_ms(300);
        if (!put_back_clipboard(*saved)) log_line("dictation", "clipboard: " + stayed_busy_text());
        return;
    }
    std::string message;
    // Since when the give-back has been due (the clipboard may be busy then).
    bool due = false;
    Clock::time_point due_since;
    for (;;) {
        {
            std::unique_lock lock(promise_mutex_);
            if (!promise_) {
                message = "nothing was promised";
                break;
            }
            if (promise_->unread) {
                promise_.reset();
                message = "not read within " + std::to_string(kPasteReadLimit.count()) +
                          " ms of the paste key; the words are left on the clipboard";
                break;
            }
            if (promise_->taken_over) {
                // Its waiter may not have looked yet: it still learns that the paste was copied over
                // before anything read it.
                if (!promise_->read_at) taken_over_serial_ = promise_->serial;
                promise_.reset();
                message = kCopiedMeanwhile;
                break;
            }
            if (!give_back_due(*promise_)) {
                due = false;
                // Woken by a read, the promise taken over or settled by its waiter, or a newer paste.
                read_cv_.wait_until(lock, next_give_back_check(*promise_));
                continue;
            }
        }
        // The application may still be reading with the clipboard open; the promise stays in
        // place for its next format until the clipboard is ours, and only then is taken out.
        const auto now = Clock::now();
        if (!due) {
            due = true;
            due_since = now;
        }
        if (!clipboard_.open(0)) {
            if (now - due_since < kBusyPatience) {
                sleep_ms(10);
                continue;
            }
            std::lock_guard lock(promise_mutex_);
            promise_.reset();
            message = stayed_busy_text();
            break;
        }
        std::optional<ClipboardPromise> taken;
        {
            // Looked at again: a newer paste, or a copy the owner heard of as the clipboard opened,
            // may have replaced the promise meanwhile.
            std::lock_guard lock(promise_mutex_);
            if (promise_ && !promise_->taken_over && give_back_due(*promise_)) taken = std::exchange(promise_, std::nullopt);
        }
        if (!taken) {
            clipboard_.close();
            continue;
        }
        // Written with the slot unlocked: emptying the clipboard sends our owner
        // WM_DESTROYCLIPBOARD, and its thread takes the slot's lock to answer it.
        bool given_back = true;
        if (taken->saved) {
            given_back = write_back_clipboard(*taken->saved);
        } else {
            clipboard_.close();
        }
        if (!given_back) {
            message = kCopiedMeanwhile;
        } else if (taken->read_at) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*taken->read_at - taken->paste_key_at);
            message = "read by the app " + std::to_string(ms.count()) + " ms after the paste key; clipboard given back";
        } else {
            message = "not read within " + std::to_string(kPasteReadLimit.count()) +
                      " ms of the paste key; clipboard given back";
        }
        break;
    }
    log_line("dictation", "clipboard: " + message);
}

PrivateClipboard::Clock::time_point PrivateClipboard::unread_give_back_at(const ClipboardPromise& promise) {
    // A delivery waiting for the read decides about an unread paste itself; the longer limit only
    // covers a waiter that never came back.
    return promise.paste_key_at + (promise.awaited ? 5 * kPasteReadLimit : kPasteReadLimit);
}

std::optional<PrivateClipboard::Clock::time_point> PrivateClipboard::settled_at(const ClipboardPromise& promise) {
    if (!promise.read_at) return std::nullopt;
    return std::max(*promise.read_at, promise.reader_asked_at.value_or(*promise.read_at)) + kReadSettle;
}

bool PrivateClipboard::give_back_due(const ClipboardPromise& promise) {
    auto now = Clock::now();
    const auto settled = settled_at(promise);
    return (settled && now >= *settled) || now >= unread_give_back_at(promise);
}

PrivateClipboard::Clock::time_point PrivateClipboard::next_give_back_check(const ClipboardPromise& promise) {
    auto at = unread_give_back_at(promise);
    if (const auto settled = settled_at(promise)) at = std::min(at, *settled);
    return at;
}

bool PrivateClipboard::put_back_clipboard(const SavedClipboard& saved) {
    auto start = Clock::now();
    while (!clipboard_.open(0)) {
        if (Clock::now() - start >= kBusyPatience) return false;
        sleep_ms(10);
    }
    write_back_clipboard(saved);
    return true;
}

bool PrivateClipboard::write_back_clipboard(const SavedClipboard& saved) {
    clipboard_.empty();
    for (const auto& format : saved) set_clipboard_bytes(format.format, format.bytes);
    keep_clipboard_private();
    return clipboard_.close();
}

}  // namespace vexo
