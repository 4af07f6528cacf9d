#include "desktop_support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace vexo::desktoptest {

pid_t spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options) {
    // Everything the child needs is made before the fork: a child of a process with threads may
    // only call what is safe after a fork, which excludes allocating and setenv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> settings;
    for (const auto& [name, value] : options.env) settings.push_back(name + "=" + value);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const auto& [name, value] : options.env)
            replaced = replaced || (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
        if (!replaced) env.push_back(*e);
    }
    for (auto& s : settings) env.push_back(s.data());
    env.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(options.out_fd >= 0 ? options.out_fd : null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 256; ++fd)
        if (fd != options.keep_fd) close(fd);
    execvpe(args[0], args.data(), env.data());
    _exit(127);
}

}  // namespace vexo::desktoptest
