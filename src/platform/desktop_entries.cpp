/*
 * Builds freedesktop desktop entries that start the program at login or hand it URLs of a scheme,
 * and makes it the default handler in the mime-apps list. Each argument is quoted, an optional
 * field code is appended and backslashes are escaped once more to make the Exec value. The
 * kept-files table picks the config or data home for each file. write_entry leaves identical files
 * untouched, and the mime-apps list is read, rewritten line by line and written back.
 */
#include "platform/desktop_entries.hpp"

#include <cctype>
#include <system_error>

#include "base/files.hpp"
#include "platform/kept_files.hpp"

namespace vexo::platform {
namespace {

// Entry values of type string escape the backslash once more, after the Exec quoting.
std::string string_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        // After quoting, the argument a"b is "a\"b", and it reaches the file as "a\\"b".
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// Backslash-escapes each double quote, backtick, dollar and backslash, and doubles each percent so
// that it is not read as a field code; for example, a"b% becomes "a\"b%%". Any byte below 0x20, or
// 0x7f, fails the whole command line.
Result<std::string> quote_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return fail("an argument with a control character cannot be written to a desktop entry");
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// A name for the Name= line: one line, no control characters.
std::string entry_name(std::string_view name) {
    std::string out;
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    return out;
}

Result<void> write_entry(const std::filesystem::path& path, const std::string& text) {
    // Every start registers again: an entry that already reads so is left alone (a write is
    // synced to the disk, which a loaded disk makes slow).
    if (auto current = read_whole(path); current && *current == text) return {};
    // A read that fails or differs leads to a write, and missing parent folders are made first.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("create " + path.parent_path().string() + ": " + ec.message());
    if (auto written = write_atomic(path, text); !written) return fail("write " + path.string() + ": " + written.error());
    return {};
}

// A desktop file's path, under the home its row among the kept files names.
std::filesystem::path desktop_path(const DesktopFolders& folders, KeptFile file) {
    const bool in_config = kept_file_row(file).folder == KeptFolder::ConfigHome;
    return kept_path(in_config ? folders.config_home : folders.data_home, file);
}

std::filesystem::path autostart_path(const DesktopFolders& folders, std::string_view identifier) {
    return desktop_path(folders, KeptFile::AutostartEntries) / (std::string(identifier) + ".desktop");
}

// The key of a key=value line as the desktop reads it: the text before the first "=", without the
// blanks around it (GLib's key files take spaces, tabs, carriage returns and form feeds as blanks,
// not vertical tabs); empty for a line without "=".
std::string_view entry_key(std::string_view line) {
    constexpr std::string_view blanks = " \t\r\f";
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return {};
    auto key = line.substr(0, equals);
    const auto first = key.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // Trims blanks on both sides, so "  MimeType = x" gives "MimeType". A key made only of blanks
    // gives empty, just as a line without "=" does.
    return key.substr(first, key.find_last_not_of(blanks) + 1 - first);
}

}  // namespace

std::optional<std::string_view> entry_group(std::string_view line) {
    // A line ending in CR LF is read without the CR.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // GLib's blanks, which leave out the vertical tab: a line led by one is no group to the desktop.
    const auto first = line.find_first_not_of(" \t\r\f");
    if (first == std::string_view::npos || line[first] != '[') return std::nullopt;
    line.remove_prefix(first + 1);
    const auto close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Only spaces and tabs may follow the "]".
    if (line.find_first_not_of(" \t", close + 1) != std::string_view::npos) return std::nullopt;
    // The name is the text between "[" and the first "]", kept as written: " [Default
    // Applications] \t" gives "Default Applications", while "[A]x" gives none.
    return line.substr(0, close);
}

std::optional<DesktopFolders> desktop_folders(const KnownFolders& known) {
    if (!known.roaming || !known.local_data) return std::nullopt;
    return DesktopFolders{*known.roaming, *known.local_data};
}

Result<std::string> desktop_exec(const std::vector<std::string>& argv, std::string_view field) {
    // An empty command line fails, and so does any argument that quote_argument rejects; that
    // error is returned as it is.
    if (argv.empty()) return fail("no program to run");
    std::string out;
    for (const auto& arg : argv) {
        auto quoted = quote_argument(arg);
        if (!quoted) return quoted;
        if (!out.empty()) out += ' ';
        out += *quoted;
    }
    // The field code, such as %u, goes after the arguments without quoting so that the desktop
    // replaces it; quoting would have doubled its percent.
    if (!field.empty()) {
        out += ' ';
        out += field;
    }
    return string_escape(out);
}

Result<std::string> autostart_entry(std::string_view name, const std::vector<std::string>& argv) {
    auto exec = desktop_exec(argv);
    if (!exec) return exec;
    return "[Desktop Entry]\nType=Application\nName=" + entry_name(name) + "\nExec=" + *exec +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<std::string> scheme_handler_entry(std::string_view name, std::string_view scheme,
                                         const std::vector<std::string>& argv) {
    // The scheme is checked here because it goes unquoted into the MimeType line.
    if (!valid_scheme(scheme)) return fail("not a URL scheme: " + std::string(scheme));
    auto exec = desktop_exec(argv, "%u");
    if (!exec) return exec;
    return "[Desktop Entry]\nType=Application\nName=" + entry_name(name) + "\nExec=" + *exec +
           "\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
}

std::string with_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view desktop_file) {
    constexpr std::string_view group = "Default Applications";
    const std::string section = "[" + std::string(group) + "]";
    const std::string line = std::string(mime) + "=" + std::string(desktop_file);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on newlines. A final newline leaves no empty last line, and a carriage return stays
    // on its line.
    while (start < mimeapps.size()) {
        auto end = mimeapps.find('\n', start);
        if (end == std::string_view::npos) end = mimeapps.size();
        lines.emplace_back(mimeapps.substr(start, end - start));
        start = end + 1;
    }
    bool in_section = false, placed = false;
    std::optional<std::size_t> section_at;
    std::vector<std::string> out;
    for (auto& l : lines) {
        // Each group header sets the state. A later header with the same name moves section_at to
        // it, so a missing line is added to the last such group.
        if (auto name = entry_group(l)) {
            in_section = *name == group;
            if (in_section) section_at = out.size();
        }
        // The first line for this type in the group becomes the new line, and any later ones are
        // dropped, leaving one.
        if (in_section && entry_key(l) == mime) {
            if (!placed) out.push_back(line);
            placed = true;
            continue;
        }
        out.push_back(l);
    }
    if (!placed) {
        // When the group exists but has no line for the type, the new line goes right after the
        // group's header.
        if (section_at) out.insert(out.begin() + static_cast<std::ptrdiff_t>(*section_at) + 1, line);
        else {
            // Otherwise a new group is appended, after a blank line unless the text is empty or
            // already ends in one. An empty list gives "[Default
            // Applications]\nx-scheme-handler/foo=app-foo.desktop\n".
            if (!out.empty() && !out.back().empty()) out.emplace_back();
            out.push_back(section);
            out.push_back(line);
        }
    }
    std::string text;
    for (auto& l : out) text += l + "\n";
    return text;
}

bool valid_scheme(std::string_view scheme) {
    // A scheme needs a letter first, followed only by letters, digits, "+", "-" or "."; "x-foo"
    // passes, while "1ab" and an empty scheme fail.
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

Result<void> enable_autostart(const DesktopFolders& folders, std::string_view identifier, std::string_view name,
                              const std::vector<std::string>& argv) {
    auto entry = autostart_entry(name, argv);
    if (!entry) return fail(entry.error());
    return write_entry(autostart_path(folders, identifier), *entry);
}

Result<void> disable_autostart(const DesktopFolders& folders, std::string_view identifier) {
    std::error_code ec;
    // Removing an entry that is not there sets no error code, so disabling twice succeeds.
    std::filesystem::remove(autostart_path(folders, identifier), ec);
    if (ec) return fail("remove " + autostart_path(folders, identifier).string() + ": " + ec.message());
    return {};
}

bool autostart_present(const DesktopFolders& folders, std::string_view identifier) {
    std::error_code ec;
    return std::filesystem::is_regular_file(autostart_path(folders, identifier), ec);
}

Result<void> register_scheme_handler(const DesktopFolders& folders, std::string_view identifier,
                                     std::string_view name, std::string_view scheme,
                                     const std::vector<std::string>& argv) {
    auto entry = scheme_handler_entry(name, scheme, argv);
    if (!entry) return fail(entry.error());
    const std::string file = std::string(identifier) + "-" + std::string(scheme) + ".desktop";
    // The entry is written first, so a failed write returns before the list is touched.
    if (auto w = write_entry(desktop_path(folders, KeptFile::ApplicationEntries) / file, *entry); !w) return w;
    const auto list = desktop_path(folders, KeptFile::MimeApps);
    std::string current;
    std::error_code ec;
    // A list that does not exist yet starts empty and is built from nothing. One that exists but
    // cannot be read fails rather than being overwritten.
    if (std::filesystem::exists(list, ec)) {
        auto read = read_whole(list);
        if (!read) return fail("read " + list.string() + ": " + read.error());
        current = std::move(*read);
    }
    return write_entry(list, with_default_handler(current, "x-scheme-handler/" + std::string(scheme), file));
}

}  // namespace vexo::platform
