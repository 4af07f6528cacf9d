#pragma once
// How a verified update package reaches the system on a Linux desktop: the system's package
// installer under the desktop's authentication (pkexec with apt-get) where both are present,
// else the desktop's default handler for the file (a software centre). Plain process work, so it
// is tested with stand-in commands.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vexo::platform {

// The package installer's command; the package's absolute path is appended as its last argument.
// None when pkexec or apt-get is missing from PATH (`on_path` tells whether a program is there).
std::optional<std::vector<std::string>> system_package_installer(const std::function<bool(std::string_view)>& on_path);

// Whether a program of that name is found in the folders of PATH.
bool program_on_path(std::string_view program);

// What an installer's exit tells: 0 installed; pkexec's 126 (the person dismissed the
// authentication) and 127 (not authorised, or pkexec itself failed); anything else is the
// installer's own refusal.
Result<void> installer_outcome(int wait_status);

// Runs `command` + `package` and waits for it to end.
Result<void> run_package_installer(const std::vector<std::string>& command, const std::filesystem::path& package);

// Whether the downloaded file is a package for the system's package installer.
bool is_system_package(const std::filesystem::path& file);

}  // namespace vexo::platform
