/*
 * Finds a package installer command, runs it on a package and turns its end into a result.
 * `system_package_installer` builds the command only when the given test finds both pkexec and
 * apt-get, and `program_on_path` is the test that searches PATH. `run_package_installer` appends
 * the package's absolute path, spawns the command, waits for it and hands the wait status to
 * `installer_outcome`.
 */
#include "platform/package_install.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vexo::platform {

std::optional<std::vector<std::string>> system_package_installer(const std::function<bool(std::string_view)>& on_path) {
    if (!on_path("pkexec") || !on_path("apt-get")) return std::nullopt;
    // apt-get takes a local package by its path and brings in what it depends on.
    return std::vector<std::string>{"pkexec", "apt-get", "install", "--yes"};
}

bool program_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    // Walks PATH one colon-separated folder at a time and skips empty entries, so "/usr/bin::/bin"
    // checks /usr/bin and then /bin.
    while (true) {
        auto colon = rest.find(':');
        auto folder = rest.substr(0, colon);
        if (!folder.empty()) {
            auto candidate = std::filesystem::path(folder) / program;
            if (::access(candidate.c_str(), X_OK) == 0) return true;
        }
        // The last folder has no colon after it, so the loop ends once that folder has been
        // checked.
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

Result<void> installer_outcome(int wait_status) {
    if (WIFSIGNALED(wait_status))
        return fail("the package installer was stopped by signal " + std::to_string(WTERMSIG(wait_status)));
    if (!WIFEXITED(wait_status)) return fail("the package installer ended abnormally");
    // Codes other than 0, 126 and 127 are reported with their number; an exit of 100 gives
    // "...refused the package (exit code 100)".
    switch (const int code = WEXITSTATUS(wait_status)) {
        case 0: return {};
        case 126: return fail("the authentication was cancelled");
        case 127: return fail("the installation was not authorised");
        default: return fail("the package installer refused the package (exit code " + std::to_string(code) + ")");
    }
}

Result<void> run_package_installer(const std::vector<std::string>& command, const std::filesystem::path& package) {
    if (command.empty()) return fail("no package installer");
    std::vector<std::string> argv = command;
    argv.push_back(std::filesystem::absolute(package).string());
    std::vector<char*> raw;
    // `raw` points into the strings of `argv`, so `argv` must stay untouched until the spawn; the
    // trailing null ends the array as posix_spawnp needs.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for the first word and returns its error number rather than
    // setting errno.
    if (const int rc = posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ); rc != 0)
        return fail("start " + argv[0] + ": " + std::strerror(rc));
    int status = 0;
    // Waits again when a signal interrupts the wait, so an interruption is not mistaken for a
    // failure.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail(std::string("wait for the package installer: ") + std::strerror(errno));
    return installer_outcome(status);
}

bool is_system_package(const std::filesystem::path& file) { return file.extension() == ".deb"; }

}  // namespace vexo::platform
