#pragma once
// The processes of the keyring tests, each started here and ended by its id: a keyring
// (gnome-keyring-daemon's Secret Service, unlocked with a password on its standard input and no
// display, so it can never open a prompt window) on a bus of its own, and the program itself.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexo::desktoptest {

// Runs `argv` with exactly `env` (NAME=value texts), standard input from `input` (written then
// closed) and standard output and error into `output`. The child ends when this process does.
pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& input, const std::filesystem::path& output);
// Asks the process to end (SIGTERM) and waits for it; its wait status.
int stop_process(pid_t pid);

class Keyring {
public:
    // A keyring whose files are under `folder`, on the bus at `bus`; none with the reason.
    static std::optional<Keyring> start(const std::string& bus, const std::filesystem::path& folder, std::string& why);
    Keyring(Keyring&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Keyring& operator=(Keyring&& other) noexcept {
        std::swap(pid_, other.pid_);
        return *this;
    }
    ~Keyring();

private:
    explicit Keyring(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// A copy of the program with its own folders (app data, XDG, runtime) under one folder.
class ProgramRun {
public:
    ProgramRun(std::filesystem::path program, std::filesystem::path home, std::map<std::string, std::string> env);
    ~ProgramRun();
    void start();
    int stop();
    // Waits until the log holds `count` lines containing `text`.
    bool wait_log(const std::string& text, std::size_t count = 1,
                  std::chrono::seconds limit = std::chrono::seconds(60));
    std::size_t log_count(const std::string& text) const;
    // The program's log, and its standard output and error.
    std::string log() const;
    // log(), and the stack of each of the program's threads now: what a wait that never ended says.
    std::string log_and_stacks() const;
    std::filesystem::path app_folder() const;

private:
    std::filesystem::path program_, home_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
};

}  // namespace vexo::desktoptest
