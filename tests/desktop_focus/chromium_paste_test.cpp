// Long words pasted into a freshly started chromium that is slow between its reads. Chromium reads
// a paste in several requests (the text, the list of targets again and again, the text once more
// to insert it), and on a busy machine they come hundreds of milliseconds apart: the person's
// clipboard given back between them is what it pastes, or it drops the paste when it sees the
// clipboard change. The test stops chromium twice, as a busy machine does: right after its first
// read of the text, and again at its next request, each time for half a second; between its two
// reads of the text more than a second goes by.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "desktop_focus/delivery_fixture.hpp"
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

// Watches the requests for the clipboard that reach this process (GTK serves it here): stops the
// processes `reader` for `pause` when the text is first asked for and again at the first request
// after that, and tells what came and when in a failure's message. Its own thread lets them go on
// when the pause is over, however late GTK's thread runs.
class SlowReader {
public:
    using Clock = std::chrono::steady_clock;

    SlowReader(std::set<pid_t> reader, std::chrono::milliseconds pause)
        : reader_(std::move(reader)), pause_(pause), since_(Clock::now()), resumer_([this] { resume_when_due(); }) {
        on_gtk([this] { gdk_window_add_filter(nullptr, &SlowReader::note, this); });
    }
    ~SlowReader() {
        on_gtk([this] { gdk_window_remove_filter(nullptr, &SlowReader::note, this); });
        {
            std::lock_guard guard(lock_);
            ending_ = true;
        }
        wake_.notify_all();
        resumer_.join();
        go_on();
    }
    std::string told() {
        std::lock_guard guard(lock_);
        return lines_;
    }
    // When the latest request before `moment` came; the start when none did.
    Clock::time_point latest_request_before(Clock::time_point moment) {
        std::lock_guard guard(lock_);
        Clock::time_point latest = since_;
        for (auto when : requests_)
            if (when < moment) latest = std::max(latest, when);
        return latest;
    }

private:
    static void on_gtk(std::function<void()> work) {
        std::promise<void> done;
        auto call = [&] {
            work();
            done.set_value();
        };
        g_main_context_invoke(
            nullptr, [](gpointer data) -> gboolean { (*static_cast<decltype(call)*>(data))(); return G_SOURCE_REMOVE; },
            &call);
        done.get_future().wait();
    }
    std::string at(Clock::time_point when) const {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(when - since_).count()) + " ms";
    }
    // On GTK's thread, before GTK answers the request.
    static GdkFilterReturn note(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<SlowReader*>(data);
        const auto* e = static_cast<XEvent*>(xevent);
        if (e->type != SelectionRequest) return GDK_FILTER_CONTINUE;
        char* name = XGetAtomName(e->xselectionrequest.display, e->xselectionrequest.target);
        const std::string target = name ? name : "?";
        XFree(name);
        const auto now = Clock::now();
        std::lock_guard guard(self->lock_);
        self->requests_.push_back(now);
        self->lines_ += self->at(now) + ": " + target + "\n";
        if (self->stops_ < 2 && !self->resume_at_ && (self->stops_ == 1 || target == "UTF8_STRING")) {
            ++self->stops_;
            self->lines_ += "  stopped for " + std::to_string(self->pause_.count()) + " ms\n";
            for (pid_t p : self->reader_) kill(p, SIGSTOP);
            self->resume_at_ = now + self->pause_;
            self->wake_.notify_all();
        }
        return GDK_FILTER_CONTINUE;
    }
    void resume_when_due() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [&] { return ending_ || resume_at_; });
            if (ending_) return;
            if (wake_.wait_until(guard, *resume_at_, [&] { return ending_; })) return;
            const auto now = Clock::now();
            go_on();
            lines_ += "  going on at " + at(now) + "\n";
            resume_at_.reset();
        }
    }
    void go_on() {
        for (pid_t p : reader_) kill(p, SIGCONT);
    }

    const std::set<pid_t> reader_;
    const std::chrono::milliseconds pause_;
    const Clock::time_point since_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::optional<Clock::time_point> resume_at_;
    bool ending_ = false;
    int stops_ = 0;
    std::vector<Clock::time_point> requests_;
    std::string lines_;
    std::thread resumer_;  // last: it starts once the rest is there
};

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

class DesktopChromiumPaste : public DeliveryOnTheDesktop {};

TEST_F(DesktopChromiumPaste, LongWordsArriveInAFreshlyStartedChromiumThatIsSlowBetweenItsReads) {
    auto& session = gtktest::XSession::get();
    const std::string persons = "the person's clipboard";
    const std::string words = "Words long enough to be pasted into the browser, not typed";
    // A chromium that, on a very busy machine, stays silent longer than the program waits after its
    // latest request drops the paste whatever the program does: such a round is run again, as long
    // as the program did wait that whole while.
    constexpr int kArrivals = 3, kRoundsAtMost = 8;
    int arrivals = 0;
    for (int round = 0; round < kRoundsAtMost && arrivals < kArrivals; ++round) {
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

        // Half a second at each stop: what a busy machine's chromium takes between its requests.
        SlowReader slow(process_tree(chromium.pid), std::chrono::milliseconds(500));
        TextDelivery delivery(*desktop, *keys, paste);
        EXPECT_EQ(delivery.deliver_text(delivery.foreground_target(), words), DeliveryAnswer(words.size()));
        const bool arrived = wait_title(window, "got " + std::to_string(words.size()), title, std::chrono::seconds(20));
        paste->wait_restores();
        screenshot("chromium-pasted-" + std::to_string(round));
        std::string logged;
        for (const auto& line : log.lines()) logged += line;
        const auto details = "the textarea's title: " + title + " (\"got " + std::to_string(persons.size()) +
                             "\": it pasted the person's clipboard); the log:\n" + logged +
                             "the requests for the clipboard since the delivery began:\n" + slow.told();
        EXPECT_TRUE(log.mentions("ms after the paste key; clipboard given back")) << details;
        EXPECT_EQ(read_clipboard("UTF8_STRING"), Bytes(persons.begin(), persons.end()));
        if (arrived) {
            ++arrivals;
            continue;
        }
        const auto given_back = log.when_mentioned("clipboard given back");
        ASSERT_TRUE(given_back) << details;
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(*given_back - slow.latest_request_before(*given_back));
        ASSERT_GE(quiet, kReadSettle) << "the clipboard was given back " << quiet.count()
                                      << " ms after chromium's latest request before it; " << details;
        std::cout << "round " << round << ": chromium asked for nothing for " << quiet.count()
                  << " ms and dropped the paste; the round is run again\n" << details;
    }
    EXPECT_EQ(arrivals, kArrivals) << "in the other rounds chromium was silent longer than the program waits";
}

}  // namespace
}  // namespace vexo::desktoptest
