#pragma once
// What the speech service said on a live session, and the rules that turn it into one text.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vexo {

struct LiveSegment {
    std::string text;
    bool final = false;
    bool operator==(const LiveSegment&) const = default;
};

struct LiveWords {
    std::string committed;  // kept from earlier sockets of the session
    std::string text;       // the current socket's whole text
    std::vector<LiveSegment> segments;
    std::optional<std::string> polished;
    std::optional<Json> draft;
    std::map<std::uint64_t, std::string> segment_polish;
    std::uint64_t committed_bytes = 0;
    // What the words read as when the last socket broke; it stands while its successor says nothing.
    std::string heard;
    bool polish_coming = false;
    bool polish_early = false;
    bool names = false;
    bool polish_done = false;
    bool done = false;
    bool end_sent = false;
    bool operator==(const LiveWords&) const = default;
};

// The hold's audio: puts into `fresh`, in place of what it held, the 16 kHz mono 16-bit samples
// that became available since the previous call. The socket hands the same vector at every tick,
// so a tick's samples land in memory the last tick already had.
using AudioSource = std::function<void(std::vector<std::int16_t>& fresh)>;
// Called with the current live text each time the words change; `polished` when a polish
// message changed them.
using TextSink = std::function<void(const std::string& text, bool polished)>;

// Both trimmed; joined by one space when both are non-empty.
std::string join_words(std::string_view a, std::string_view b);
// Each line trimmed with inner white-space runs made one space; lines joined by "\n"; the whole
// trimmed.
std::string tidy_text(std::string_view text);
// The text a person would get now.
std::string compose_live_text(const LiveWords& words);
// What a person has seen of the words: the text now, or, while the socket that took over from a
// broken one has said nothing yet, the words as they stood when it broke (interim ones too).
std::string heard_text(const LiveWords& words);
// The leading run of final segments, each as its polished text when there is one.
std::vector<std::string> final_segment_texts(const LiveWords& words);

}  // namespace vexo
