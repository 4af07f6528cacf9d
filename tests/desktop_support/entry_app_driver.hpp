#pragma once
// Drives vexo-entry-app (tests/desktop_support/entry_app.cpp) from a test: starts it on the test
// desktop, sends its commands and waits for its reports. Every wait is for a line it writes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::gtktest {

class EntryApp {
public:
    // Starts it (the desktop must be up); `ready()` tells whether it reported its window.
    explicit EntryApp(const std::string& title = "Vexo entry app");
    // Asks it to quit, then ends it by its id.
    ~EntryApp();
    EntryApp(const EntryApp&) = delete;
    EntryApp& operator=(const EntryApp&) = delete;

    bool ready() const { return window_ != 0; }
    std::uint64_t window() const { return window_; }
    pid_t pid() const { return pid_; }

    // Activates the window (as a pager would) and waits until the field (plain, password, notes)
    // has the keyboard focus and the application has handled every request to come forward.
    bool focus(const std::string& field, std::chrono::seconds limit = std::chrono::seconds(20));
    // The field's text exactly; none when the application did not answer.
    std::optional<std::string> text(const std::string& field, std::chrono::seconds limit = std::chrono::seconds(20));
    // Replaces the field's text and waits until it holds it; later length reports are of new changes.
    bool set(const std::string& field, std::string_view text, std::chrono::seconds limit = std::chrono::seconds(20));
    bool copy(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(20));
    // Waits until the field's text has at least `chars` characters.
    bool wait_length(const std::string& field, std::size_t chars, std::chrono::seconds limit = std::chrono::seconds(60));

private:
    void send(const std::string& line);
    // Reads one report, noting what it says; none when nothing came before the deadline.
    std::optional<std::string> next_line(std::chrono::steady_clock::time_point until);
    template <typename Done>
    bool wait_for(Done done, std::chrono::seconds limit);

    pid_t pid_ = -1;
    int to_app_ = -1;
    int from_app_ = -1;
    std::string pending_;
    std::uint64_t window_ = 0;
    std::map<std::string, std::size_t> lengths_;
    std::string focused_;
};

}  // namespace vexo::gtktest
