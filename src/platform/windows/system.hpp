#pragma once
// The process-level facilities of a Windows program, each the system's own call: the environment
// and the command line in UTF-16, threads with a chosen stack reservation, the standard streams on a
// file shared for reading, writing and deleting, ShellExecuteW, named mutexes, hidden child
// processes whose standard output comes back through a pipe, NotifyAddrChange, GetLastInputInfo,
// registry reads, the cursor and the executable's icon resources.
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace vexo::platform::windows_desktop {

class WindowsSystem final : public System {
public:
    WindowsSystem() = default;
    ~WindowsSystem() override;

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
    std::mutex mutexes_lock_;
    std::vector<void*> held_mutexes_;  // HANDLEs of the mutexes this process created
};

// One argument as the C runtime's command-line parser reads it back (quotes and backslashes).
std::wstring quote_argument(std::wstring_view argument);

// UTF-16 that may hold unpaired surrogates as UTF-8, each such unit in the three bytes it would
// have (WTF-8): the raw form that env_text then refuses as invalid.
std::string raw_utf8(std::wstring_view units);

}  // namespace vexo::platform::windows_desktop
