#pragma once
// The process-level facilities on a Linux desktop: the environment and arguments, threads with a
// chosen stack size, the standard streams pointed at a file, URLs opened through GIO's default
// handler (what xdg-open picks), named mutexes as locks on files in the session's runtime folder,
// hidden child processes with captured output, network changes from the kernel's routing socket,
// the pointer and the idle time from the X display (on a connection opened when first asked), and
// the program's icon from the images compiled into it. The registry is a Windows store: nothing the
// program reads from it has a place on Linux, so every read answers "not found".
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/x11_pointer.hpp"
#include "platform/system.hpp"

namespace vexo::platform::linux_desktop {

// ShellExecuteW-style answers of shell_open.
inline constexpr std::intptr_t shell_open_done = 42;       // above 32: success
inline constexpr std::intptr_t shell_open_no_handler = 31;  // SE_ERR_NOASSOC
inline constexpr std::intptr_t shell_open_failed = 2;       // ERROR_FILE_NOT_FOUND: the handler did not start

class LinuxSystem final : public System {
public:
    explicit LinuxSystem(std::vector<std::string> args);
    ~LinuxSystem() override;

    std::optional<std::string> env_raw(std::string_view name) override;
    std::vector<std::string> args() override;
    KnownFolders known_folders() override;
    Result<std::unique_ptr<ThreadHandle>> spawn_thread(std::string name, std::size_t stack_bytes,
                                                       std::function<void()> body) override;
    Result<void> redirect_std_streams(const std::filesystem::path& file, bool truncate) override;
    std::intptr_t shell_open(std::string_view uri) override;
    NamedMutex create_named_mutex(std::string_view name) override;
    Result<std::string> run_hidden(std::string_view program, const std::vector<std::string>& args) override;
    Result<void> wait_network_change() override;
    Result<std::uint64_t> idle_seconds() override;
    Result<std::chrono::milliseconds> idle_time() override;
    Result<RegistryValue> read_registry(RegistryHive hive, std::string_view key, std::string_view value) override;
    Result<Point> cursor_position() override;
    std::pair<int, int> large_icon_metrics() override;
    Result<IconBitmaps> load_own_icon(int id, Size size) override;

private:
    // The display's pointer facility, opened on first use; the reason when there is no display.
    Result<X11Pointer*> pointer();

    std::vector<std::string> args_;
    std::mutex pointer_lock_;
    std::unique_ptr<X11Pointer> pointer_;
    std::mutex mutexes_lock_;
    std::vector<int> held_mutexes_;  // lock files (and the log's lock) held open for the life of the process
};

// The lock file that stands for a named mutex: in $XDG_RUNTIME_DIR (private to the user), else in
// a folder of the user's own under the system's temporary folder; the name made safe for a file
// name and qualified by the X display, as a Windows "Local\" name is by the login session.
Result<std::filesystem::path> named_mutex_path(std::string_view name, const std::optional<std::string>& runtime_dir,
                                               const std::optional<std::string>& display);

}  // namespace vexo::platform::linux_desktop
