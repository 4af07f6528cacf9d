/*
 * Implements the live speech socket's pure decisions: the socket URL, header checks, log stamps, a
 * voice detector that marks pause points in the held audio, the plan for resending audio on a new
 * socket, the no-words and parked-socket deadlines, and how each server message and each way of
 * ending maps to changes in the words and an outcome. The socket shell feeds it samples, messages
 * and the current time, and acts on what comes back. The functions keep no state of their own: the
 * audio and words they are given persist between calls, so detect_voice must see every sample, in
 * order, for resend_plan and after_reconnect to line up with what was sent.
 */
#include "dictation/live_protocol.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

namespace vexo {
namespace {

// Truncates toward zero, so 1999 ms of steady clock reads as 1999 and 999 ms reads as 0 in
// whole_s.
std::int64_t whole_ms(LiveClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
std::int64_t whole_s(LiveClock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Absent keys and values that are not booleans both count as false.
bool is_true(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && json_bool(*it).value_or(false);
}

// None when the key is absent; otherwise whatever json_text makes of the value.
std::optional<std::string> text_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return json_text(*it);
}

std::optional<std::uint64_t> u64_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return json_u64(*it);
}

// The text stored under `key`, in place (a message's texts are moved out, not copied); none when
// absent or not a text.
std::string* text_at(Json& obj, const char* key) {
    // Returns a pointer into `obj`, so it stays valid only while `obj` lives and the entry is not
    // removed; callers may move the string out through it.
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<std::string&>();
}

// Puts `value` in `field`, noting whether that changed it. Every message of a hold passes here,
// so the words are compared field by field as they are written rather than copied whole first.
template <class T, class V>
void put_noting(T& field, V&& value, bool& changed) {
    // Only `==` is needed of the types; `changed` is only ever set to true here, never cleared, so
    // one flag can gather many fields.
    if (!(field == value)) {
        field = std::forward<V>(value);
        changed = true;
    }
}

// A segment as a message gives it: its text (empty when not a text) and whether it is final.
std::string_view segment_text(const Json& s) {
    // The view points into `s`, so it must not outlive the message it came from; a segment that is
    // not an object reads as empty text.
    if (!s.is_object()) return {};
    auto it = s.find("text");
    return it != s.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}
bool segment_final(const Json& s) { return s.is_object() && is_true(s, "final"); }

// Whether a message's segments are the ones already held (most interim messages repeat them).
bool same_segments(const Json& given, const std::vector<LiveSegment>& held) {
    // The caller has checked that `given` is an array; a size mismatch answers at once without
    // looking at any text.
    if (given.size() != held.size()) return false;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i].final != segment_final(given[i]) || held[i].text != segment_text(given[i])) return false;
    }
    return true;
}

}  // namespace

std::string live_socket_url(std::string_view origin, std::string_view feature, std::optional<std::string_view> language) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    std::string url;
    if (origin.starts_with("https://")) url = "wss://" + std::string(origin.substr(8));
    else if (origin.starts_with("http://")) url = "ws://" + std::string(origin.substr(7));
    else url = std::string(origin);
    url += "/api/v1/speech/listen?feature=";
    url += feature.empty() ? std::string_view("desktop_dictation") : feature;
    // A language with any other character, such as a space or "&", is left out entirely rather
    // than escaped, so it can never add a query parameter of its own.
    if (language && !language->empty() &&
        std::all_of(language->begin(), language->end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        })) {
        url += "&language=";
        url += *language;
    }
    return url;
}

// An empty value passes; the cast keeps bytes from 0x80 up from turning negative, and they fail
// the range test either way, so any UTF-8 beyond ASCII is refused.
bool header_value_ok(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7F);
    });
}

// Only the time of day is kept: 3723004 ms gives "01:02:03.004Z". The buffer has no terminating
// zero, and all 13 characters are copied by length.
std::string log_stamp_at(std::uint64_t ms) {
    // Made at every tick and every message of a live socket, logged rarely: digits by hand
    // rather than through the formatted printer.
    const auto day = unsigned(ms % 86400000ULL);
    char text[13] = {'0', '0', ':', '0', '0', ':', '0', '0', '.', '0', '0', '0', 'Z'};
    auto two = [&](std::size_t at, unsigned v) {
        text[at] = char('0' + v / 10);
        text[at + 1] = char('0' + v % 10);
    };
    two(0, day / 3600000);
    two(3, day / 60000 % 60);
    two(6, day / 1000 % 60);
    const unsigned milli = day % 1000;
    text[9] = char('0' + milli / 100);
    text[10] = char('0' + milli / 10 % 10);
    text[11] = char('0' + milli % 10);
    return std::string(text, sizeof text);
}

std::string log_stamp() { return log_stamp_at(now_ms()); }

std::string socket_span_text(std::chrono::milliseconds open_for, const LiveAudio& audio) {
    // The audio is the whole session's held samples, at 16 samples per ms: 24000 samples read as
    // 1500 ms.
    return std::to_string(open_for.count()) + " ms open, " + std::to_string(audio.samples.size() * 1000 / kLiveRate) +
           " ms of audio";
}

// Counts from the later of the first voice and the socket's start. Not yet ready, it allows 12 s;
// once ready, 4 s after the later of that point and the ready time. Example: start 0, voice at 1
// s, ready at 3 s gives 7 s.
LiveTime no_words_deadline(std::optional<LiveTime> first_voice_at, LiveTime started_at, std::optional<LiveTime> ready_at) {
    LiveTime t = first_voice_at ? std::max(*first_voice_at, started_at) : started_at;
    if (!ready_at) return t + std::chrono::seconds(12);
    return std::max(t, *ready_at) + std::chrono::seconds(4);
}

// Each step of 640 samples (40 ms at 16 kHz) is measured by its RMS level against 6% of the
// loudest level seen so far, with a floor of 250, so a loud talker raises the bar for what counts
// as voice.
DetectorStep detect_voice(LiveAudio& audio, std::span<const std::int16_t> fresh, LiveTime now) {
    DetectorStep step;
    audio.samples.append(fresh);
    bool pause = false;
    // A short last window still counts: `len` shrinks to what is left, and the quiet run grows by
    // exactly that many samples.
    for (std::size_t i = 0; i < fresh.size(); i += 640) {
        std::size_t len = std::min<std::size_t>(640, fresh.size() - i);
        float sum = 0.0f;
        for (std::size_t k = i; k < i + len; ++k) {
            float v = float(fresh[k]);
            sum += v * v;
        }
        float level = std::sqrt(sum / float(len));
        audio.peak = std::isnan(audio.peak) ? level : std::max(audio.peak, level);
        float threshold = std::max(audio.peak * 0.06f, 250.0f);
        // A pause needs 9600 quiet samples (600 ms) after voice; clearing `voiced` keeps one
        // stretch of silence from marking a second pause until voice returns.
        if (level < threshold) {
            audio.quiet_run += len;
            if (audio.quiet_run >= 9600 && audio.voiced) {
                pause = true;
                audio.voiced = false;
            }
        } else {
            audio.quiet_run = 0;
            audio.voiced = true;
            if (!audio.first_voice_at) {
                audio.first_voice_at = now;
                // The ms into the clip is taken at the end of this tick's samples, not at the
                // window that held the voice.
                step.first_voice_ms = audio.samples.size() / 16;
            }
        }
    }
    // However many pauses one tick found, one point is pushed, placed at the end of the tick's
    // samples, where the commit will be sent.
    if (pause) {
        audio.pauses.push_back(audio.samples.size());
        step.commit_due = true;
    }
    return step;
}

// Example: resend_from 0, 20000 held samples, one pause at 9000 gives [0,8000), then [8000,9000)
// with a commit, then [9000,17000) and [17000,20000) without. Pause points at or before
// resend_from, and the end of the audio itself, get no commit.
std::vector<ResendStep> resend_plan(const LiveAudio& audio) {
    std::vector<ResendStep> plan;
    const std::size_t len = audio.samples.size();
    // Nothing is held past resend_from: the plan is empty, with no commits.
    if (audio.resend_from >= len) return plan;
    std::vector<std::size_t> stops;
    for (auto p : audio.pauses)
        if (p > audio.resend_from && p < len) stops.push_back(p);
    stops.push_back(len);
    std::size_t pos = audio.resend_from;
    for (auto stop : stops) {
        bool commit = stop < len;
        // A stop that pos has already reached, such as a repeated pause point, still yields its
        // commit, as an empty frame.
        if (pos >= stop) {
            if (commit) plan.push_back({pos, pos, true});
            continue;
        }
        while (pos < stop) {
            std::size_t to = std::min(stop, pos + kResendFrameSamples);
            plan.push_back({pos, to, commit && to == stop});
            pos = to;
        }
    }
    return plan;
}

// The finals and the heard text are read before `words` is reset, and `committed` is moved out
// first so the reset cannot lose it.
std::size_t after_reconnect(LiveWords& words, LiveAudio& audio) {
    const auto finals = final_segment_texts(words);
    std::string heard = heard_text(words);
    std::string committed = std::move(words.committed);
    for (const auto& t : finals) committed = join_words(committed, t);
    const std::uint64_t bytes = words.committed_bytes;
    words = LiveWords{};
    words.committed = std::move(committed);
    words.heard = std::move(heard);
    const std::size_t held = audio.samples.size();
    // committed_bytes counts 2 bytes a sample: 32000 bytes move resend_from by 16000 samples,
    // clamped to the audio held.
    if (!finals.empty()) audio.resend_from = std::min<std::size_t>(held, audio.resend_from + bytes / 2);
    // Example: 48000 samples held with resend_from at 16000 returns 2000 ms.
    return (held - std::min(audio.resend_from, held)) * 1000 / kLiveRate;
}

bool no_words_due(const LiveWords& words, bool hold_ended, const LiveAudio& audio, LiveTime started_at,
                  std::optional<LiveTime> ready_at, LiveTime now) {
    // Looked at every tick: the cheap tests first, and the words only up to their first letter
    // (they are blank exactly when they are blank from the start).
    if (hold_ended || !audio.first_voice_at) return false;
    // No voice heard yet means the check is never due, however long the socket has been open.
    if (now < no_words_deadline(audio.first_voice_at, started_at, ready_at)) return false;
    return trim_start(words.text).empty();
}

std::string no_words_line(const LiveAudio& audio, LiveTime started_at, std::optional<LiveTime> ready_at, LiveTime now,
                          std::string_view stamp) {
    // Measured from the same point no_words_deadline counts from, so the ms logged are at least
    // the allowed wait.
    auto since = audio.first_voice_at ? std::max(*audio.first_voice_at, started_at) : started_at;
    return "live: no words " + std::to_string(whole_ms(now - since)) + " ms after the voice (ready: " +
           (ready_at ? "true" : "false") + "), another socket (" + std::string(stamp) + ")";
}

std::optional<std::string> no_words_check(const LiveWords& words, bool hold_ended, const LiveAudio& audio,
                                          LiveTime started_at, std::optional<LiveTime> ready_at, LiveTime now,
                                          std::string_view stamp) {
    // The line is built only when the check is due, keeping the string work off ordinary ticks.
    if (!no_words_due(words, hold_ended, audio, started_at, ready_at, now)) return std::nullopt;
    return no_words_line(audio, started_at, ready_at, now, stamp);
}

ParkedTick parked_tick(LiveTime started_at, LiveTime last_ping_at, std::optional<LiveTime> ready_at, bool hold_ended,
                       std::uint64_t idle, LiveTime now, std::string_view stamp) {
    ParkedTick t;
    // Whole seconds, truncated: 11.9 s reads as 11, so the 12 s and 60 s tests below fire only
    // once the full second has passed.
    auto age = whole_s(now - started_at);
    // An ended hold closes the socket before any other test, so a discarded parked socket neither
    // pings nor logs.
    if (hold_ended) {
        t.action = ParkedTick::Action::Close;
        return t;
    }
    // An idle close needs both: the socket open at least 60 s and no input for 600 s.
    if (age >= 60 && idle >= 600) {
        t.action = ParkedTick::Action::Close;
        t.idle_close = true;
        t.log = "live: parked socket closed unused after " + std::to_string(age) + " s, the computer untouched for " +
                std::to_string(idle) + " s (" + std::string(stamp) + ")";
        return t;
    }
    // Dropped rather than closed: a socket not ready after 12 s is given up as it stands.
    if (!ready_at && age >= 12) {
        t.action = ParkedTick::Action::Drop;
        t.log = "live: the parked socket was not ready after " + std::to_string(age) + " s: dropped (" +
                std::string(stamp) + ")";
        return t;
    }
    // A ping goes only when none of the above applied and 20 s have passed since the last one;
    // otherwise the action stays Nothing.
    if (whole_s(now - last_ping_at) >= 20) t.action = ParkedTick::Action::Ping;
    return t;
}

LiveTime parked_wake_at(LiveTime started_at, LiveTime last_ping_at, std::optional<LiveTime> ready_at,
                        std::uint64_t idle_seconds, LiveTime now) {
    using std::chrono::seconds;
    LiveTime at = last_ping_at + seconds(20);
    // Example: started at 0, last ping at 0, not ready, 100 s idle, now 5 s: min(20, 12) is 12,
    // and the idle point max(60, 505) is later, so it wakes at 12.
    if (!ready_at) at = std::min(at, started_at + seconds(12));
    // The idle time is clamped to 600 first, so the unsigned subtraction cannot wrap: 700 s idle
    // leaves 0 s.
    const auto idle_left = seconds(600 - std::min<std::uint64_t>(idle_seconds, 600));
    at = std::min(at, std::max(started_at + seconds(60), now + idle_left));
    return std::max(at, now);
}

bool end_limit_passed(LiveTime ended_at, LiveTime now, LiveClock::duration limit) { return now - ended_at >= limit; }

// A message that fails to parse, is not an object, or has no text "type" is Ignored and leaves the
// words untouched.
MessageEffect apply_server_message(std::string_view text, LiveWords& words, std::string_view stamp) {
    MessageEffect fx;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return fx;
    Json& m = *parsed;
    const std::string* type_at = text_at(m, "type");
    if (!type_at) return fx;
    const std::string_view type = *type_at;

    if (type == "vexo.ready") {
        fx.kind = MessageEffect::Kind::Ready;
        fx.model = text_of(m, "model").value_or("");
        // Kept as the compact JSON of whatever "ms" holds, not as a number.
        if (auto it = m.find("ms"); it != m.end()) fx.server_ms = json_compact(*it);
        return fx;
    }
    if (type == "vexo.error" || type == "vexo.stop") {
        fx.kind = MessageEffect::Kind::Refused;
        std::string message = text_of(m, "message").value_or("refused");
        std::optional<std::int64_t> code;
        // The code stays empty when absent or not an integer, and an empty code equals neither
        // 4429 nor 4502.
        if (auto it = m.find("code"); it != m.end()) code = json_i64(*it);
        fx.log.push_back("live refused by the server: " + log_peer(message) + " (" + std::string(stamp) + ")");
        // A minute refusal is recognised by its code or by its wording, so either alone sets the
        // 60 s wait.
        if (code == 4429 || message.find("more than this minute") != std::string::npos) {
            fx.minute_refusal = true;
            fx.log.push_back("live: no socket opens for 60 s");
        }
        // Only 4502 is worth another socket; every other refusal is fatal.
        fx.outcome = code == 4502 ? SocketOutcome::retry(message) : SocketOutcome::fatal(message);
        return fx;
    }
    const bool polished_msg = type == "vexo.polished";
    if (!polished_msg && type != "vexo.words") return fx;

    fx.kind = MessageEffect::Kind::Words;
    fx.polished = polished_msg;
    bool changed = false;
    if (polished_msg) {
        if (is_true(m, "whole")) {
            // "answer not kept" needs a "kept" that is exactly false; a missing or non-boolean
            // "kept" reads as "nothing to change".
            std::string outcome = is_true(m, "changed") ? "changed"
                                  : (m.contains("kept") && json_bool(m["kept"]) == false) ? "answer not kept"
                                                                                          : "nothing to change";
            fx.log.push_back("polish of the whole: " + outcome + " in " + std::to_string(u64_of(m, "ms").value_or(0)) +
                             " ms, " + (is_true(m, "early") ? "begun at the last pause" : "begun at release") + ", " +
                             std::to_string(u64_of(m, "calls").value_or(1)) + " model call(s) (" + std::string(stamp) +
                             ")");
            put_noting(words.polish_done, true, changed);
            // The whole polished text is stored only when the server says it changed; `polished`
            // takes an empty value when "text" is missing.
            if (is_true(m, "changed")) put_noting(words.polished, text_of(m, "text"), changed);
        } else {
            auto* t = text_at(m, "text");
            auto index = u64_of(m, "index");
            // Without both a text and an index the message changes nothing; a new index counts as
            // a change even when its text matches the default.
            if (t && index) {
                auto [at, added] = words.segment_polish.try_emplace(*index);
                if (added) changed = true;
                put_noting(at->second, std::move(*t), changed);
            }
        }
    } else {
        // Only a final message sets the polish flags, so an interim message never announces a
        // polish.
        const bool final = is_true(m, "final");
        fx.interim = !final;
        if (final) {
            if (is_true(m, "polish")) put_noting(words.polish_coming, true, changed);
            if (is_true(m, "polishEarly")) put_noting(words.polish_early, true, changed);
            if (is_true(m, "names")) {
                put_noting(words.polish_coming, true, changed);
                put_noting(words.names, true, changed);
            }
        }
        if (auto* t = text_at(m, "text")) {
            auto now_trim = trim(words.text);
            auto new_trim = trim(*t);
            // A non-final message that only cut the end off the text is a step back: keep ours.
            bool shrink = !final && new_trim.size() < now_trim.size() && now_trim.starts_with(new_trim);
            if (!shrink) put_noting(words.text, std::move(*t), changed);
        }
        // The segments are rebuilt only when they differ, so repeated interim messages cost one
        // comparison and leave `changed` alone.
        if (auto it = m.find("segments"); it != m.end() && it->is_array() && !same_segments(*it, words.segments)) {
            std::vector<LiveSegment> segs;
            segs.reserve(it->size());
            for (const auto& s : *it) segs.push_back(LiveSegment{std::string(segment_text(s)), segment_final(s)});
            words.segments = std::move(segs);
            changed = true;
        }
        if (auto b = u64_of(m, "committedBytes")) put_noting(words.committed_bytes, *b, changed);
        if (final) {
            // Words are done only with a final message after the end was sent; finals before that
            // leave `done` as it was.
            if (words.end_sent) put_noting(words.done, true, changed);
            auto it = m.find("draft");
            std::optional<Json> draft = (it != m.end() && it->is_object()) ? std::optional<Json>(std::move(*it)) : std::nullopt;
            // Compared as the words' own comparison does, and always taken, as before.
            if (!(words.draft == draft)) changed = true;
            words.draft = std::move(draft);
        }
    }
    fx.changed = changed;
    return fx;
}

EndDecision end_on_close(bool end_flag, std::uint16_t code, std::string_view reason, std::string_view span,
                         std::string_view stamp) {
    EndDecision d;
    // A close after our end with 1000 or 1001 is expected and not logged; every other close is.
    if (!(end_flag && code < 1002))
        d.log = "live socket closed by the server: code " + std::to_string(code) + " \"" + log_peer(reason) +
                "\" after " + std::string(span) + " (" + std::string(stamp) + ")";
    std::string text = "closed " + std::to_string(code) + " " + std::string(reason);
    // After our end any close code is clean; otherwise 1000 is clean, other codes below 4000 are
    // retried, and codes from 4000 up are fatal.
    if (end_flag || code == 1000) d.outcome = SocketOutcome::clean();
    else if (code < 4000) d.outcome = SocketOutcome::retry(text);
    else d.outcome = SocketOutcome::fatal(text);
    return d;
}

EndDecision end_on_eof(bool end_flag, std::string_view span, std::string_view stamp) {
    // End of stream after our end is clean and unlogged; before it the socket is retried.
    if (end_flag) return {SocketOutcome::clean(), {}};
    return {SocketOutcome::retry("ended without a close"),
            "live socket ended without a close after " + std::string(span) + " (" + std::string(stamp) + ")"};
}

EndDecision end_on_read_error(bool end_flag, bool done, std::string_view error, std::string_view span,
                              std::string_view stamp) {
    // A read error is clean only when the end was sent and the words are done; in every other case
    // it is logged and retried.
    if (end_flag && done) return {SocketOutcome::clean(), {}};
    return {SocketOutcome::retry(std::string(error)),
            "live socket reset: " + log_peer(error) + " after " + std::string(span) + " (" + std::string(stamp) + ")"};
}

}  // namespace vexo
