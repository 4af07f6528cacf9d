#include "platform/windows/message_clipboard.hpp"

#ifdef __linux__
#include <pthread.h>
#endif

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/utf16.hpp"

namespace vexo::platform::windows_desktop {
namespace {

// Take-the-clipboard message of the owner window (WM_APP + 0x51).
constexpr std::uint32_t kTakeClipboardMessage = kMsgApp + 0x51;
constexpr std::u16string_view kOwnerClass = u"VexoClipboardOwner";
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

}  // namespace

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

// --- the owner window ---------------------------------------------------------------------

WindowHandle MessageClipboard::start_owner_window() {
    // Held across the start, so a caller that arrives meanwhile waits for the result.
    std::lock_guard lock(owner_mutex_);
    if (owner_thread_.joinable()) return owner_window_;
    std::promise<std::pair<WindowHandle, ThreadId>> started;
    auto answer = started.get_future();
    try {
        owner_thread_ = std::thread([this, &started] { run_owner(started); });
    } catch (const std::system_error&) {
        return 0;
    }
    auto [window, thread] = answer.get();
    owner_window_ = window;
    owner_thread_id_ = thread;
    return owner_window_;
}

WindowHandle MessageClipboard::owner_window() {
    std::lock_guard lock(owner_mutex_);
    return owner_window_;
}

void MessageClipboard::end_owner_window() {
    std::lock_guard lock(owner_mutex_);
    owner_window_ = 0;
    if (owner_thread_.joinable()) {
        post_thread_message(owner_thread_id_, kMsgQuit, 0, 0);
        owner_thread_.join();
    }
}

void MessageClipboard::run_owner(std::promise<std::pair<WindowHandle, ThreadId>>& started) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "vexo-clipboard");
#endif
    // The class's procedure is this clipboard's for good: a later owner window (after one ended)
    // takes the same class.
    if (!class_registered_) {
        class_registered_ = register_window_class(kOwnerClass, [this](WindowHandle window, std::uint32_t message,
                                                                      std::uintptr_t wparam, std::intptr_t) {
            return owner_proc(window, message, wparam);
        });
    }
    WindowHandle window = class_registered_ ? create_message_window(kOwnerClass, kOwnerClass) : 0;
    started.set_value({window, current_thread_id()});
    // Ends on WM_QUIT only; a destroyed window leaves the thread idle, as on Windows.
    WindowMessage message;
    while (get_message(message) > 0) dispatch_message(message);
    // Its window goes with the thread, so nothing reaches its procedure afterwards.
    if (window != 0) destroy_window(window);
}

std::intptr_t MessageClipboard::owner_proc(WindowHandle window, std::uint32_t message, std::uintptr_t wparam) {
    switch (message) {
    case kTakeClipboardMessage: {
        bool opened = false;
        for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
            opened = open(window);
            if (!opened) sleep_ms(10);
        }
        if (!opened) return 0;
        own_empty_ = true;
        empty();
        own_empty_ = false;
        bool has_html;
        {
            std::lock_guard lock(offer_mutex_);
            has_html = html_.has_value();
        }
        std::uint32_t error = set_data(kClipUnicodeText, std::nullopt);
        if (has_html) set_data(html_format_id(), std::nullopt);
        keep_clipboard_private();
        close();
        return error == 0 ? 1 : 0;
    }
    case kMsgRenderFormat:
        render(static_cast<ClipFormat>(wparam));
        return 0;
    case kMsgRenderAllFormats:
        if (!open(window)) return 0;
        if (owner() == window) {
            render(kClipUnicodeText);
            render(html_format_id());
        }
        close();
        return 0;
    case kMsgDestroyClipboard: {
        if (own_empty_) return 0;
        // Someone else emptied the clipboard to put something new on it.
        std::lock_guard calls(hand_over_mutex_);
        if (auto* watcher = current_watcher()) watcher->offer_taken();
        return 0;
    }
    default:
        return 0;
    }
}

OfferWatcher* MessageClipboard::current_watcher() {
    std::lock_guard lock(offer_mutex_);
    return watcher_;
}

void MessageClipboard::render(ClipFormat format) {
    const ClipFormat html_id = html_format_id();
    std::optional<std::vector<std::uint8_t>> bytes;
    OfferWatcher* watcher;
    {
        std::lock_guard lock(offer_mutex_);
        watcher = watcher_;
        if (format == kClipUnicodeText) {
            bytes = text_;
        } else if (format == html_id) {
            bytes = html_;
        }
    }
    if (!watcher || !bytes) return;
    std::lock_guard hand_over(hand_over_mutex_);
    // A Windows application reads in one call, and the system does not say which one.
    if (watcher->words_asked(0)) set_clipboard_bytes(format, std::move(*bytes));
}

ClipFormat MessageClipboard::html_format_id() { return register_format(kHtmlFormatName); }

void MessageClipboard::keep_clipboard_private() {
    for (auto name : {kExcludeFromMonitors, kHistoryMark, kCloudMark}) {
        if (ClipFormat id = register_format(name)) set_clipboard_bytes(id, kDwordZero);
    }
}

bool MessageClipboard::set_clipboard_bytes(ClipFormat format, std::vector<std::uint8_t> bytes) {
    // A global memory block has at least one byte.
    if (bytes.empty()) bytes.push_back(0);
    return set_data(format, std::move(bytes)) == 0;
}

bool MessageClipboard::open_retrying() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (open(0)) return true;
        sleep_ms(10);
    }
    return false;
}

// --- the program's clipboard --------------------------------------------------------------

ClipContent MessageClipboard::save() {
    ClipContent saved;
    if (!open_retrying()) return saved;
    for (ClipFormat format = enum_formats(0); format != 0; format = enum_formats(format)) {
        if (auto data = get_data(format)) saved.push_back(ClipPart{format, std::move(*data)});
    }
    close();
    return saved;
}

bool MessageClipboard::offer(const ClipWords& words, OfferWatcher& watcher) {
    WindowHandle owner = start_owner_window();
    if (owner == 0) return false;
    {
        std::lock_guard calls(hand_over_mutex_);
        OfferWatcher* previous;
        {
            std::lock_guard lock(offer_mutex_);
            previous = std::exchange(watcher_, &watcher);
            text_ = utf16_bytes(words.text);
            html_.reset();
            if (words.html_fragment) html_ = build_html_format(*words.html_fragment);
        }
        // Another watcher's offer is gone as if another program had copied: the owner window now
        // promises these words.
        if (previous && previous != &watcher) previous->offer_taken();
    }
    return send_message(owner, kTakeClipboardMessage, 0, 0) == 1;
}

// The words go there as data of the clipboard's own: no read of them is ever told.
Result<Placed> MessageClipboard::place(const ClipWords& words, OfferWatcher*) {
    if (!open_retrying()) return fail("the clipboard could not be opened");
    Result<Placed> result = Placed::Unwatched;
    if (!empty()) {
        result = fail("the clipboard could not be emptied");
    } else if (!set_clipboard_bytes(kClipUnicodeText, utf16_bytes(words.text))) {
        result = fail("the text could not be put on the clipboard");
    } else if (words.html_fragment && !set_clipboard_bytes(html_format_id(), build_html_format(*words.html_fragment))) {
        result = fail("the HTML could not be put on the clipboard");
    } else {
        for (auto name : {kExcludeFromMonitors, kCloudMark, kHistoryMark}) {
            ClipFormat id = register_format(name);
            if (id == 0 || !set_clipboard_bytes(id, kDwordZero)) {
                result = fail("the clipboard could not be marked private");
                break;
            }
        }
    }
    // Another program's copy made while it was open stays: the words are not on the clipboard.
    if (!close() && result) result = fail("another program copied something meanwhile");
    return result;
}

GiveBack MessageClipboard::give_back(const std::function<std::optional<ClipContent>()>& content) {
    if (!open(0)) return GiveBack::Busy;
    std::optional<ClipContent> back;
    {
        // A render under way hands its words over first; one that comes later finds them taken.
        std::lock_guard hand_over(hand_over_mutex_);
        back = content();
    }
    if (!back) {
        close();
        return GiveBack::Done;
    }
    // Emptying the clipboard tells the owner window, whose thread then calls the watcher: nothing
    // of the watcher's is held here.
    empty();
    for (const auto& part : *back) set_clipboard_bytes(part.format, part.bytes);
    keep_clipboard_private();
    return close() ? GiveBack::Done : GiveBack::CopiedMeanwhile;
}

void MessageClipboard::end_offers(OfferWatcher& watcher) {
    bool current;
    {
        std::lock_guard lock(offer_mutex_);
        current = watcher_ == &watcher;
    }
    if (current) end_owner_window();
    std::lock_guard calls(hand_over_mutex_);
    std::lock_guard lock(offer_mutex_);
    if (watcher_ == &watcher) watcher_ = nullptr;
}

}  // namespace vexo::platform::windows_desktop
