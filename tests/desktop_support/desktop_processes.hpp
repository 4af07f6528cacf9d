#pragma once
// The processes of the tests that run the program on the test desktop, each started here and
// ended by its id: a keyring (gnome-keyring-daemon's Secret Service, unlocked with a password on its
// standard input and no display, so it can never open a prompt window) on a bus of the test's
// choosing, and the program itself; and what a person does with the program there: the sign-in
// finished in a scripted browser, the tray icon and its panel.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/types.hpp"

namespace vexo::desktoptest {

// Waits until `file` holds `line` at least `count` times: every change under `root` (where the file
// and its folders appear one by one) wakes it. False when it had not within `limit`.
bool wait_for_lines(const std::filesystem::path& root, const std::filesystem::path& file, const std::string& line,
                    std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(60));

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
    // Starts the program with `args` after its path ("--autostart" for a start at login).
    void start(const std::vector<std::string>& args = {});
    // Starts the program again in the same session, as a person who starts it from a menu while it
    // runs: the second start hands over to the running one and ends. False when it did not end
    // well within `limit`.
    bool start_second(std::chrono::seconds limit = std::chrono::seconds(60));
    // The starts from now on go through `launcher`, a command that runs the program whose path
    // is added after it (a namespace of its own for some of its folders).
    void launch_through(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    int stop();
    // Waits until the program ends by itself (a quit the person asked for); false when it still
    // runs after `limit`.
    bool wait_ended(std::chrono::seconds limit);
    // Whether it has ended by itself (a crash, or a quit), and if so how: "ended with code N" or
    // "killed by signal N", with what it wrote on its standard output and error.
    std::optional<std::string> ended();
    // Waits until the log holds `count` lines containing `text`.
    bool wait_log(const std::string& text, std::size_t count = 1,
                  std::chrono::seconds limit = std::chrono::seconds(60));
    std::size_t log_count(const std::string& text) const;
    // The program's log, and its standard output and error.
    std::string log() const;
    // log(), and the stack of each of the program's threads now: what a wait that never ended says.
    std::string log_and_stacks() const;
    // Where a person's session keeps its files: the history and saved clips in the data home's
    // folder, the log in the state home's.
    std::filesystem::path app_folder() const;
    std::filesystem::path log_path() const;
    // Its HOME, where XDG_DATA_HOME is "data", XDG_STATE_HOME "state", XDG_CACHE_HOME "cache" and
    // XDG_CONFIG_HOME "config".
    const std::filesystem::path& home() const { return home_; }
    // Its process id while it runs (its web processes are its children); -1 when it does not.
    pid_t pid() const { return pid_; }

private:
    // Its environment: a plain session's HOME and XDG folders, and the test's own variables.
    std::vector<std::string> environment() const;

    std::filesystem::path program_, home_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> launcher_;
    pid_t pid_ = -1;
};

// The program's web process (its WebKitWebProcess child, which loads and draws every page), stopped
// as soon as it is there and let go again by `release` or at the end of the scope: its pages come
// as late as on a very busy machine.
class HeldWebProcess {
public:
    explicit HeldWebProcess(pid_t program);
    ~HeldWebProcess() { release(); }
    HeldWebProcess(const HeldWebProcess&) = delete;
    HeldWebProcess& operator=(const HeldWebProcess&) = delete;
    bool held() const { return held_ > 0; }
    void release();

private:
    pid_t held_ = -1;
};

// Writes a file (and its folders), failing the calling test when it cannot.
void write_file(const std::filesystem::path& path, std::string_view text);

// The test's browser, the default handler of web links in the program's XDG folders under `home`:
// it asks for the page and hands the page's redirect to the desktop's default handler of that
// link, as a browser does with a link of a scheme it cannot show. Each visit is noted in
// `home`/visits.
void install_browser(const std::filesystem::path& home);

// The centre of the program's tray icon once the tray host embedded it (a failure of the calling
// test when it never does).
platform::Point tray_icon_centre();

// Shows the tray panel with a click on the icon and closes it again (Escape), each waited for as a
// change of the active window; `clicked` runs right after the click, and `while_shown` once the
// panel is drawn (what the panel says is read), and a screenshot `name`
// of the panel is saved. With `program` its panel's word that its page drew is waited for before
// the screen is read, and a failure shows its log.
void show_and_close_the_tray_panel(const std::string& name = "tray-panel-shown",
                                   const std::function<void()>& while_shown = {},
                                   const std::function<void()>& clicked = {},
                                   ProgramRun* program = nullptr);

// Chooses the tray panel's first entry ("Sign in" while signed out) with the keyboard, as a person
// who opened the panel from the tray would, until the program says it opened the sign-in page.
bool sign_in_from_the_tray_panel(ProgramRun& program);

// Ctrl+Super, the dictation keys, held on the desktop's own keyboard (not injected), let go by
// `release` or, when a test fails half-way, at the end of its scope: what comes next never starts
// with keys down.
class HeldPair {
public:
    HeldPair();
    ~HeldPair() { release(); }
    HeldPair(const HeldPair&) = delete;
    HeldPair& operator=(const HeldPair&) = delete;
    // The time the first key went up.
    std::chrono::steady_clock::time_point release();

private:
    unsigned ctrl_, super_;
    bool held_ = true;
};

// A first start as a person has it: the program starts signed out with its settings window, then
// the person signs in from the tray panel, in the test's browser (install_browser). `shown` runs
// once the settings window is (what the test looks at before the sign-in). A failure says which
// step never came, with the program's log.
::testing::AssertionResult start_and_sign_in(ProgramRun& program, const std::function<void()>& shown = {});

}  // namespace vexo::desktoptest
