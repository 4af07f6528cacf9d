#pragma once
// Text delivery: puts the final words into the window that had the focus when the hold began,
// typed as one batch of Unicode keystrokes when short and on one line, else pasted through the
// private clipboard (with an HTML fragment for rich-text applications) and the read of the paste
// waited for: a paste nobody read is typed instead into a terminal, else it fails with the words
// left on the clipboard. Terminals that paste on no key are typed into. Refuses password fields,
// notices a moved focus or one of our own windows in front, and copes with modifiers still held.
// Blocking: runs on the blocking pool, never on the main thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/notices.hpp"
#include "platform/platform.hpp"
#include "dictation/private_clip.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"

namespace vexo {

// The window a delivery aims at and the process of the thread that owns it.
struct TargetWindow {
    platform::WindowHandle window = 0;
    std::uint32_t process = 0;
    friend bool operator==(const TargetWindow&, const TargetWindow&) = default;
};

// What the caller already knows of the keyboard focus: a delivery whose caller just asked whether
// it is a password field is handed the answer instead of asking the desktop again. NotSaid: the
// field's application was asked and did not answer in time (it is busy); the delivery asks again.
enum class FocusField { Unknown, Password, Other, NotSaid };

// How long a delivery keeps asking a busy application whether its field takes a password before
// it gives up typing into it.
inline constexpr std::chrono::milliseconds kFieldAnswerPatience{20000};

// What a delivery does with words the clipboard will not hold (another program took it back
// before the paste key): says so, the words kept for paste-last, or types them instead (paste-last:
// the person asked for them again).
enum class UnheldWords { Said, Typed };

// The number of characters delivered (Unicode scalar values), or the notice: FocusMoved,
// VexoFocused, TypingFailed or AppBusy (the focused field's application never said whether it
// takes a password) with the words already on the clipboard, SecureField with the words in the
// delivery's password slot (`take_secure_field_words`) and nowhere else, ClipboardTaken when
// another owner took the clipboard before the paste was read (the words are on it no more).
using DeliveryAnswer = std::expected<std::uint64_t, NoticeKind>;

// Process names (lower case, no folder, no ".exe") whose pastes also carry the HTML fragment.
inline constexpr std::array<std::string_view, 15> rich_text_apps{
    "olk",     "arc",     "brave",   "opera",   "chrome",   "msedge",    "safari",     "winword",
    "outlook", "onenote", "firefox", "vivaldi", "powerpnt", "onenoteim", "thunderbird"};

// How a terminal takes long words: none pastes on Ctrl+V. xterm and its kin paste the clipboard on
// no key at all (Shift+Insert gives the primary selection), so they are typed into; the others
// paste on Ctrl+Shift+V.
enum class TerminalKind { NotATerminal, TypedInto, ShiftPaste };
// By process name (as `process_name_of` gives it).
TerminalKind terminal_kind(std::string_view process_name);
// The words as typed into a terminal: a line break or a tab typed there would run or complete a
// command, so each becomes a space (a CR LF pair one space).
std::string terminal_line(std::string_view text);

std::string html_escape(std::string_view text);
// Paragraphs ("<p>" lines joined by "<br>") and lists ("ol"/"ul") of a multi-line text.
std::string build_html_fragment(std::string_view text);
// The name with every trailing ".exe" removed.
std::string strip_exe(std::string_view name);
// The process name a path gives: the part after the last "\" or "/", ASCII lower-cased, stripped.
std::string process_name_of(std::string_view path);

// EnumWindows callback for paste-last: fills the record with the first suitable window. Answers
// whether the enumeration goes on.
struct FindTargetRecord {
    bool found = false;
    platform::WindowHandle window = 0;
    platform::ProcessId process = 0;
    platform::ProcessId own_process = 0;
};
bool find_target_window(platform::Desktop& desktop, platform::WindowHandle window, FindTargetRecord& record);

// The delivery into the focused window with the private clipboard it pastes through and the
// password field's words slot. The program makes one over its platform at assembly and hands it to
// the pipeline; tests make theirs over a simulated desktop.
class TextDelivery {
public:
    // `field_patience`: how long a busy application is asked whether its field takes a password.
    TextDelivery(platform::Desktop& desktop, platform::Input& keys, std::shared_ptr<PrivateClipboard> clipboard,
                 std::chrono::milliseconds field_patience = kFieldAnswerPatience);

    // `field` is asked afresh when unknown, or when the delivery gave the focus back to the target.
    // A field whose application did not answer is asked again until it does: nothing is typed into
    // a field that may take a password.
    DeliveryAnswer deliver_text(std::optional<TargetWindow> target, std::string_view text,
                                FocusField field = FocusField::Unknown, UnheldWords unheld = UnheldWords::Said);
    // The words of the latest delivery that met a password field, taken out of the slot (which is
    // left empty); none when there are none.
    std::optional<std::string> take_secure_field_words();
    PrivateClipboard& clipboard() { return *clipboard_; }

    // The window in front and its process; none when no window is in front.
    std::optional<TargetWindow> foreground_target();
    // Whether the keyboard focus of the window in front is a password field (Password), another
    // field (Other), or a field whose application did not answer in time (NotSaid).
    FocusField focused_field();
    bool focus_is_password() { return focused_field() == FocusField::Password; }
    // True as soon as none of the waited-for modifiers reads as down; false after the limit.
    bool wait_modifiers_up(std::chrono::milliseconds limit);
    std::optional<std::string> process_image_path(platform::ProcessId process);

private:
    DeliveryAnswer copied(std::string_view text, NoticeKind notice);
    DeliveryAnswer typing_failed(std::string_view text, const std::string& failure);
    Result<void> release_stuck_modifiers();
    Result<std::uint64_t> type_text(std::string_view text, std::uint64_t chars);
    // The answer of a busy application's field, asked again until it says or the patience ends
    // (NotSaid then).
    FocusField await_field_answer();
    // Unheld: another program took the clipboard back before the paste key, which was not pressed.
    // Unseen: the words were placed where nobody can tell whether the application read them.
    enum class Pasted { Read, NotRead, CopiedOver, Unheld, Unseen };
    Result<Pasted> paste_text(std::string_view text, bool rich, TerminalKind terminal);
    // The process name of the window in front; empty when there is none or it cannot be read.
    std::string front_process_name();

    platform::Desktop& desktop_;
    platform::Input& keys_;
    const std::shared_ptr<PrivateClipboard> clipboard_;
    const std::chrono::milliseconds field_patience_;
    // Another program took the clipboard back from the latest paste: the next one is watched
    // longer before its paste key.
    std::atomic<bool> taken_back_last_{false};

    std::mutex secure_mutex_;
    std::optional<std::string> secure_field_words_;
};

// A delivery (with a private clipboard of its own) over the installed platform's desktop, keys and
// clipboard; none while the platform lacks one of them.
std::shared_ptr<TextDelivery> make_platform_delivery(const platform::Platform& facilities);

// The window in front as `delivery` reads it (none without a delivery): a hold's target at key-down.
std::function<std::optional<TargetWindow>()> foreground_of(std::shared_ptr<TextDelivery> delivery);

// What a delivery that cannot be made answers: logged as a failed typing.
DeliveryAnswer no_desktop_to_type_into();

}  // namespace vexo
