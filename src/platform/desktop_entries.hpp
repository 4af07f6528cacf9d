#pragma once
// The freedesktop files through which a program starts at login (an autostart entry) and opens
// its own URL scheme (a hidden application entry named as the scheme's default handler in
// mimeapps.list). Plain files and texts, so they are read and tested without a desktop.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/known_folders.hpp"

namespace vexo::platform {

struct DesktopFolders {
    std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
    std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
};

// The config and data homes of the known folders (xdg_known_folders); none without either.
std::optional<DesktopFolders> desktop_folders(const KnownFolders& known);

// An Exec value that runs exactly `argv`: each argument quoted and escaped by the desktop entry
// rules, "%" doubled; `field` ("%u") is appended unquoted when given. An argument with a control
// character cannot be written and is refused.
Result<std::string> desktop_exec(const std::vector<std::string>& argv, std::string_view field = {});

// Whole entry texts.
Result<std::string> autostart_entry(std::string_view name, const std::vector<std::string>& argv);
Result<std::string> scheme_handler_entry(std::string_view name, std::string_view scheme,
                                         const std::vector<std::string>& argv);

// The group a line opens, as the desktop reads one: blanks before the "[" (GLib's, which are not the
// vertical tab), the name up to the first "]", only spaces and tabs after it (a CR before the line
// end is not part of the line); none for any other line.
std::optional<std::string_view> entry_group(std::string_view line);

// `mimeapps` with `desktop_file` as the default handler of `mime` in [Default Applications]: the
// first line of that key (however it is spaced) is replaced, later ones dropped; every other line
// is kept as it was.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view desktop_file);

// A URL scheme as RFC 3986 writes one: a letter, then letters, digits, "+", "-" or ".".
bool valid_scheme(std::string_view scheme);

// Start at login: the entry autostart/<identifier>.desktop.
Result<void> enable_autostart(const DesktopFolders& folders, std::string_view identifier, std::string_view name,
                              const std::vector<std::string>& argv);
Result<void> disable_autostart(const DesktopFolders& folders, std::string_view identifier);
bool autostart_present(const DesktopFolders& folders, std::string_view identifier);

// The scheme's handler for this user: applications/<identifier>-<scheme>.desktop, made the
// default for x-scheme-handler/<scheme>.
Result<void> register_scheme_handler(const DesktopFolders& folders, std::string_view identifier,
                                     std::string_view name, std::string_view scheme,
                                     const std::vector<std::string>& argv);

}  // namespace vexo::platform
