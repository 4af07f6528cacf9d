#include "desktop_support/entry_app_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "desktop_support/x_session.hpp"
#include "support/test_paths.hpp"

namespace vexo::gtktest {
namespace {

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

}  // namespace

EntryApp::EntryApp(const std::string& title) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const std::string program = (testsupport::build_dir() / "tests" / "vexo-entry-app").string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(program.c_str(), program.c_str(), "--title", title.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_app_ = in[1];
    from_app_ = out[0];
    wait_for([&] { return window_ != 0; }, std::chrono::seconds(30));
}

EntryApp::~EntryApp() {
    if (pid_ <= 0) return;
    send("quit");
    close(to_app_);
    close(from_app_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

void EntryApp::send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(to_app_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> EntryApp::next_line(std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.starts_with("ready ")) window_ = std::stoull(line.substr(6));
            if (line.starts_with("focused ")) focused_ = line.substr(8);
            if (line.starts_with("changed ")) {
                const auto space = line.rfind(' ');
                lengths_[line.substr(8, space - 8)] = std::stoul(line.substr(space + 1));
            }
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{from_app_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[65536];
        const ssize_t n = read(from_app_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

template <typename Done>
bool EntryApp::wait_for(Done done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done())
        if (!next_line(until)) return false;
    return true;
}

bool EntryApp::focus(const std::string& field, std::chrono::seconds limit) {
    focused_.clear();
    // The window manager may refuse an application's own request to come forward (a new window
    // while another had the focus), and may pass over a pager's request for a window it has only
    // just begun to manage: the request is repeated while the focus has not come.
    const auto until = std::chrono::steady_clock::now() + limit;
    bool again = false;
    do {
        XSession::get().activate(window_);
        // It may list the window as active while the server's focus went elsewhere.
        if (again) XSession::get().set_input_focus(window_);
        again = true;
        send("focus " + field);
        // The focus may come (a focus-in) before the application handled its request, or that of
        // an earlier round: each still brings the window forward when handled, after the caller
        // has gone on to another window. The answer to a later question comes after all of them.
        if (wait_for([&] { return focused_ == field; }, std::chrono::seconds(4)))
            return text(field, std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()) +
                                   std::chrono::seconds(1))
                .has_value();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

std::optional<std::string> EntryApp::text(const std::string& field, std::chrono::seconds limit) {
    send("text " + field);
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::string head = "text " + field + " ";
    while (auto line = next_line(until))
        if (line->starts_with(head)) return unhex(std::string_view(*line).substr(head.size()));
    return std::nullopt;
}

bool EntryApp::set(const std::string& field, std::string_view value, std::chrono::seconds limit) {
    send("set " + field + " " + hex(value));
    // Its answer comes after the reports of every change before it: lengths from now on are new.
    const bool done = text(field, limit) == std::string(value);
    lengths_.erase(field);
    return done;
}

bool EntryApp::copy(std::string_view text, std::chrono::seconds limit) {
    bool copied = false;
    send("copy " + hex(text));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!copied)
        if (auto line = next_line(until)) copied = *line == "copied";
        else return false;
    return true;
}

bool EntryApp::wait_length(const std::string& field, std::size_t chars, std::chrono::seconds limit) {
    return wait_for(
        [&] {
            auto it = lengths_.find(field);
            return it != lengths_.end() && it->second >= chars;
        },
        limit);
}

}  // namespace vexo::gtktest
