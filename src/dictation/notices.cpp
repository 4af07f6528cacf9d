#include "dictation/notices.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>

namespace vexo {
namespace {

// How a notice shows on the pill: an error row, a note, or a "done" row that says the words were
// copied or shows the words a password field kept back.
enum class Shape { Error, Note, Copied, Shown };

// What each notice says, one row each. `kind` is the notice's own (Server for the rows the
// service's answers choose between); `key` names it in logs and analytics, and is the kind's own
// name in snake case. `code` is the pill row it shows as: a notice that borrows another's row names
// that row's code, and the row whose key is the code gives the pill's short line and button and how
// long the row stays.
struct NoticeRow {
    NoticeKind::Kind kind;
    std::string_view key;
    Shape shape;
    std::string_view code;
    std::string_view title;  // a note's text; for a shown row, the line read out with the words
    std::string_view body;
    NoticePillWords pill;    // none: the pill's row says the title
    int ms;                  // how long the row stays; a note's own time
    // An error row whose words went onto the clipboard whole: the dictation ends as copied, not
    // failed. (The other shapes' words are copied, shown or kept by their shape.)
    bool copied = false;
};

using K = NoticeKind;
constexpr std::array kRows = std::to_array<NoticeRow>({
    {K::NoMic, "no_mic", Shape::Error, "no_mic", "No microphone",
     "Vorlo could not hear you because no microphone was found. Plug one in, then try again.",
     {"No microphone found", "retry", "Try again"}, 4000},
    {K::MicBlocked, "mic_blocked", Shape::Error, "mic_blocked", "The microphone is blocked",
     "This computer's privacy settings keep Vorlo from the microphone, so nothing was heard. Allow it in your "
     "microphone settings, then try again.",
     {"The microphone is blocked for Vorlo", "mic_settings", "Open settings"}, 7000},
    {K::NothingHeard, "nothing_heard", Shape::Error, "nothing_heard", "Nothing heard",
     "The recording was silent, so nothing was typed. Hold the keys while you speak, then let go.",
     {"Didn't catch that", "retry", "Try again"}, 4000},
    {K::MicDead, "mic_dead", Shape::Error, "mic_dead", "Vorlo can't hear your microphone",
     "The microphone gave only silence three times in a row. Check that the right one is chosen and that it is not "
     "muted.",
     {"Vorlo can't hear your microphone", "mic_check", "Check microphone"}, 7000},
    {K::MicLost, "mic_lost", Shape::Error, "mic_lost", "The microphone went away",
     "Your microphone stopped while you were dictating, so your words were not typed. What was heard is kept: Paste "
     "last dictation puts it in.",
     {}, 7000},
    {K::Offline, "offline", Shape::Error, "offline", "Vorlo could not be reached",
     "The request to Vorlo's server did not get through, twice, so your words were not typed. Your connection may be "
     "off, or it dropped for a moment: try once more.",
     {"Vorlo could not be reached just now", "retry", "Try again"}, 4000},
    {K::SavedOffline, "saved_offline", Shape::Note, "", "Offline · saving your words", "", {}, 3200},
    {K::SavedSlow, "saved_slow", Shape::Note, "", "The service is slow · your words are kept", "", {}, 3600},
    {K::SavedRefused, "saved_refused", Shape::Note, "", "The service is busy · your words are kept and will be sent",
     "", {}, 3600},
    // The service's wait outlasts the time the words can be typed in: they are copied when sent.
    {K::SavedWaiting, "saved_waiting", Shape::Note, "",
     "The service asks for a wait · your words are kept, sent and copied after it, or sent from the tray", "", {},
     6000},
    // No "Try again" on a full disk: the next dictation would be lost the same way.
    {K::DiskFull, "disk_full", Shape::Error, "disk_full", "Your disk is full",
     "Vorlo could not keep your recording to send it later because this computer's disk is full. Free some space, "
     "then try again.",
     {"Your disk is full. Free some space, then try again", "dismiss", "OK"}, 7000},
    // The same full disk, with the words heard live before the service went put on the clipboard.
    {K::DiskFullCopied, "disk_full_copied", Shape::Error, "disk_full_copied", "Your disk is full",
     "Vorlo could not keep your recording to send it later because this computer's disk is full. The words heard "
     "before that are on the clipboard: paste them with Ctrl+V. Free some space before you dictate again.",
     {"Disk full: your words are on the clipboard. Free some space first", "dismiss", "OK"}, 7000},
    {K::SignedOut, "signed_out", Shape::Error, "signed_out", "Sign in to dictate",
     "Your Vorlo session has ended, so your words were not sent. Sign in from the Vorlo tray icon, then try again.",
     {"Sign in to dictate", "signin", "Sign in"}, 7000},
    {K::FocusMoved, "focus_moved", Shape::Copied, "", "", "", {}, 4000},
    {K::VexoFocused, "vexo_focused", Shape::Copied, "", "", "", {}, 4000},
    {K::SecureField, "secure_field", Shape::Shown, "secure_field",
     "Password fields stay private, so Vorlo did not type or copy your words. Type them in yourself.", "",
     {"Password box: on the clipboard, paste it yourself", "dismiss", "OK"}, 7000},
    {K::AppBusy, "app_busy", Shape::Error, "app_busy", "The app did not answer",
     "The app you dictated into did not answer, so Vorlo could not tell whether its box takes a password and did "
     "not type your words. They are on the clipboard: paste them yourself.",
     {"App busy: on the clipboard, paste it yourself", "dismiss", "OK"}, 7000, true},
    {K::TypingFailed, "typing_failed", Shape::Copied, "", "", "", {}, 4000},
    {K::ClipboardTaken, "clipboard_taken", Shape::Error, "clipboard_taken", "Your words were not pasted",
     "Another program took the clipboard back before your words were pasted, so they were not typed or copied. They "
     "are kept: Paste last dictation puts them in.",
     {"Not pasted. Paste last dictation puts it in", "dismiss", "OK"}, 4000},
    {K::Cancelled, "cancelled", Shape::Error, "server", "Stopped",
     "You stopped before the words were typed. They are kept: Paste last dictation puts them in.", {}, 0},

    // The service's answers (`server_row` chooses).
    {K::Server, "server", Shape::Error, "server", "Could not turn speech into text",
     "The speech service had a problem, so nothing was typed. Try again in a moment.", {}, 4000},
    {K::Server, "no_model", Shape::Error, "no_model", "Dictation is not set up yet",
     "Nobody has set up dictation here yet, so your words were not typed. Ask your admin to set it up.",
     {"Dictation is not set up. Ask your admin", "dismiss", "OK"}, 4000},
    {K::Server, "out_of_words", Shape::Error, "out_of_words", "Out of words",
     "Your plan's words are used, so your words were not typed. Upgrade for more words, or they come back when your "
     "count starts again.",
     {"Out of words", "upgrade", "Upgrade"}, 7000},
    // Its row follows the answer's status (`plan_unchecked_code`).
    {K::Server, "plan_unchecked", Shape::Error, "", "Could not check your plan",
     "Your plan could not be checked just now, so your words were not typed. Try again in a moment.", {}, 0},
    {K::Server, "budget_exceeded", Shape::Error, "budget_exceeded", "Dictation is paused",
     "The spending limit is used up for now, so your words were not typed. Ask your admin to raise it, then try "
     "again.",
     {"Dictation is paused. Ask your admin", "dismiss", "OK"}, 4000},
    {K::Server, "rate_limited", Shape::Error, "rate_limited", "Dictation is resting for a minute",
     "Vorlo's server takes one person's dictations only so often, and this minute's share is used up. It opens again "
     "by itself within a minute; this clip was not sent.",
     {"Dictation is resting for a minute", "dismiss", "OK"}, 4000},
    {K::Server, "too_long", Shape::Error, "too_long", "That was too long",
     "Dictation takes up to two minutes at a time, so this was not sent. Say it in shorter parts.",
     {"Too long. Say it in shorter parts", "retry", "Try again"}, 4000},
    {K::Server, "session_refused", Shape::Error, "signed_out", "Sign in to dictate",
     "Your Vorlo session could not be used for dictation, so your words were not sent. Sign in again from the Vorlo "
     "tray icon, then try again.",
     {}, 0},
});

// The table holds one row per notice kind, in the order of `NoticeKind::Kind` (Server's is the
// service's plain answer, "server"); the service's other answers follow. A kind without its row
// fails the build here.
constexpr bool rows_in_order() {
    std::size_t i = 0;
    for (; i < kRows.size() && kRows[i].kind != K::Server; ++i)
        if (kRows[i].kind != static_cast<K::Kind>(i)) return false;
    if (i != static_cast<std::size_t>(K::Server) || i == kRows.size() || kRows[i].key != "server") return false;
    for (; i < kRows.size(); ++i)
        if (kRows[i].kind != K::Server) return false;
    return true;
}
static_assert(rows_in_order(), "one row per notice kind, in the order of NoticeKind, then the service's answers");

const NoticeRow& row_of(NoticeKind::Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

const NoticeRow& row_named(std::string_view key) {
    for (const auto& row : kRows)
        if (row.key == key) return row;
    return row_of(K::Server);
}

const NoticeRow* row_of_code(std::string_view code) {
    for (const auto& row : kRows)
        if (row.key == code && row.code == code) return &row;
    return nullptr;
}

std::string_view plan_unchecked_code(std::uint16_t s) {
    if (s == 402) return "budget_exceeded";
    if (s == 429) return "rate_limited";
    if (s == 401 || s == 403) return "signed_out";
    if (s == 413) return "too_long";
    return "server";
}

// The service's answer as a row, and the pill row it shows as.
std::pair<const NoticeRow&, std::string_view> server_row(const NoticeKind& k) {
    const auto& c = k.code;
    const auto s = k.status;
    const auto named = [](std::string_view key) -> std::pair<const NoticeRow&, std::string_view> {
        const NoticeRow& row = row_named(key);
        return {row, row.code};
    };
    if (c == "no_model" || s == 409) return named("no_model");
    if (c == "dictation_words_used") return named("out_of_words");
    if (c == "dictation_plan_unchecked") return {row_named("plan_unchecked"), plan_unchecked_code(s)};
    if (c == "budget_exceeded" || s == 402) return named("budget_exceeded");
    if (c == "rate_limited" || s == 429) return named("rate_limited");
    if (c == "too_long") return named("too_long");
    if (s == 401 || s == 403) return named("session_refused");
    if (s == 413) return named("too_long");
    return named("server");
}

Json error_row(std::string_view code, const NoticeRow& row) {
    return Json{{"state", "error"},
                {"code", std::string(code)},
                {"title", std::string(row.title)},
                {"body", std::string(row.body)},
                {"dismissMs", notice_dismiss_ms(code)}};
}

}  // namespace

std::string notice_code(const NoticeKind& k) {
    if (k.kind == NoticeKind::Server) return k.code.empty() ? "http_" + std::to_string(k.status) : k.code;
    return std::string(row_of(k.kind).key);
}

std::string notice_kind_name(NoticeKind::Kind kind) {
    std::string name;
    bool word_start = true;
    for (const char c : row_of(kind).key) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return name;
}

bool notice_is_failure(const NoticeKind& k) {
    const NoticeRow& row = row_of(k.kind);
    return row.shape == Shape::Error && !row.copied;
}

int notice_dismiss_ms(std::string_view code) {
    const NoticeRow* row = row_of_code(code);
    return row ? row->ms : 4000;
}

std::optional<NoticePillWords> notice_pill_words(std::string_view code) {
    const NoticeRow* row = row_of_code(code);
    if (!row || row->pill.line.empty()) return std::nullopt;
    return row->pill;
}

std::vector<std::pair<std::string_view, NoticePillWords>> notice_pill_rows() {
    std::vector<std::pair<std::string_view, NoticePillWords>> rows;
    for (const auto& row : kRows)
        if (row.key == row.code && !row.pill.line.empty()) rows.emplace_back(row.code, row.pill);
    return rows;
}

std::vector<std::pair<std::string_view, Json>> notice_table_states() {
    std::vector<std::pair<std::string_view, Json>> states;
    for (const auto& row : kRows) {
        // A service's row that follows the answer's status says its own title on the plain row.
        Json state = row.kind != K::Server ? notice_state(row.kind, 3, "the words kept back")
                                           : error_row(row.code.empty() ? "server" : row.code, row);
        add_pill_words(state);
        states.emplace_back(row.key, std::move(state));
    }
    return states;
}

void add_pill_words(Json& state) {
    if (!state.is_object()) return;
    const auto shape = state.find("state");
    if (shape == state.end() || *shape != "error") return;
    const auto code = state.find("code");
    if (code == state.end() || !code->is_string()) return;
    const auto words = notice_pill_words(code->get<std::string>());
    if (!words) return;
    state["line"] = std::string(words->line);
    state["act"] = std::string(words->act);
    state["button"] = std::string(words->button);
}

Json notice_state(const NoticeKind& k, std::uint64_t words, const std::string& secure_words) {
    if (k.kind == NoticeKind::Server) {
        auto [row, code] = server_row(k);
        return error_row(code, row);
    }
    const NoticeRow& row = row_of(k.kind);
    switch (row.shape) {
        case Shape::Note:
            return Json{{"state", "note"}, {"text", std::string(row.title)}, {"hold", false}, {"ms", row.ms}};
        case Shape::Copied:
            return Json{{"state", "done"}, {"how", "copied"}, {"words", words}, {"dismissMs", row.ms}};
        case Shape::Shown:
            return Json{{"state", "done"},
                        {"how", "shown"},
                        {"words", words},
                        {"text", secure_words},
                        {"line", std::string(row.title)},
                        {"dismissMs", row.ms}};
        case Shape::Error:
            return error_row(row.code, row);
    }
    return Json::object();
}

NoticeTimerStep notice_timer_step(std::uint64_t row, std::uint64_t hold, int remaining, std::uint64_t current_row,
                                  bool shown, bool held, std::uint64_t current_hold, bool recording_now) {
    using A = NoticeTimerStep::Action;
    if (current_row != row || !shown) return {A::End, remaining};
    if (current_hold != hold || recording_now) return {A::EndClear, remaining};
    if (!held) remaining = std::max(0, remaining - 100);
    if (remaining > 0) return {A::Continue, remaining};
    return {A::Hide, 0};
}

}  // namespace vexo
