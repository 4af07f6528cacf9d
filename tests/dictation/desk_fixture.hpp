#pragma once
// A simulated desktop with this program's private clipboard and text delivery on it, the log
// captured, and a deadline that turns a deadlock into a failed run instead of a hung one. The
// clipboard under the private paste is the Windows one (its model), whose formats, privacy marks
// and promises the checks below read.
#include "support/log_capture.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "base/utf16.hpp"
#include "dictation/delivery.hpp"
#include "dictation/private_clip.hpp"
#include "platform/sim/input_sim.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/windows_clipboard_model.hpp"

namespace vexo::testing {

using vexo::testsupport::LogCapture;
using vexo::testsupport::WindowsClipboardModel;
namespace win = platform::windows_desktop;

using platform::WindowHandle;
using platform::sim::SimPasteApp;
using platform::sim::SimControl;
using platform::sim::SimDesktop;
using platform::sim::SimInput;
using platform::sim::SimDesktopWindow;
using platform::sim::UiaAnswer;

inline constexpr platform::ProcessId kOwnProcess = 4242;

// Runs `body`; a body still running after `seconds` is a deadlock: the run ends there.
inline void within_deadline(int seconds, const std::function<void()>& body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the scenario did not finish within %d s\n", seconds);
        std::fflush(stderr);
        std::_Exit(3);
    }
    done.get();
}

// Key events as comparable tuples (virtual key, scan code, flags).
using Key = std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>;
inline std::vector<Key> keys_of(const std::vector<platform::KeyInput>& events) {
    std::vector<Key> out;
    for (const auto& e : events) out.emplace_back(e.vk, e.scan, e.flags);
    return out;
}

inline std::vector<std::uint8_t> utf16_data(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : utf8_to_utf16(text)) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}


struct Desk {
    LogCapture log;
    WindowsClipboardModel clip;
    SimInput input;
    SimDesktop desk{kOwnProcess};
    std::shared_ptr<PrivateClipboard> priv = PrivateClipboard::create(clip);
    std::shared_ptr<TextDelivery> delivery = std::make_shared<TextDelivery>(desk, input, priv);
    platform::ProcessId next_process = 7000;

    Desk() {
        desk.attach_keyboard(input);
        desk.attach_clipboard(clip);
    }

    // A pipeline or queue given this delivery may keep its share a while after the test (a
    // notice's timer): the clipboard's owner window is let go of here, before it ends.
    ~Desk() {
        desk.wait_reads();
        priv->wait_restores();
        priv->end_owner();
    }

    // An application's window brought to the front with a plain edit control focused.
    WindowHandle app(const std::string& exe, SimPasteApp behaviour = {}, SimControl control = {}) {
        auto process = next_process++;
        desk.add_process(process, "C:\\Program Files\\Some App\\" + exe);
        auto window = desk.add_window(SimDesktopWindow{process, "AppWindow", exe});
        desk.focus_control(window, control);
        desk.set_app(window, behaviour);
        desk.bring_to_front(window);
        return window;
    }
    // One of this program's own windows (the pill, the tray panel, Settings).
    WindowHandle own_window() {
        desk.add_process(kOwnProcess, "C:\\Program Files\\Vorlo\\vorlo.exe");
        return desk.add_window(SimDesktopWindow{kOwnProcess, "VexoPill", "Vorlo"});
    }
    TargetWindow target(WindowHandle window) { return TargetWindow{window, desk.window_owner(window).process}; }

    win::ClipFormat format(std::u16string_view name) { return clip.register_format(name); }

    // The person's clipboard before the paste: formats the program must give back, and ones it skips.
    std::vector<WindowsClipboardModel::Entry> persons_clipboard() {
        return {
            {win::kClipUnicodeText, utf16_data("the person's own text")},
            {win::kClipBitmap, std::vector<std::uint8_t>{1, 2, 3}},
            {format(u"Person Private Format"), std::vector<std::uint8_t>{9, 8, 7, 6}},
            {0x250, std::vector<std::uint8_t>{5}},
            {7, std::vector<std::uint8_t>{'o', 'e', 'm', 0}},
        };
    }
    // What must come back: the saved formats in their order, then the three privacy marks.
    std::vector<WindowsClipboardModel::Entry> persons_clipboard_given_back() {
        std::vector<WindowsClipboardModel::Entry> back;
        for (auto& entry : persons_clipboard())
            if (!clipboard_format_skipped(entry.format)) back.push_back(entry);
        for (auto& mark : privacy_marks()) back.push_back(mark);
        return back;
    }
    std::vector<WindowsClipboardModel::Entry> privacy_marks() {
        std::vector<std::uint8_t> zero{0, 0, 0, 0};
        return {{format(u"ExcludeClipboardContentFromMonitorProcessing"), zero},
                {format(u"CanIncludeInClipboardHistory"), zero},
                {format(u"CanUploadToCloudClipboard"), zero}};
    }

    // The text on the clipboard now, when it is data.
    std::optional<std::string> clipboard_text() {
        for (auto& entry : clip.contents()) {
            if (entry.format == win::kClipUnicodeText && entry.data) return testsupport::text_of_unicode_data(*entry.data);
        }
        return std::nullopt;
    }

    // Every state of the clipboard that held these words (as data or as our owner's promise)
    // carried all three privacy marks.
    void expect_words_always_private(std::string_view words) {
        auto words_data = utf16_data(words);
        std::vector<win::ClipFormat> marks;
        for (auto& mark : privacy_marks()) marks.push_back(mark.format);
        auto our_owner = clip.owner_window();
        for (auto& snap : clip.snapshots()) {
            bool holds_words = false;
            for (auto& entry : snap.entries) {
                if (entry.format != win::kClipUnicodeText) continue;
                holds_words = entry.data ? *entry.data == words_data : (our_owner != 0 && snap.owner == our_owner);
            }
            if (!holds_words) continue;
            for (auto mark : marks) {
                bool present = false;
                for (auto& entry : snap.entries) present = present || entry.format == mark;
                EXPECT_TRUE(present) << "the words sat on the clipboard without privacy mark " << mark;
            }
        }
    }
};

}  // namespace vexo::testing
