#pragma once
// Notices: every failure of a dictation that a person should see becomes exactly one
// `NoticeKind`, shown as one row of the pill (a note, a "done" row or an error row) with a
// dismiss timer; `show_note` shows a free-text note. What each notice says, the pill's own short
// line and button included, is one table in notices.cpp: the pill page draws the words it is sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace vexo {

struct NoticeKind {
    enum Kind {
        NoMic,
        MicBlocked,
        NothingHeard,
        MicDead,
        MicLost,
        Offline,
        SavedOffline,
        SavedSlow,
        SavedRefused,  // the service refused the clip for now; it is kept and sent again
        SavedWaiting,  // ... and asked for a wait longer than the time its words can be typed in
        DiskFull,
        DiskFullCopied,  // the disk is full, and the words heard before are on the clipboard
        SignedOut,
        FocusMoved,
        VexoFocused,
        SecureField,
        AppBusy,  // the focused field's application never said whether it takes a password
        TypingFailed,
        ClipboardTaken,
        Cancelled,
        Server,
    };
    Kind kind = Server;
    std::string code;          // Server: the service's code (may be empty)
    std::uint16_t status = 0;  // Server: the HTTP status
    // Server: the wait the service asked for (Retry-After) in seconds; 0 when it gave one that
    // names no number of seconds.
    std::optional<std::uint32_t> retry_after_s;

    NoticeKind() = default;
    NoticeKind(Kind k) : kind(k) {}  // NOLINT: a fixed kind reads as itself
    static NoticeKind server(std::string code, std::uint16_t status) {
        NoticeKind n(Server);
        n.code = std::move(code);
        n.status = status;
        return n;
    }
    bool operator==(const NoticeKind& other) const {
        return kind == other.kind && (kind != Server || (code == other.code && status == other.status));
    }
};

std::string notice_code(const NoticeKind& kind);
// The kind's own name, as written here ("SavedOffline"), for logs of what a notice was.
std::string notice_kind_name(NoticeKind::Kind kind);
// Whether the notice ends its dictation as failed: not when the words were copied, shown or kept to
// be sent later.
bool notice_is_failure(const NoticeKind& kind);
int notice_dismiss_ms(std::string_view code);

// The pill's own row for an error code: its short line and the button's action and label.
struct NoticePillWords {
    std::string_view line;
    std::string_view act;
    std::string_view button;
};
// None for a code whose row says its title (the page's own fallback).
std::optional<NoticePillWords> notice_pill_words(std::string_view code);
// Every code with words of its own, in the table's order.
std::vector<std::pair<std::string_view, NoticePillWords>> notice_pill_rows();
// Every row of the table as the pill page gets it (its state with the pill's words), by the row's
// name; the service's rows as their answers choose them.
std::vector<std::pair<std::string_view, Json>> notice_table_states();
// Adds the pill's words (`line`, `act`, `button`) to an error state whose code has them: the pill
// surface does so as the state leaves for the page.
void add_pill_words(Json& state);

// The pill state of a notice; `words` is the word count of the latest finished text and
// `secure_words` the words held back from a password field (SecureField only).
Json notice_state(const NoticeKind& kind, std::uint64_t words, const std::string& secure_words);

// Showing them is the notice board's (notice_board.hpp): the row's state sits in the pipeline's
// flags.

// One step of a row's dismiss timer (taken every 100 ms).
struct NoticeTimerStep {
    enum class Action { Continue, End, EndClear, Hide } action = Action::Continue;
    int remaining = 0;
};
NoticeTimerStep notice_timer_step(std::uint64_t row, std::uint64_t hold, int remaining, std::uint64_t current_row,
                                  bool shown, bool held, std::uint64_t current_hold, bool recording_now);

}  // namespace vexo
