/*
 * Builds the text shown for live dictation from a `LiveWords` record. The committed text is joined
 * with what followed it: the polished text when there is one, else the segments (a final segment's
 * polish stands in for its own words), else the raw text. The result is tidied line by line.
 * `heard_text` falls back to the stored heard text when nothing has come since, and
 * `final_segment_texts` lists the leading run of final segments.
 */
#include "dictation/live_text.hpp"

#include "base/unicode.hpp"

namespace vexo {

// Both sides are trimmed, and one space joins them only when both are non-empty: " a " and "" give
// "a".
std::string join_words(std::string_view a, std::string_view b) {
    auto ta = trim(a);
    auto tb = trim(b);
    if (!ta.empty() && !tb.empty()) {
        std::string out(ta);
        out += ' ';
        out += tb;
        return out;
    }
    return std::string(ta.empty() ? tb : ta);
}

// Line breaks are kept and each line is trimmed. Runs of white space, decoded as UTF-8 code
// points, become one space. A blank line stays as an empty line, and the whole result is trimmed
// at the end.
std::string tidy_text(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    bool first_line = true;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!first_line) out += '\n';
        first_line = false;
        // Collapse white-space runs inside the trimmed line.
        line = trim(line);
        std::size_t pos = 0;
        bool in_space = false;
        while (pos < line.size()) {
            std::size_t at = pos;
            char32_t cp = decode_utf8(line, pos);
            if (is_white_space(cp)) {
                in_space = true;
                continue;
            }
            if (in_space) out += ' ';
            in_space = false;
            out.append(line.substr(at, pos - at));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return std::string(trim(out));
}

std::string compose_live_text(const LiveWords& w) {
    if (w.polished) return tidy_text(join_words(w.committed, *w.polished));
    std::string body;
    if (!w.segments.empty()) {
        // Appended in place: the text so far is already trimmed, so joining it again with each
        // piece (a copy per segment) would give the same text in quadratic time.
        for (std::size_t i = 0; i < w.segments.size(); ++i) {
            const auto& s = w.segments[i];
            std::string_view piece = s.text;
            if (s.final && !trim(s.text).empty()) {
                if (auto it = w.segment_polish.find(i); it != w.segment_polish.end()) piece = it->second;
            }
            piece = trim(piece);
            if (piece.empty()) continue;
            if (!body.empty()) body += ' ';
            body += piece;
        }
    } else {
        body = w.text;
    }
    // Once done, if the raw text has line breaks that the segments lost, the raw text is used
    // instead of the segments.
    if (w.done && body.find('\n') == std::string::npos && w.text.find('\n') != std::string::npos)
        return tidy_text(join_words(w.committed, w.text));
    return tidy_text(join_words(w.committed, body));
}

std::string heard_text(const LiveWords& w) {
    const bool silent_since = w.segments.empty() && trim(w.text).empty() && !w.polished;
    // With no segments, blank text and no polish, nothing was heard since, so the stored heard
    // text is used.
    if (silent_since && !w.heard.empty()) return w.heard;
    return compose_live_text(w);
}

std::vector<std::string> final_segment_texts(const LiveWords& w) {
    std::vector<std::string> out;
    // Stops at the first segment that is not final: final, interim, final gives one text.
    for (std::size_t i = 0; i < w.segments.size() && w.segments[i].final; ++i) {
        auto it = w.segment_polish.find(i);
        out.push_back(it != w.segment_polish.end() ? it->second : w.segments[i].text);
    }
    return out;
}

}  // namespace vexo
