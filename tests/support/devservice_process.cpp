#include "support/devservice_process.hpp"
#include "support/test_paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace vexo::testsupport {

DevServiceProcess::~DevServiceProcess() { stop(); }

Result<std::uint16_t> DevServiceProcess::start(const std::vector<std::string>& args) {
    std::string path = (build_dir() / "tools/devservice/vexo-devservice").string();
    int to_child[2], from_child[2];
    // Not inherited by the other children of the test (a program started later would hold the
    // service's standard input open, and closing ours would no longer stop it).
    if (pipe2(to_child, O_CLOEXEC) != 0) return fail("pipe");
    if (pipe2(from_child, O_CLOEXEC) != 0) return fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the read end of one pipe becomes stdin and the write end of the other stdout;
    // dup2 copies lose O_CLOEXEC, while the originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Dropping the parent's copies of the child's ends lets end-of-file arrive: the port read
    // below ends if the child exits, and closing to_child_ later reaches the child.
    close(to_child[0]);
    close(from_child[1]);
    to_child_ = to_child[1];
    if (spawned != 0) {
        pid_ = -1;
        close(from_child[0]);
        return fail("could not start " + path);
    }

    std::string line;
    char c = 0;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    char* end = nullptr;
    unsigned long port = std::strtoul(line.c_str(), &end, 10);
    // Only a whole decimal number in 1..65535 passes: "8123" is taken, while "8123x" stops strtoul
    // at 'x' and fails, as does an empty line.
    if (line.empty() || *end != '\0' || port == 0 || port > 65535) {
        int status = stop();
        return fail("the service printed no port (status " + std::to_string(status) + ")");
    }
    return static_cast<std::uint16_t>(port);
}

int DevServiceProcess::stop() {
    if (to_child_ >= 0) close(std::exchange(to_child_, -1));
    int status = -1;
    // exchange clears pid_ before the wait, so a second stop, such as the destructor's, does
    // nothing and returns -1.
    if (pid_ > 0 && waitpid(std::exchange(pid_, -1), &status, 0) < 0) status = -1;
    return status;
}

bool DevServiceProcess::recover() { return pid_ > 0 && kill(pid_, SIGUSR1) == 0; }

LocalPortLock::LocalPortLock() {
    auto path = "/tmp/vexo-local-service-" + std::to_string(VEXO_LOCAL_PORT) + ".lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // A failed open leaves fd_ negative, so held() reports false; a lock that is free returns at
    // once, without a message.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    // Another process on this machine has it: the wait is said, since it counts against this test's
    // time and not its own.
    const auto asked = std::chrono::steady_clock::now();
    if (::flock(fd_, LOCK_EX) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
    std::fprintf(stderr, "the stand-in service's port was held by another process on this machine: waited %lld s for it\n",
                 static_cast<long long>(waited.count()));
}

LocalPortLock::~LocalPortLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vexo::testsupport
