#include "desktop_support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace vexo::desktoptest {
namespace {

// The parent-death signal follows the thread that forked, not the process: a helper forked on a
// test's own thread got its SIGTERM as soon as that thread ended (a compositor started again at
// the end of one test was gone at the start of the next). Every fork is made here instead, on a
// thread that lives as long as the process.
class LastingForker {
public:
    pid_t run(const std::function<pid_t()>& fork_child) {
        std::lock_guard turn(one_at_a_time_);
        std::unique_lock lock(mutex_);
        asked_ = &fork_child;
        changed_.notify_all();
        changed_.wait(lock, [this] { return asked_ == nullptr; });
        return answer_;
    }

    static LastingForker& get() {
        // Never destroyed: its thread waits on it until the process ends.
        static auto* forker = new LastingForker();
        return *forker;
    }

private:
    LastingForker() {
        std::thread([this] {
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [this] { return asked_ != nullptr; });
                answer_ = (*asked_)();
                asked_ = nullptr;
                changed_.notify_all();
            }
        }).detach();
    }

    std::mutex one_at_a_time_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<pid_t()>* asked_ = nullptr;
    pid_t answer_ = -1;
};

}  // namespace

pid_t spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // Everything the child needs is made before the fork: a child of a process with threads may
    // only call what is safe after a fork, which excludes allocating and setenv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> settings;
    for (const auto& [name, value] : options.env) settings.push_back(name + "=" + value);
    std::vector<char*> env;
    const auto named = [](const char* entry, const std::string& name) {
        return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
    };
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& [name, value] : options.env) replaced = replaced || named(*e, name);
        for (const auto& name : options.unset) replaced = replaced || named(*e, name);
        if (!replaced) env.push_back(*e);
    }
    for (auto& s : settings) env.push_back(s.data());
    env.push_back(nullptr);

    return LastingForker::get().run([&] {
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid != 0) return pid;
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        const int null = open("/dev/null", O_RDWR);
        dup2(options.in_fd >= 0 ? options.in_fd : null, 0);
        dup2(options.out_fd >= 0 ? options.out_fd : null, 1);
        if (!options.keep_error_output) dup2(null, 2);
        for (int fd = 3; fd < 256; ++fd)
            if (fd != options.keep_fd) close(fd);
        execvpe(args[0], args.data(), env.data());
        _exit(127);
    });
}

}  // namespace vexo::desktoptest
