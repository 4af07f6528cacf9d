#include "dictation/notices.hpp"

#include <algorithm>

namespace vexo {
namespace {

struct Row {
    const char* title;
    const char* code;
};

Row server_row(const NoticeKind& k) {
    const auto& c = k.code;
    const auto s = k.status;
    if (c == "no_model" || s == 409) return {"Dictation is not set up yet", "no_model"};
    if (c == "dictation_words_used") return {"Out of words", "out_of_words"};
    if (c == "dictation_plan_unchecked") {
        const char* code = s == 402 ? "budget_exceeded"
                           : s == 429 ? "rate_limited"
                           : (s == 401 || s == 403) ? "signed_out"
                           : s == 413 ? "too_long"
                                      : "server";
        return {"Could not check your plan", code};
    }
    if (c == "budget_exceeded" || s == 402) return {"Dictation is paused", "budget_exceeded"};
    if (c == "rate_limited" || s == 429) return {"Dictation is resting for a minute", "rate_limited"};
    if (c == "too_long") return {"That was too long", "too_long"};
    if (s == 401 || s == 403) return {"Sign in to dictate", "signed_out"};
    if (s == 413) return {"That was too long", "too_long"};
    return {"Could not turn speech into text", "server"};
}

std::string server_body(std::string_view title) {
    if (title == "Dictation is not set up yet")
        return "Nobody has set up dictation here yet, so your words were not typed. Ask your admin to set it up.";
    if (title == "Out of words")
        return "Your plan's words are used, so your words were not typed. Upgrade for more words, or they come back when "
               "your count starts again.";
    if (title == "Could not check your plan")
        return "Your plan could not be checked just now, so your words were not typed. Try again in a moment.";
    if (title == "Dictation is paused")
        return "The spending limit is used up for now, so your words were not typed. Ask your admin to raise it, then "
               "try again.";
    if (title == "Dictation is resting for a minute")
        return "Vorlo's server takes one person's dictations only so often, and this minute's share is used up. It opens "
               "again by itself within a minute; this clip was not sent.";
    if (title == "That was too long")
        return "Dictation takes up to two minutes at a time, so this was not sent. Say it in shorter parts.";
    if (title == "Sign in to dictate")
        return "Your Vorlo session could not be used for dictation, so your words were not sent. Sign in again from the "
               "Vorlo tray icon, then try again.";
    return "The speech service had a problem, so nothing was typed. Try again in a moment.";
}

Json error_row(std::string code, std::string title, std::string body) {
    int ms = notice_dismiss_ms(code);
    return Json{{"state", "error"}, {"code", std::move(code)}, {"title", std::move(title)}, {"body", std::move(body)},
                {"dismissMs", ms}};
}

}  // namespace

std::string notice_code(const NoticeKind& k) {
    switch (k.kind) {
        case NoticeKind::NoMic: return "no_mic";
        case NoticeKind::MicBlocked: return "mic_blocked";
        case NoticeKind::NothingHeard: return "nothing_heard";
        case NoticeKind::MicDead: return "mic_dead";
        case NoticeKind::MicLost: return "mic_lost";
        case NoticeKind::Offline: return "offline";
        case NoticeKind::SavedOffline: return "saved_offline";
        case NoticeKind::SavedSlow: return "saved_slow";
        case NoticeKind::SavedRefused: return "saved_refused";
        case NoticeKind::DiskFull: return "disk_full";
        case NoticeKind::SignedOut: return "signed_out";
        case NoticeKind::FocusMoved: return "focus_moved";
        case NoticeKind::VexoFocused: return "vexo_focused";
        case NoticeKind::SecureField: return "secure_field";
        case NoticeKind::TypingFailed: return "typing_failed";
        case NoticeKind::ClipboardTaken: return "clipboard_taken";
        case NoticeKind::Cancelled: return "cancelled";
        case NoticeKind::Server: return k.code.empty() ? "http_" + std::to_string(k.status) : k.code;
    }
    return "server";
}

int notice_dismiss_ms(std::string_view code) {
    for (std::string_view long_one :
         {"mic_dead", "mic_blocked", "signed_out", "out_of_words", "secure_field", "disk_full", "mic_lost"})
        if (code == long_one) return 7000;
    return 4000;
}

Json notice_state(const NoticeKind& k, std::uint64_t words, const std::string& secure_words) {
    switch (k.kind) {
        case NoticeKind::SavedOffline:
            return Json{{"state", "note"}, {"text", "Offline · saving your words"}, {"hold", false}, {"ms", 3200}};
        case NoticeKind::SavedSlow:
            return Json{{"state", "note"}, {"text", "The service is slow · your words are kept"}, {"hold", false}, {"ms", 3600}};
        case NoticeKind::SavedRefused:
            return Json{{"state", "note"},
                        {"text", "The service is busy · your words are kept and will be sent"},
                        {"hold", false},
                        {"ms", 3600}};
        case NoticeKind::FocusMoved:
        case NoticeKind::VexoFocused:
        case NoticeKind::TypingFailed:
            return Json{{"state", "done"}, {"how", "copied"}, {"words", words}, {"dismissMs", 4000}};
        case NoticeKind::SecureField:
            return Json{{"state", "done"},
                        {"how", "shown"},
                        {"words", words},
                        {"text", secure_words},
                        {"line", "Password fields stay private, so Vorlo did not type or copy your words. Type them in yourself."},
                        {"dismissMs", 7000}};
        case NoticeKind::NoMic:
            return error_row("no_mic", "No microphone",
                             "Vorlo could not hear you because no microphone was found. Plug one in, then try again.");
        case NoticeKind::MicBlocked:
            return error_row("mic_blocked", "The microphone is blocked",
                             "This computer's privacy settings keep Vorlo from the microphone, so nothing was heard. Allow "
                             "it in your microphone settings, then try again.");
        case NoticeKind::NothingHeard:
            return error_row("nothing_heard", "Nothing heard",
                             "The recording was silent, so nothing was typed. Hold the keys while you speak, then let go.");
        case NoticeKind::MicDead:
            return error_row("mic_dead", "Vorlo can't hear your microphone",
                             "The microphone gave only silence three times in a row. Check that the right one is chosen "
                             "and that it is not muted.");
        case NoticeKind::MicLost:
            return error_row("mic_lost", "The microphone went away",
                             "Your microphone stopped while you were dictating, so your words were not typed. What was "
                             "heard is kept: Paste last dictation puts it in.");
        case NoticeKind::Offline:
            return error_row("offline", "Vorlo could not be reached",
                             "The request to Vorlo's server did not get through, twice, so your words were not typed. Your "
                             "connection may be off, or it dropped for a moment: try once more.");
        case NoticeKind::DiskFull:
            return error_row("disk_full", "Your disk is full",
                             "Vorlo could not keep your recording to send it later because this computer's disk is "
                             "full. Free some space, then try again.");
        case NoticeKind::SignedOut:
            return error_row("signed_out", "Sign in to dictate",
                             "Your Vorlo session has ended, so your words were not sent. Sign in from the Vorlo tray icon, "
                             "then try again.");
        case NoticeKind::ClipboardTaken:
            return error_row("clipboard_taken", "Your words were not pasted",
                             "Another program took the clipboard back before your words were pasted, so they were not "
                             "typed or copied. They are kept: Paste last dictation puts them in.");
        case NoticeKind::Cancelled:
            return error_row("server", "Stopped",
                             "You stopped before the words were typed. They are kept: Paste last dictation puts them in.");
        case NoticeKind::Server: {
            auto row = server_row(k);
            return error_row(row.code, row.title, server_body(row.title));
        }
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
