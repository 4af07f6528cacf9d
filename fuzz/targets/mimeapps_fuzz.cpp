// The scheme handler's line in a mimeapps.list of any content: read back as the desktop reads the
// file (a group line may start with blanks and end with spaces and tabs after its "]", a CR before
// the line end is dropped; a key is the text before "=" without the spaces and tabs around it),
// the section holds the
// key exactly once, with our entry; every other line stays, in its order; a second rewrite changes
// nothing.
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

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The group a line opens, read as GLib's key files read one.
std::optional<std::string_view> group_of(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
                             line.front() == '\f' || line.front() == '\v'))
        line.remove_prefix(1);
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
        auto equals = line.find('=');
        if (in_section && equals != std::string_view::npos && strip(line.substr(0, equals)) == mime) {
            out.values.push_back(strip(line.substr(equals + 1)));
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
