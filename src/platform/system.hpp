#pragma once
// Process-level facilities: environment, arguments, the known folders, threads, standard streams,
// the shell's URL opener, named mutexes, hidden child processes, network-change waits, idleness, registry reads
// and the cursor. Every method may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "platform/known_folders.hpp"
#include "platform/types.hpp"

namespace vexo::platform {

// A thread started by `System::spawn_thread`. Dropping an unjoined handle detaches the thread.
class ThreadHandle {
public:
    virtual ~ThreadHandle() = default;
    // Waits for the thread; an error when its body ended abnormally (threw).
    virtual Result<void> join() = 0;
};

enum class NamedMutexOutcome { Created, AlreadyExisted, Failed };

struct NamedMutex {
    NamedMutexOutcome outcome = NamedMutexOutcome::Failed;
    std::string error;  // when Failed
};

enum class RegistryHive { CurrentUser, LocalMachine };

// The bitmaps of an icon resource as 32-bit pixels, rows from the top, bytes in the order blue,
// green, red, alpha.
struct IconBitmaps {
    Size size;
    std::optional<std::vector<std::uint8_t>> color;  // none for a monochrome icon
    std::vector<std::uint8_t> mask;
};

// REG_DWORD or REG_SZ.
using RegistryValue = std::variant<std::uint32_t, std::string>;

class System {
public:
    virtual ~System() = default;

    // The variable's raw value (which may not be valid UTF-8); none when it is not set.
    virtual std::optional<std::string> env_raw(std::string_view name) = 0;
    // The process's arguments as UTF-8 texts, the program path first.
    virtual std::vector<std::string> args() = 0;
    // Where this user's files are kept (known_folders.hpp).
    virtual KnownFolders known_folders() = 0;

    // A thread with the given stack size in bytes; the error text when it cannot be started.
    virtual Result<std::unique_ptr<ThreadHandle>> spawn_thread(std::string name, std::size_t stack_bytes,
                                                               std::function<void()> body) = 0;

    // Opens (creates when missing) the file shared for reading, writing and deleting by other
    // processes, emptied first when `truncate` unless another copy of the program writes into it,
    // appended to, and points standard output and standard error at it.
    virtual Result<void> redirect_std_streams(const std::filesystem::path& file, bool truncate) = 0;

    // Hands the URI to the shell with the verb "open"; answers the ShellExecuteW-style result:
    // above 32 is success, 32 or less an error code.
    virtual std::intptr_t shell_open(std::string_view uri) = 0;

    // Creates the named mutex and holds it for the life of the process.
    virtual NamedMutex create_named_mutex(std::string_view name) = 0;

    // Runs a program without a console window, waits for it and answers its standard output.
    virtual Result<std::string> run_hidden(std::string_view program, const std::vector<std::string>& args) = 0;

    // Blocks until the system's network address table changes.
    virtual Result<void> wait_network_change() = 0;

    // Whole seconds since the last keyboard or mouse input the system saw.
    virtual Result<std::uint64_t> idle_seconds() = 0;
    // The same in milliseconds: whether the person acted since a moment a second or less ago.
    virtual Result<std::chrono::milliseconds> idle_time() = 0;

    // Reads one value; an error when the key or value is missing or unreadable.
    virtual Result<RegistryValue> read_registry(RegistryHive hive, std::string_view key, std::string_view value) = 0;

    // The mouse pointer in physical screen pixels.
    virtual Result<Point> cursor_position() = 0;

    // The system's large-icon size (width, height); either may be 0 or less when unknown.
    virtual std::pair<int, int> large_icon_metrics() = 0;
    // The executable's own icon resource `id`, loaded at the given size.
    virtual Result<IconBitmaps> load_own_icon(int id, Size size) = 0;
};

// The variable's value when it is set and valid UTF-8; none otherwise.
std::optional<std::string> env_text(System& system, std::string_view name);

}  // namespace vexo::platform
