// The Windows clipboard under Wine: formats and their bytes in order, its error codes, promises
// rendered by the owner window's thread, the render-all request when the owner dies, and the
// program's private paste (the person's clipboard saved, the words promised with the three
// privacy marks, the person's clipboard given back byte for byte).
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <future>
#include <thread>

#include "base/utf16.hpp"
#include "dictation/private_clip.hpp"
#include "platform/windows/clipboard.hpp"

namespace vexo {
namespace {

using platform::windows_desktop::ClipFormat;
using platform::WindowHandle;
using platform::windows_desktop::WindowsClipboard;
using Bytes = std::vector<std::uint8_t>;

// Lays each UTF-16 unit out low byte first and then appends a two-byte terminator, so "x" becomes
// {0x78, 0, 0, 0}. The result is always 2 × (units + 1) bytes, matching how text comes back from
// get_data.
Bytes utf16z(std::string_view text) {
    Bytes bytes;
    for (char16_t unit : utf8_to_utf16(text)) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// A 2x2 32-bit DIB: the header and four pixels.
Bytes small_dib() {
    // Zero-initialised, so every field not set here is 0. biSizeImage is 16 because 2 × 2 pixels
    // take 4 bytes each.
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = 2;
    header.biHeight = 2;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    header.biSizeImage = 16;
    // The header's raw bytes come first and the 16 pixel bytes follow, making
    // sizeof(BITMAPINFOHEADER) + 16 bytes in all.
    Bytes bytes(reinterpret_cast<const std::uint8_t*>(&header), reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
    for (std::uint8_t v : {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0xFF, 0x70, 0x80, 0x90, 0xFF, 0xA0, 0xB0, 0xC0, 0xFF})
        bytes.push_back(v);
    return bytes;
}

// The HTML Format of a short fragment, as the program builds it.
Bytes dictation_html() { return platform::windows_desktop::build_html_format("<b>bold</b>"); }

// A format number and the exact bytes expected back for it.
struct Entry {
    ClipFormat format;
    Bytes bytes;
};

// Puts the entries on the clipboard as another program would (no owner window).
void put_clipboard(WindowsClipboard& clipboard, const std::vector<Entry>& entries) {
    // ASSERT failures inside this void helper leave only the helper, not the calling test. empty()
    // clears earlier formats so that only these entries remain. set_data returns 0 on success.
    ASSERT_TRUE(clipboard.open(0));
    ASSERT_TRUE(clipboard.empty());
    for (const auto& e : entries) ASSERT_EQ(clipboard.set_data(e.format, e.bytes), 0u) << e.format;
    ASSERT_TRUE(clipboard.close());
}

std::vector<ClipFormat> listed_formats(WindowsClipboard& clipboard) {
    std::vector<ClipFormat> formats;
    // The clipboard must already be open. enum_formats(0) starts the listing, passing the previous
    // format gives the next, and 0 ends it.
    for (ClipFormat f = clipboard.enum_formats(0); f != 0; f = clipboard.enum_formats(f)) formats.push_back(f);
    return formats;
}

// A message-only window on a thread of its own, with its message loop; `handler` answers the
// messages its window receives.
class OwnerThread {
public:
    // The constructor waits on the future until the thread has registered the class, made the
    // window and sent its handle and thread id. Because of that wait, window and thread_id_ are
    // set when the constructor returns, and the thread's by-reference use of started ends before
    // started goes out of scope.
    OwnerThread(WindowsClipboard& clipboard, std::u16string class_name, platform::windows_desktop::WindowProc handler)
        : clipboard_(clipboard) {
        std::promise<std::pair<WindowHandle, platform::ThreadId>> started;
        auto answer = started.get_future();
        thread_ = std::thread([&, class_name, handler = std::move(handler)] {
            clipboard_.register_window_class(class_name, handler);
            WindowHandle window = clipboard_.create_message_window(class_name, class_name);
            started.set_value({window, clipboard_.current_thread_id()});
            platform::windows_desktop::WindowMessage message;
            while (clipboard_.get_message(message) > 0) clipboard_.dispatch_message(message);
        });
        std::tie(window, thread_id_) = answer.get();
    }
    // The quit message is posted to the thread by its id; it makes get_message return 0, which
    // ends the loop before join.
    ~OwnerThread() {
        clipboard_.post_thread_message(thread_id_, platform::windows_desktop::kMsgQuit, 0, 0);
        thread_.join();
    }

    WindowHandle window = 0;

private:
    WindowsClipboard& clipboard_;
    std::thread thread_;
    platform::ThreadId thread_id_ = 0;
};

// Registered formats get numbers at or above kClipFirstRegistered, and registering the same name
// again returns the same number.
TEST(WindowsClipboard, FormatsComeBackInOrderWithTheirBytes) {
    WindowsClipboard clipboard;
    const ClipFormat html = clipboard.register_format(u"HTML Format");
    const ClipFormat custom = clipboard.register_format(u"VexoTestFormat");
    EXPECT_GE(html, platform::windows_desktop::kClipFirstRegistered);
    EXPECT_GE(custom, platform::windows_desktop::kClipFirstRegistered);
    EXPECT_NE(html, custom);
    EXPECT_EQ(clipboard.register_format(u"VexoTestFormat"), custom) << "the same name, the same number";

    struct Case {
        const char* name;
        std::vector<Entry> entries;
    } cases[] = {
        {"text", {{CF_UNICODETEXT, utf16z("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\x99")}}},
        {"text and HTML",
         {{CF_UNICODETEXT, utf16z("bold")}, {html, dictation_html()}}},
        {"bytes with zeros, a picture and text",
         {{custom, Bytes{0, 1, 0, 2, 0xFF, 0}}, {CF_DIB, small_dib()}, {CF_UNICODETEXT, utf16z("x")}}},
        {"a single byte", {{custom, Bytes{7}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_clipboard(clipboard, c.entries);
        ASSERT_TRUE(clipboard.open(0));
        // Ours in the order they were set; the system may add the formats it can make from them.
        const auto formats = listed_formats(clipboard);
        // Checks that the entries appear in the listing as an ordered subsequence: next advances
        // only on the expected format, so formats the system adds are stepped over.
        std::size_t next = 0;
        for (ClipFormat f : formats) {
            if (next < c.entries.size() && f == c.entries[next].format) ++next;
        }
        EXPECT_EQ(next, c.entries.size()) << "every format listed, in order";
        for (const auto& e : c.entries) EXPECT_EQ(clipboard.get_data(e.format), e.bytes) << e.format;
        // A format that was registered but never set reads as an empty result.
        EXPECT_FALSE(clipboard.get_data(clipboard.register_format(u"VexoNeverSet")));
        EXPECT_TRUE(clipboard.close());
    }
}

TEST(WindowsClipboard, CallsOutsideTheOpenClipboardFail) {
    WindowsClipboard clipboard;
    // Without an open clipboard, set_data returns kErrorClipboardNotOpen and empty() fails.
    EXPECT_EQ(clipboard.set_data(CF_UNICODETEXT, utf16z("x")), platform::windows_desktop::kErrorClipboardNotOpen);
    EXPECT_FALSE(clipboard.empty());

    // While a window of another thread holds it open, nobody else can open it. (Wine tells holders
    // apart by their window only: two threads that open it without one both succeed there.)
    constexpr std::uint32_t kOpen = platform::windows_desktop::kMsgApp + 1, kClose = platform::windows_desktop::kMsgApp + 2;
    // The holder opens and closes the clipboard on its own thread. send_message waits for the
    // handler, and a true result arrives as 1.
    OwnerThread holder(clipboard, u"VexoTestHolder",
                       [&](WindowHandle window, std::uint32_t message, std::uintptr_t, std::intptr_t) -> std::intptr_t {
                           if (message == kOpen) return clipboard.open(window);
                           if (message == kClose) return clipboard.close();
                           return 0;
                       });
    ASSERT_EQ(clipboard.send_message(holder.window, kOpen, 0, 0), 1);
    // Opening from the test's thread fails while the other thread's window holds the clipboard.
    EXPECT_FALSE(clipboard.open(0));
    ASSERT_EQ(clipboard.send_message(holder.window, kClose, 0, 0), 1);
    ASSERT_TRUE(clipboard.open(0));
    EXPECT_TRUE(clipboard.close());
}

TEST(WindowsClipboard, PromisesAreRenderedByTheOwnersThread) {
    WindowsClipboard clipboard;
    const ClipFormat custom = clipboard.register_format(u"VexoPromised");
    const Bytes text = utf16z("promised words"), extra = {9, 8, 7};
    // kTake makes the owner window empty the clipboard, becoming its owner, and promise two
    // formats by passing nullopt as their data. kDestroy destroys the window on its own thread.
    constexpr std::uint32_t kTake = platform::windows_desktop::kMsgApp + 1, kDestroy = platform::windows_desktop::kMsgApp + 2;
    std::atomic<int> renders{0}, render_alls{0}, destroyed_notices{0};
    std::atomic<platform::ThreadId> render_thread{0};
    OwnerThread owner(clipboard, u"VexoTestOwner", [&](WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                                       std::intptr_t) -> std::intptr_t {
        // Renders a format and records the thread it ran on, so the test can prove rendering left
        // its own thread.
        auto render = [&](ClipFormat format) {
            clipboard.set_data(format, format == custom ? extra : text);
            render_thread = clipboard.current_thread_id();
        };
        switch (message) {
        case kTake:
            if (!clipboard.open(window)) return 0;
            clipboard.empty();
            clipboard.set_data(CF_UNICODETEXT, std::nullopt);
            clipboard.set_data(custom, std::nullopt);
            clipboard.close();
            return 1;
        case kDestroy:
            return clipboard.destroy_window(window);
        case platform::windows_desktop::kMsgRenderFormat:
            ++renders;
            render(static_cast<ClipFormat>(wparam));
            return 0;
        case platform::windows_desktop::kMsgRenderAllFormats:
            ++render_alls;
            // The owner() check makes the handler render only if the window still owns the
            // clipboard.
            if (clipboard.open(window)) {
                if (clipboard.owner() == window) {
                    render(CF_UNICODETEXT);
                    render(custom);
                }
                clipboard.close();
            }
            return 0;
        case platform::windows_desktop::kMsgDestroyClipboard:
            ++destroyed_notices;
            return 0;
        default:
            return 0;
        }
    });
    ASSERT_NE(owner.window, 0u);

    // Someone else empties the clipboard: the owner hears of it.
    ASSERT_EQ(clipboard.send_message(owner.window, kTake, 0, 0), 1);
    put_clipboard(clipboard, {{CF_UNICODETEXT, utf16z("someone else's")}});
    EXPECT_EQ(destroyed_notices, 1);

    ASSERT_EQ(clipboard.send_message(owner.window, kTake, 0, 0), 1);
    ASSERT_TRUE(clipboard.open(0));
    EXPECT_EQ(clipboard.owner(), owner.window);
    // Reading a promised format sends a render request to the owner; only custom is rendered here,
    // and CF_UNICODETEXT stays promised.
    EXPECT_EQ(clipboard.get_data(custom), extra);
    EXPECT_EQ(renders, 1);
    EXPECT_NE(render_thread, clipboard.current_thread_id()) << "rendered on the owner's thread";
    EXPECT_EQ(clipboard.get_data(custom), extra);
    EXPECT_EQ(renders, 1) << "a rendered format stays";
    ASSERT_TRUE(clipboard.close());

    // The owner window dies while it still owns an unrendered promise: it renders everything first.
    ASSERT_EQ(clipboard.send_message(owner.window, kDestroy, 0, 0), 1);
    EXPECT_EQ(render_alls, 1);
    ASSERT_TRUE(clipboard.open(0));
    EXPECT_EQ(clipboard.get_data(CF_UNICODETEXT), text);
    EXPECT_EQ(clipboard.get_data(custom), extra);
    ASSERT_TRUE(clipboard.close());
}

TEST(WindowsClipboard, APrivatePasteGivesThePersonsClipboardBack) {
    WindowsClipboard clipboard;
    const ClipFormat html = clipboard.register_format(u"HTML Format");
    const ClipFormat custom = clipboard.register_format(u"VexoTestFormat");
    // The three registered formats each private paste must carry, each holding four zero bytes.
    const std::u16string marks[] = {u"ExcludeClipboardContentFromMonitorProcessing", u"CanIncludeInClipboardHistory",
                                    u"CanUploadToCloudClipboard"};
    auto expect_marked = [&] {
        for (const auto& name : marks) EXPECT_EQ(clipboard.get_data(clipboard.register_format(name)), (Bytes{0, 0, 0, 0}));
    };

    struct Case {
        const char* name;
        std::vector<Entry> persons;
        std::optional<std::string> fragment;
    } cases[] = {
        {"text", {{CF_UNICODETEXT, utf16z("the person's text")}}, std::nullopt},
        {"text, HTML and bytes",
         {{CF_UNICODETEXT, utf16z("rich")}, {html, dictation_html()}, {custom, Bytes{0, 1, 2, 0}}},
         "<i>dictated</i>"},
        {"a picture", {{CF_DIB, small_dib()}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    // The words end in a multi-byte UTF-8 sequence, so the conversion to UTF-16 is part of what is
    // checked.
    const std::string words = "dictated words \xe2\x9c\x93";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_clipboard(clipboard, c.persons);
        auto paste = PrivateClipboard::create(clipboard);
        // save_clipboard must come before promise_words, which takes the saved clipboard by move
        // and replaces the contents with the words.
        auto saved = paste->save_clipboard();
        auto promised = paste->promise_words(words, c.fragment, std::move(saved));
        ASSERT_TRUE(promised);
        paste->mark_paste_key();

        // The application pastes: it reads the words, which carry the privacy marks.
        ASSERT_TRUE(clipboard.open(0));
        EXPECT_EQ(clipboard.get_data(CF_UNICODETEXT), utf16z(words));
        // HTML is checked only when a fragment is given; it must equal what build_html_format
        // makes from that fragment.
        if (c.fragment) {
            EXPECT_EQ(clipboard.get_data(html), platform::windows_desktop::build_html_format(*c.fragment));
        }
        expect_marked();
        ASSERT_TRUE(clipboard.close());

        paste->restore_clipboard();
        ASSERT_TRUE(clipboard.open(0));
        // After restore, each of the person's formats is back byte for byte and the privacy marks
        // are still present. With an empty clipboard, no text remains.
        for (const auto& e : c.persons) EXPECT_EQ(clipboard.get_data(e.format), e.bytes) << e.format;
        if (c.persons.empty()) {
            EXPECT_FALSE(clipboard.get_data(CF_UNICODETEXT)) << "the words are gone";
        }
        expect_marked();
        ASSERT_TRUE(clipboard.close());
    }
}

TEST(WindowsClipboard, CopiedWordsStayMarkedPrivate) {
    WindowsClipboard clipboard;
    auto paste = PrivateClipboard::create(clipboard);
    // A plain copy, with no save or restore, also carries the three privacy marks.
    ASSERT_TRUE(paste->copy_words("copied \xe2\x9c\x93"));
    ASSERT_TRUE(clipboard.open(0));
    EXPECT_EQ(clipboard.get_data(CF_UNICODETEXT), utf16z("copied \xe2\x9c\x93"));
    for (auto name : {u"ExcludeClipboardContentFromMonitorProcessing", u"CanIncludeInClipboardHistory",
                      u"CanUploadToCloudClipboard"})
        EXPECT_EQ(clipboard.get_data(clipboard.register_format(name)), (Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(clipboard.close());
}

}  // namespace
}  // namespace vexo
