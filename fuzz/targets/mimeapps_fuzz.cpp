// The scheme handler's line in a mimeapps.list of any content: read back as GLib's key files read
// the file (a line ending in CR LF is read without the CR; a line starts after its leading ASCII
// blanks, which are space, tab, line feed, form feed and carriage return but not the vertical tab;
// a group line may end with spaces and tabs after its "]"; a key is the text before "=" without
// those blanks around it), the section holds the key exactly once, with our entry; every other
// line stays, in its order; a second rewrite changes nothing.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/desktop_entries.hpp"

using namespace vexo;

namespace {

constexpr std::string_view section = "[Default Applications]";
constexpr std::string_view mime = "x-scheme-handler/vexo-dictation";
constexpr std::string_view file = "ai.vexo-vexo-dictation.desktop";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// GLib's g_ascii_isspace: the vertical tab is not one of them.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A line as GLib's key file parser takes it: without the CR of a CR LF end, from its first
// character that is not a blank.
std::string_view as_read(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    return line;
}

// The group a line opens, read as GLib's key files read one.
std::optional<std::string_view> group_of(std::string_view line) {
    line = as_read(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    std::size_t close = 1;
    while (close < line.size() && line[close] != ']') ++close;
    if (close == line.size()) return std::nullopt;
    for (std::size_t i = close + 1; i < line.size(); ++i)
        if (line[i] != ' ' && line[i] != '\t') return std::nullopt;
    return line.substr(1, close - 1);
}

struct Read {
    std::vector<std::string_view> values;  // of the handler key in the section, in order
    std::vector<std::string_view> others;  // every other line
    bool has_section = false;
};

Read read(std::string_view text) {
    Read out;
    bool in_section = false;
    for (auto line : lines_of(text)) {
        if (auto group = group_of(line)) {
            in_section = "[" + std::string(*group) + "]" == section;
            out.has_section = out.has_section || in_section;
        }
        const auto read = as_read(line);
        auto equals = read.find('=');
        if (in_section && equals != std::string_view::npos && strip(read.substr(0, equals)) == mime) {
            out.values.push_back(strip(read.substr(equals + 1)));
            continue;
        }
        out.others.push_back(line);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto before = fuzz::as_text(data, size);
    const auto after = platform::with_default_handler(before, mime, file);
    const auto was = read(before);
    const auto now = read(after);
    fuzz::check(now.values.size() == 1 && now.values[0] == file, "the handler key is there once, with our entry");
    auto kept = was.others;
    if (!was.has_section) {
        if (!kept.empty() && !kept.back().empty()) kept.push_back("");
        kept.push_back(section);
    }
    fuzz::check(now.others == kept, "every other line stays, in its order");
    fuzz::check(platform::with_default_handler(after, mime, file) == after, "a second rewrite changes nothing");
    return 0;
}
