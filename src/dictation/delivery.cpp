#include "dictation/delivery.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "base/utf16.hpp"
#include "platform/platform.hpp"

namespace vexo {
namespace {

using platform::KeyInput;

constexpr std::uint16_t kVkShift = 0x10;
constexpr std::uint16_t kVkControl = 0x11;
constexpr std::uint16_t kVkV = 0x56;
constexpr std::uint16_t kMaskKey = 0xE8;  // unassigned: a press and release of it end a Win or Alt tap quietly

// Waited for, in this order.
constexpr std::array<std::uint16_t, 5> kWaitedModifiers{0x11, 0x5B, 0x5C, 0x12, 0x10};

struct Releasable {
    std::uint16_t vk;
    bool extended;
};
constexpr std::array<Releasable, 8> kReleasableModifiers{{
    {0xA2, false}, {0xA3, true}, {0x5B, true}, {0x5C, true}, {0xA4, false}, {0xA5, true}, {0xA0, false}, {0xA1, false},
}};

constexpr std::size_t kMaxTypedChars = 20;

// How long the words offered for a paste are watched for another program taking the clipboard back
// before the paste key: at once, or longer when one took it back from the latest paste.
constexpr std::chrono::milliseconds kBeforePasteKey{40};
constexpr std::chrono::milliseconds kBeforePasteKeyAfterTakeBack{400};
// Between the questions to a busy application that answered at once that it did not answer.
constexpr std::chrono::milliseconds kFieldAskPause{100};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Presses the paste chord (Control+V, or Control+Shift+V for a terminal) and releases whatever it
// still holds when dropped.
class PasteChord {
public:
    PasteChord(platform::Input& keys, bool with_shift) : keys_(keys), with_shift_(with_shift) {}
    ~PasteChord() {
        std::vector<KeyInput> release;
        if (v_held_) release.push_back(KeyInput{kVkV, 0, platform::kKeyEventKeyUp});
        if (shift_held_) release.push_back(KeyInput{kVkShift, 0, platform::kKeyEventKeyUp});
        if (ctrl_held_) release.push_back(KeyInput{kVkControl, 0, platform::kKeyEventKeyUp});
        if (!release.empty()) keys_.send_input(release);
    }
    PasteChord(const PasteChord&) = delete;
    PasteChord& operator=(const PasteChord&) = delete;

    Result<void> press() {
        KeyInput ctrl_down{kVkControl, 0, 0};
        if (keys_.send_input({&ctrl_down, 1}) != 1) return fail("the Control key could not be pressed");
        ctrl_held_ = true;
        if (with_shift_) {
            KeyInput shift_down{kVkShift, 0, 0};
            if (keys_.send_input({&shift_down, 1}) != 1) return fail("the Shift key could not be pressed");
            shift_held_ = true;
        }
        KeyInput v[2] = {{kVkV, 0, 0}, {kVkV, 0, platform::kKeyEventKeyUp}};
        unsigned accepted = keys_.send_input(v);
        if (accepted != 2) {
            v_held_ = accepted == 1;
            return fail("the V key could not be pressed");
        }
        if (with_shift_) {
            KeyInput shift_up{kVkShift, 0, platform::kKeyEventKeyUp};
            if (keys_.send_input({&shift_up, 1}) != 1) return fail("the Shift key could not be released");
            shift_held_ = false;
        }
        KeyInput ctrl_up{kVkControl, 0, platform::kKeyEventKeyUp};
        if (keys_.send_input({&ctrl_up, 1}) != 1) return fail("the Control key could not be released");
        ctrl_held_ = false;
        return {};
    }

private:
    platform::Input& keys_;
    const bool with_shift_;
    bool ctrl_held_ = false;
    bool shift_held_ = false;
    bool v_held_ = false;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// --- text rules ---------------------------------------------------------------------------

TerminalKind terminal_kind(std::string_view process_name) {
    static constexpr std::array<std::string_view, 7> kTypedInto{"xterm", "uxterm", "rxvt", "urxvt", "st", "aterm", "eterm"};
    static constexpr std::array<std::string_view, 17> kShiftPaste{
        "gnome-terminal-server", "konsole", "kitty", "alacritty", "xfce4-terminal", "mate-terminal",
        "lxterminal", "qterminal", "tilix", "foot", "wezterm-gui", "sakura", "terminology", "guake", "yakuake",
        "ptyxis", "kgx"};
    if (std::find(kTypedInto.begin(), kTypedInto.end(), process_name) != kTypedInto.end()) return TerminalKind::TypedInto;
    if (std::find(kShiftPaste.begin(), kShiftPaste.end(), process_name) != kShiftPaste.end())
        return TerminalKind::ShiftPaste;
    return TerminalKind::NotATerminal;
}

std::string terminal_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string build_html_fragment(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }

    std::string fragment;
    std::string list_tag;  // empty: no list open
    std::vector<std::string_view> items;
    std::vector<std::string_view> paragraph;
    auto flush_list = [&] {
        if (list_tag.empty()) return;
        fragment += "<" + list_tag + ">";
        for (auto item : items) fragment += "<li>" + html_escape(item) + "</li>";
        fragment += "</" + list_tag + ">";
        list_tag.clear();
        items.clear();
    };
    auto flush_paragraph = [&] {
        if (paragraph.empty()) return;
        fragment += "<p>";
        for (std::size_t i = 0; i < paragraph.size(); ++i) {
            if (i > 0) fragment += "<br>";
            fragment += html_escape(paragraph[i]);
        }
        fragment += "</p>";
        paragraph.clear();
    };

    for (auto line : lines) {
        std::string_view t = trim_start(line);
        std::string_view tag, item;
        std::size_t digits = 0;
        while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
        if (digits >= 1 && digits <= 3 && t.substr(digits, 2) == ". ") {
            tag = "ol";
            item = t.substr(digits + 2);
        } else {
            for (std::string_view marker : {"- ", "* ", "\xE2\x80\xA2 "}) {
                if (starts_with(t, marker)) {
                    tag = "ul";
                    item = t.substr(marker.size());
                    break;
                }
            }
        }
        if (!tag.empty()) {
            flush_paragraph();
            if (list_tag != tag) {
                flush_list();
                list_tag = tag;
            }
            items.push_back(item);
            continue;
        }
        flush_list();
        std::string_view s = trim(line);
        if (s.empty()) {
            flush_paragraph();
        } else {
            paragraph.push_back(s);
        }
    }
    flush_list();
    flush_paragraph();
    return fragment;
}

std::string strip_exe(std::string_view name) {
    while (name.size() >= 4 && name.substr(name.size() - 4) == ".exe") name.remove_suffix(4);
    return std::string(name);
}

std::string process_name_of(std::string_view path) {
    auto slash = path.find_last_of("\\/");
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return strip_exe(name);
}

bool find_target_window(platform::Desktop& desktop, platform::WindowHandle window, FindTargetRecord& record) {
    static constexpr std::array<std::u16string_view, 7> kShellClasses{
        u"Progman",  u"WorkerW", u"Shell_TrayWnd", u"Shell_SecondaryTrayWnd", u"NotifyIconOverflowWindow",
        u"Windows.UI.Core.CoreWindow", u"TopLevelWindowForOverflowXamlIsland"};
    if (!desktop.is_window_visible(window) || desktop.is_iconic(window)) return true;
    if (desktop.window_ex_style(window) & platform::kExStyleToolWindow) return true;
    if (desktop.window_text_length(window) <= 0) return true;
    auto process = desktop.window_owner(window).process;
    if (process == record.own_process) return true;
    auto cls = desktop.class_name(window, 128);
    if (std::find(kShellClasses.begin(), kShellClasses.end(), cls) != kShellClasses.end()) return true;
    record.found = true;
    record.window = window;
    record.process = process;
    return false;
}

// --- delivery -----------------------------------------------------------------------------

TextDelivery::TextDelivery(platform::Desktop& desktop, platform::Input& keys, std::shared_ptr<PrivateClipboard> clipboard,
                           std::chrono::milliseconds field_patience)
    : desktop_(desktop), keys_(keys), clipboard_(std::move(clipboard)), field_patience_(field_patience) {}

std::optional<std::string> TextDelivery::take_secure_field_words() {
    std::lock_guard lock(secure_mutex_);
    return std::exchange(secure_field_words_, std::nullopt);
}

std::optional<TargetWindow> TextDelivery::foreground_target() {
    auto window = desktop_.foreground_window();
    if (window == 0) return std::nullopt;
    return TargetWindow{window, desktop_.window_owner(window).process};
}

FocusField TextDelivery::focused_field() {
    auto front = desktop_.foreground_window();
    auto focus = desktop_.gui_thread_focus(desktop_.window_owner(front).thread);
    if (focus && *focus != 0) {
        std::string cls = utf16_to_utf8(desktop_.class_name(*focus, 64));
        for (auto& c : cls)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (cls.find("EDIT") != std::string::npos && (desktop_.window_style(*focus) & platform::kStyleEditPassword))
            return FocusField::Password;
    }
    // A field that cannot be asked at all (no accessibility, a program that exports nothing) is
    // taken as a plain one.
    auto answer = desktop_.focused_element_password_answer();
    if (!answer) return FocusField::Other;
    switch (*answer) {
    case platform::PasswordAnswer::Password: return FocusField::Password;
    case platform::PasswordAnswer::NotSaid: return FocusField::NotSaid;
    case platform::PasswordAnswer::Plain: break;
    }
    return FocusField::Other;
}

FocusField TextDelivery::await_field_answer() {
    const auto start = std::chrono::steady_clock::now();
    log_line("dictation", "the focused field's application did not answer whether it takes a password: it is asked "
                          "again for up to " + std::to_string(field_patience_.count() / 1000) + " s");
    for (;;) {
        const auto asked_at = std::chrono::steady_clock::now();
        if (asked_at - start >= field_patience_) return FocusField::NotSaid;
        const FocusField field = focused_field();
        const auto now = std::chrono::steady_clock::now();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        if (field != FocusField::NotSaid) {
            log_line("dictation", std::string("the focused field's application answered ") + std::to_string(waited) +
                                      " ms later: " + (field == FocusField::Password ? "a password field" : "a plain field"));
            return field;
        }
        // An unanswered question takes the bus's own time; one that came back at once waits a little.
        if (now - asked_at < kFieldAskPause) std::this_thread::sleep_for(kFieldAskPause - (now - asked_at));
    }
}

bool TextDelivery::wait_modifiers_up(std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::none_of(kWaitedModifiers.begin(), kWaitedModifiers.end(), [&](auto vk) { return keys_.key_down(vk); }))
            return true;
        if (std::chrono::steady_clock::now() - start >= limit) return false;
        sleep_ms(10);
    }
}

std::optional<std::string> TextDelivery::process_image_path(platform::ProcessId process) {
    auto path = desktop_.process_image_path(process, 512);
    if (!path) return std::nullopt;
    return utf16_to_utf8(*path);
}

DeliveryAnswer TextDelivery::copied(std::string_view text, NoticeKind notice) {
    (void)clipboard_->copy_words(text);
    return std::unexpected(notice);
}

DeliveryAnswer TextDelivery::typing_failed(std::string_view text, const std::string& failure) {
    log_line("dictation", "typing failed: " + failure);
    return copied(text, NoticeKind::TypingFailed);
}

DeliveryAnswer TextDelivery::deliver_text(std::optional<TargetWindow> target, std::string_view text, FocusField field,
                                          UnheldWords unheld) {
    const auto own = desktop_.current_process_id();
    auto front = foreground_target();
    if (target && target->process == own) return copied(text, NoticeKind::VexoFocused);

    // The person clicked one of our windows during the hold: give the focus back to the target.
    if (target && front && front->window != target->window && front->process == own &&
        desktop_.set_foreground_window(target->window)) {
        sleep_ms(80);
        front = foreground_target();
        field = FocusField::Unknown;  // what the caller knew was about our own window
    }
    if (front) {
        if (front->process == own) return copied(text, NoticeKind::VexoFocused);
        if (target && front->window != target->window) return copied(text, NoticeKind::FocusMoved);
    }

    if (field == FocusField::Unknown) field = focused_field();
    if (field == FocusField::NotSaid) {
        // Keys typed now would reach the field when its application runs again, whatever it is:
        // nothing goes to it until it says, and the words are left on the clipboard when it never does.
        field = await_field_answer();
        if (field == FocusField::NotSaid) {
            log_line("dictation", "not typed: the focused field's application did not answer within " +
                                      std::to_string(field_patience_.count() / 1000) +
                                      " s whether it takes a password; the words are on the clipboard");
            return copied(text, NoticeKind::AppBusy);
        }
        // The person may have gone on elsewhere meanwhile.
        front = foreground_target();
        if (front) {
            if (front->process == own) return copied(text, NoticeKind::VexoFocused);
            if (target && front->window != target->window) return copied(text, NoticeKind::FocusMoved);
        }
    }
    if (field == FocusField::Password) {
        std::lock_guard lock(secure_mutex_);
        secure_field_words_ = std::string(text);
        return std::unexpected(NoticeKind::SecureField);
    }

    if (!wait_modifiers_up(std::chrono::milliseconds(1500))) {
        if (auto released = release_stuck_modifiers(); !released) return typing_failed(text, released.error());
    }

    const std::uint64_t chars = count_chars(text);
    const bool one_short_line = chars <= kMaxTypedChars && text.find('\n') == std::string_view::npos &&
                                text.find('\t') == std::string_view::npos;
    if (one_short_line) {
        auto typed = type_text(text, chars);
        if (!typed) return typing_failed(text, typed.error());
        return *typed;
    }
    const std::string name = front_process_name();
    const TerminalKind terminal = terminal_kind(name);
    if (terminal == TerminalKind::TypedInto) {
        auto typed = type_text(terminal_line(text), chars);
        if (!typed) return typing_failed(text, typed.error());
        return chars;
    }
    const bool rich = std::find(rich_text_apps.begin(), rich_text_apps.end(), name) != rich_text_apps.end();
    auto pasted = paste_text(text, rich, terminal);
    if (!pasted) return typing_failed(text, pasted.error());
    taken_back_last_ = *pasted == Pasted::Unheld || *pasted == Pasted::CopiedOver;
    if (*pasted == Pasted::Unheld) {
        // No paste key was pressed: the words can be typed without doubling anything.
        const char* taken = "another program took the clipboard back before the paste key";
        if (terminal == TerminalKind::NotATerminal && unheld == UnheldWords::Said) {
            log_line("dictation", std::string("typing failed: ") + taken);
            return std::unexpected(NoticeKind::ClipboardTaken);
        }
        log_line("dictation", std::string(taken) + ": the words are typed");
        auto typed = type_text(terminal == TerminalKind::NotATerminal ? std::string(text) : terminal_line(text), chars);
        if (!typed) return typing_failed(text, typed.error());
        return chars;
    }
    if (*pasted == Pasted::Unseen) {
        // Whether the application read them nobody can tell: typed again into a terminal they might
        // come twice, so they stay on the clipboard and the person is told so.
        return typing_failed(text, "the clipboard cannot tell whether the application read the paste");
    }
    if (*pasted != Pasted::Read) {
        const std::string unread =
            *pasted == Pasted::NotRead
                ? "the application did not read the paste within " + std::to_string(kPasteReadLimit.count()) + " ms"
                : std::string("something else was copied before the application read the paste");
        if (terminal == TerminalKind::NotATerminal && *pasted == Pasted::CopiedOver) {
            // The new owner's copy stays on the clipboard (copied over again, the words would be
            // taken back as well); the words stay in reach of paste-last.
            log_line("dictation", "typing failed: " + unread);
            return std::unexpected(NoticeKind::ClipboardTaken);
        }
        if (terminal == TerminalKind::NotATerminal) return typing_failed(text, unread);
        // A terminal that ignored its paste chord reads typed keys all the same.
        log_line("dictation", unread + ": the words are typed into the terminal");
        auto typed = type_text(terminal_line(text), chars);
        if (!typed) return typing_failed(text, typed.error());
    }
    return chars;
}

std::string TextDelivery::front_process_name() {
    const auto front = desktop_.foreground_window();
    if (front == 0) return {};
    auto path = process_image_path(desktop_.window_owner(front).process);
    return path ? process_name_of(*path) : std::string();
}

Result<void> TextDelivery::release_stuck_modifiers() {
    std::vector<KeyInput> batch;
    for (auto [vk, extended] : kReleasableModifiers) {
        if (keys_.key_down(vk))
            batch.push_back(KeyInput{vk, 0, platform::kKeyEventKeyUp | (extended ? platform::kKeyEventExtended : 0u)});
    }
    std::size_t released = batch.size();
    if (released > 0) {
        // The mask key first, so that lifting a lone Win or Alt does not open the Start menu or a menu bar.
        batch.insert(batch.begin(), {KeyInput{kMaskKey, 0, 0}, KeyInput{kMaskKey, 0, platform::kKeyEventKeyUp}});
        keys_.send_input(batch);
    }
    log_line("dictation", "modifiers still read as held: released " + std::to_string(released));
    if (!wait_modifiers_up(std::chrono::milliseconds(200))) return fail("a modifier key is still held");
    return {};
}

Result<std::uint64_t> TextDelivery::type_text(std::string_view text, std::uint64_t chars) {
    std::vector<KeyInput> events;
    for (char16_t unit : utf8_to_utf16(text)) {
        events.push_back(KeyInput{0, unit, platform::kKeyEventUnicode});
        events.push_back(KeyInput{0, unit, platform::kKeyEventUnicode | platform::kKeyEventKeyUp});
    }
    if (events.empty()) return chars;
    unsigned accepted = keys_.send_input(events);
    if (accepted < events.size())
        return fail("SendInput took " + std::to_string(accepted) + " of " + std::to_string(events.size()) + " strokes");
    return chars;
}

Result<TextDelivery::Pasted> TextDelivery::paste_text(std::string_view text, bool rich, TerminalKind terminal) {
    SavedClipboard saved = clipboard_->save_clipboard();

    std::optional<std::string> fragment;
    if (rich && text.find('\n') != std::string_view::npos && text.find('\t') == std::string_view::npos)
        fragment = build_html_fragment(text);
    std::optional<std::string_view> fragment_view;
    if (fragment) fragment_view = *fragment;

    bool watched = true;
    if (auto promised = clipboard_->promise_words(text, fragment_view, std::move(saved)); !promised) {
        log_line("dictation", "clipboard: the promise failed; the words are placed outright");
        auto placed = clipboard_->place_words_outright(text, fragment_view, std::move(promised.error()));
        if (!placed) return fail(placed.error());
        if (*placed == PrivateClipboard::Placed::TakenBack) return Pasted::Unheld;
        watched = *placed == PrivateClipboard::Placed::Watched;
    }

    const auto watch = taken_back_last_ ? kBeforePasteKeyAfterTakeBack : kBeforePasteKey;
    if (!watched) {
        std::this_thread::sleep_for(kBeforePasteKey);
    } else if (clipboard_->taken_back_before_paste_key(watch)) {
        return Pasted::Unheld;
    }
    // Only a read by the application in front (any of its windows) is the paste's read: the
    // desktop names the process of the reader's window.
    PrivateClipboard::PastingReader pasting;
    if (const auto front = foreground_target(); front && front->process != 0) {
        pasting = [desktop = &desktop_, process = front->process](std::uintptr_t reader) {
            return desktop->window_owner(static_cast<platform::WindowHandle>(reader)).process == process;
        };
    }
    clipboard_->mark_paste_key(PrivateClipboard::UnreadPaste::CallerDecides, std::move(pasting));
    PasteChord chord(keys_, terminal == TerminalKind::ShiftPaste);
    auto pressed = chord.press();
    // Started whether or not the chord worked, so a failed paste never leaves the promise for long.
    // Words nobody can see read stay on the clipboard, as an unread paste's do: nothing is given back.
    if (watched && !clipboard_->start_restore()) clipboard_->restore_clipboard();
    if (!pressed) {
        // Nothing will read it: the words are left on the clipboard by the failure that follows.
        if (watched)
            (void)clipboard_->wait_paste_read(std::chrono::milliseconds(0), PrivateClipboard::WhenUnread::LeaveTheWords);
        return fail(pressed.error());
    }
    if (!watched) return Pasted::Unseen;
    // A terminal is typed into when it did not read: the person's clipboard comes back then.
    const auto unread = terminal == TerminalKind::NotATerminal ? PrivateClipboard::WhenUnread::LeaveTheWords
                                                               : PrivateClipboard::WhenUnread::GiveBack;
    switch (clipboard_->wait_paste_read(kPasteReadLimit, unread)) {
    case PrivateClipboard::PasteRead::Read: return Pasted::Read;
    case PrivateClipboard::PasteRead::NotRead: return Pasted::NotRead;
    case PrivateClipboard::PasteRead::TakenOver: break;
    }
    return Pasted::CopiedOver;
}

// --- a delivery over the installed platform -----------------------------------------------

std::shared_ptr<TextDelivery> make_platform_delivery(const platform::Platform& p) {
    if (!p.desktop || !p.input || !p.clipboard) return nullptr;
    return std::make_shared<TextDelivery>(*p.desktop, *p.input, PrivateClipboard::create(*p.clipboard));
}

std::function<std::optional<TargetWindow>()> foreground_of(std::shared_ptr<TextDelivery> delivery) {
    return [delivery = std::move(delivery)] { return delivery ? delivery->foreground_target() : std::nullopt; };
}

DeliveryAnswer no_desktop_to_type_into() {
    log_line("dictation", "typing failed: no desktop to type into");
    return std::unexpected(NoticeKind::TypingFailed);
}

}  // namespace vexo
