// Long words pasted into a freshly started chromium on a busy machine. Chromium reads a paste in
// several requests with the clipboard's list of targets asked for in between, and on a busy
// machine hundreds of milliseconds apart: the person's clipboard given back between them is what
// it pastes, or it drops the paste when it sees the clipboard change. Each round starts chromium
// afresh (its first paste is its slowest), then lets it have only a small share of one CPU.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "desktop_support/desktop_fixture.hpp"
#include "dictation/delivery.hpp"
#include "platform/linux/selection_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_input.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vexo::desktoptest {
namespace {

// The page says in its title when the textarea has the keyboard ("ready") and how many characters
// it holds once something arrives ("got N").
constexpr const char* kPage =
    "<!doctype html><title>loading</title><body><textarea id=t autofocus rows=8 cols=60></textarea><script>"
    "const t = document.getElementById('t');"
    "const ready = () => { if (document.hasFocus() && document.activeElement === t && !t.value) document.title = 'ready'; };"
    "window.addEventListener('focus', ready); t.addEventListener('focus', ready); ready();"
    "t.addEventListener('input', () => { document.title = 'got ' + t.value.length; });"
    "</script>";

// Waits until the window's title (_NET_WM_NAME) holds `want`, woken by its property changes.
bool wait_title(std::uint64_t window, const std::string& want, std::string& seen, std::chrono::seconds limit) {
    Display* d = XOpenDisplay(gtktest::XSession::get().display().c_str());
    if (!d) return false;
    XSelectInput(d, window, PropertyChangeMask);
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    const auto until = std::chrono::steady_clock::now() + limit;
    bool found = false;
    for (;;) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
            data) {
            seen.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        found = seen.starts_with(want + " - ");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (found || left.count() <= 0) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        if (!XPending(d)) poll(&p, 1, static_cast<int>(left.count()));
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
    }
    XCloseDisplay(d);
    return found;
}

// A process and every process under it.
std::set<pid_t> process_tree(pid_t root) {
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            char state;
            int parent;
            if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2)
                continue;
            if (tree.contains(parent) && tree.insert(std::stoi(name)).second) grew = true;
        }
    }
    return tree;
}

// A busy loop of the test's own on one CPU, ended with the object.
class Hog {
public:
    explicit Hog(const cpu_set_t& cpu) : pid_(fork()) {
        if (pid_ == 0) {
            for (;;) asm volatile("" ::: "memory");
        }
        if (pid_ > 0) sched_setaffinity(pid_, sizeof cpu, &cpu);
    }
    ~Hog() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Hog(const Hog&) = delete;
    Hog& operator=(const Hog&) = delete;

private:
    pid_t pid_;
};

// Every thread of chromium on one CPU at a low priority, beside a busy loop there.
std::unique_ptr<Hog> slow_down(pid_t chromium) {
    cpu_set_t allowed, cpu;
    sched_getaffinity(0, sizeof allowed, &allowed);
    CPU_ZERO(&cpu);
    for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
        if (CPU_ISSET(i, &allowed)) {
            CPU_SET(i, &cpu);
            break;
        }
    }
    for (pid_t process : process_tree(chromium)) {
        std::error_code gone;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", gone)) {
            const pid_t thread = std::stoi(task.path().filename().string());
            sched_setaffinity(thread, sizeof cpu, &cpu);
            setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 10);
        }
    }
    return std::make_unique<Hog>(cpu);
}

class DesktopChromiumPaste : public ::testing::Test {
protected:
    ~DesktopChromiumPaste() override { paste->wait_restores(); }
    void SetUp() override {
        ensure_gtk_loop();
        auto opened = platform::linux_desktop::X11Desktop::open();
        ASSERT_TRUE(opened) << opened.error();
        desktop = std::move(*opened);
        keys = platform::linux_desktop::make_x11_input();
        ASSERT_TRUE(keys);
    }

    std::unique_ptr<platform::linux_desktop::X11Desktop> desktop;
    std::unique_ptr<platform::Input> keys;
    platform::linux_desktop::SelectionClipboard clipboard;
    std::shared_ptr<PrivateClipboard> paste = PrivateClipboard::create(clipboard);
};

TEST_F(DesktopChromiumPaste, LongWordsArriveInAFreshlyStartedChromiumOnABusyMachine) {
    auto& session = gtktest::XSession::get();
    const std::string persons = "the person's clipboard";
    const std::string words = "Words long enough to be pasted into the browser, not typed";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::LogCapture log;
        auto person = ForeignOwner::take({{"UTF8_STRING", Bytes(persons.begin(), persons.end())}});
        ASSERT_TRUE(person);
        testsupport::TempDir dir;
        const auto page = dir.path() / "page.html";
        std::ofstream(page) << kPage;
        auto chromium = gtktest::XSession::spawn_child(
            {"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-gpu",
             "--user-data-dir=" + (dir.path() / "profile").string(), "file://" + page.string()});
        ASSERT_GT(chromium.pid, 0);
        struct Ending {
            gtktest::XSession::Child& child;
            ~Ending() { gtktest::XSession::end_child(child); }
        } ending{chromium};
        const auto window = session.wait_window_of(chromium.pid);
        ASSERT_NE(window, 0u);
        session.activate(window);
        ASSERT_TRUE(session.wait_active(window));
        std::string title;
        ASSERT_TRUE(wait_title(window, "ready", title, std::chrono::seconds(30))) << title;

        auto hog = slow_down(chromium.pid);
        TextDelivery delivery(*desktop, *keys, paste);
        EXPECT_EQ(delivery.deliver_text(delivery.foreground_target(), words), DeliveryAnswer(words.size()));
        const bool arrived = wait_title(window, "got " + std::to_string(words.size()), title, std::chrono::seconds(20));
        paste->wait_restores();
        hog.reset();
        screenshot("chromium-pasted-" + std::to_string(round));
        EXPECT_TRUE(arrived) << "the textarea's title: " << title << " (\"got " << persons.size()
                             << "\": it pasted the person's clipboard)";
        EXPECT_TRUE(log.mentions("ms after the paste key; clipboard given back"));
        EXPECT_EQ(read_clipboard("UTF8_STRING"), Bytes(persons.begin(), persons.end()));
        if (!arrived) break;
    }
}

}  // namespace
}  // namespace vexo::desktoptest
